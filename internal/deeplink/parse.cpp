// The link reader: RFC 3986 URLs as Go's net/url reads them, both the
// "scheme://host?query" form and the opaque "scheme:action?query" form, with
// the query decoded by the usual form rules.
#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/base/strutil.hpp"
#include "internal/deeplink/deeplink.hpp"

namespace tarnel::deeplink {

namespace {

// Opaque and Host are never both filled, since parseURL returns as soon as it has set Opaque. The
// path is checked there but not kept, and RawQuery stays encoded until firstValue reads it.
struct URL {
  std::string Scheme;
  std::string Opaque;
  std::string Host;
  std::string RawQuery;
};

// The digit's value, or -1, which unescape tests for before it combines two digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only Host and Query change what unescape does; Path and Fragment decode alike.
enum class Mode { Path, Host, Fragment, Query };

// Characters a host may hold as they stand.
bool hostChar(char c) {
  // The cast is needed: isalnum is undefined for a negative char, which a byte above 0x7f may be.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Percent-decoding; Query also turns "+" into a blank. The error names the
// bad escape or character.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text. In "a%4" the percent sign is at 1 and 1 + 2 reaches
      // the size 3, so it fails, and the error quotes the two bytes that are left.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail(NewError("invalid URL escape " + Quote(bad)));
      }
      // "%2F" gives 2 * 16 + 15 = 47, which a host refuses; "%25" gives 37, the percent sign,
      // which it accepts.
      int v = unhex(s[i + 1]) * 16 + unhex(s[i + 2]);
      // A host may escape only bytes outside ASCII, and the percent sign itself.
      if (mode == Mode::Host && v < 0x80 && v != '%') {
        return Fail(NewError("invalid URL escape " + Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(v);
      i += 2;
    } else if (c == '+' && mode == Mode::Query) {
      out += ' ';
    } else {
      if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
        return Fail(NewError("invalid character " + Quote(std::string_view(&c, 1)) + " in host name"));
      }
      out += c;
    }
  }
  return out;
}

// Takes the text from the colon on. Nothing at all passes, and so does a colon with no digits
// after it.
bool validPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Brackets keep the colons of an IPv6 address out of the port check: in "[::1]:80" the port starts
// after the "]". Without brackets the last colon starts it. The port is checked but stays in the
// result, so "open:80" comes back whole.
Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return Fail(NewError("missing ']' in host"));
    std::string_view port = host.substr(end + 1);
    if (!validPort(port)) return Fail(NewError("invalid port " + Quote(port) + " after host"));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validPort(port)) return Fail(NewError("invalid port " + Quote(port) + " after host"));
  }
  return unescape(host, Mode::Host);
}

// An "@" may stand in the userinfo because parseURL splits at the last one.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// The order of the cuts matters: the fragment goes first, so a "?" behind "#" starts no query, and
// the query goes before the slashes are looked at, so a "/" inside it is not taken for a path.
Result<URL> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(NewError("net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // Decoded only to refuse a bad escape; the text itself is dropped.
    if (auto f = unescape(rest.substr(hash + 1), Mode::Fragment); !f) return Fail(f.error());
    rest = rest.substr(0, hash);
  }
  // Ends at the first character that cannot belong to a scheme. "1a:b" stops at the "1" with
  // Scheme empty, and the colon check further down then refuses it.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(NewError("missing protocol scheme"));
      u.Scheme = strutil::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading slash the rest is opaque: "x:open?ref=7" leaves "open" here, kept
  // without decoding.
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail(NewError("first path segment in URL cannot contain colon"));
    }
  }
  if (rest.starts_with("//") && (!u.Scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return Fail(NewError("net/url: invalid userinfo"));
      host = authority.substr(at + 1);
    }
    Result<std::string> h = parseHost(host);
    if (!h) return Fail(h.error());
    u.Host = std::move(*h);
    rest = path;
  }
  // As with the fragment, the path is decoded only for its errors.
  if (auto p = unescape(rest, Mode::Path); !p) return Fail(p.error());
  return u;
}

// The first value of each key of a form-encoded query; malformed pairs
// (a ";" in them, a bad escape) are dropped.
std::optional<std::string> firstValue(std::string_view query, std::string_view want) {
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    // The query has already moved past this pair, so each "continue" below still brings the loop
    // nearer its end.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    // A pair without "=" is a key with an empty value, which is found and differs from nullopt.
    std::string_view key = pair, value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    Result<std::string> k = unescape(key, Mode::Query);
    if (!k) continue;
    Result<std::string> v = unescape(value, Mode::Query);
    if (!v) continue;
    // In "ref=%zz&ref=2&ref=3" the first pair is dropped and the result is "2".
    if (*k == want) return *v;
  }
  return std::nullopt;
}

// The link passes through WithoutCode before it is quoted, as error texts may end up in logs.
Error parseError(std::string_view text, const Error& cause) {
  return NewError("parse " + Quote(WithoutCode(text)) + ": " + cause.Text());
}

}  // namespace

json::Ordered Link::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "Action", Action);
  json::Put(o, "Code", Code);
  json::Put(o, "Tarnel", Tarnel);
  json::Put(o, "Ref", Ref);
  json::Put(o, "Tenant", Tenant);
  json::Put(o, "Raw", Raw);
  return o;
}

Result<Link> Parse(std::string_view text) {
  std::string_view trimmed = strutil::TrimSpace(text);
  Result<URL> u = parseURL(trimmed);
  if (!u) return Fail(parseError(trimmed, u.error()));
  // parseURL has lower-cased the scheme, so a link written in capitals compares the same.
  if (u->Scheme != kScheme) return Fail(ErrNotALink);
  Link l;
  if (!u->Host.empty()) {
    l.Action = strutil::ToLower(u->Host);
  } else {
    std::string_view opaque = strutil::Trim(u->Opaque, "/");
    opaque = opaque.substr(0, opaque.find('?'));
    l.Action = strutil::ToLower(opaque);
  }
  // A missing parameter and an empty one both end up as "".
  l.Code = firstValue(u->RawQuery, "code").value_or("");
  l.Tarnel = firstValue(u->RawQuery, "tarnel").value_or("");
  l.Ref = firstValue(u->RawQuery, "ref").value_or("");
  l.Tenant = firstValue(u->RawQuery, "tenant").value_or("");
  // The text as it came, blanks around it included, not the trimmed one.
  l.Raw = std::string(text);
  return l;
}

// Returns the first argument that starts with the scheme and a colon, in either case. Nothing more
// is checked; Parse decides whether it is a link.
std::pair<std::string, bool> Find(const std::vector<std::string>& args) {
  std::string prefix = std::string(kScheme) + ":";
  for (const auto& a : args) {
    if (strutil::HasPrefixFold(a, prefix)) return {a, true};
  }
  return {"", false};
}

// Works on the text itself and not on a parsed URL, because parseError needs it for links that do
// not parse. "x:open?code=12&ref=7#a" becomes "x:open?code=&ref=7#a".
std::string WithoutCode(std::string_view text) {
  size_t q = text.find('?');
  if (q == std::string_view::npos) return std::string(text);
  size_t end = text.find('#', q);
  if (end == std::string_view::npos) end = text.size();
  std::string out(text.substr(0, q + 1));
  std::string_view query = text.substr(q + 1, end - q - 1);
  bool first = true;
  for (const std::string& pair : strutil::Split(query, "&")) {
    if (!first) out += '&';
    first = false;
    size_t eq = pair.find('=');
    if (eq != std::string::npos) {
      // The key is compared decoded, so "c%6Fde" counts as "code" too, but it is written back as
      // it stood.
      Result<std::string> key = unescape(std::string_view(pair).substr(0, eq), Mode::Query);
      if (key && *key == "code") {
        out += pair.substr(0, eq + 1);
        continue;
      }
    }
    out += pair;
  }
  out += text.substr(end);
  return out;
}

}  // namespace tarnel::deeplink
