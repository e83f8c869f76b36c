// The UI service's plain functions, shared by its methods.
#include <fmt/format.h>

#include "internal/api/api.hpp"
#include "internal/base/strutil.hpp"
#include "internal/ui/service.hpp"
#include "internal/ui/texts.hpp"

namespace tarnel::ui {

namespace {

// Plain ASCII ranges keep the answer independent of the locale and make the bytes of accented
// letters count as no word character.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Removes a leading "Word-1 : " (a command's name before its message).
std::string_view dropCommandPrefix(std::string_view line) {
  // For "Add-Printer : Port busy" the scan stops at 11 and the text from 14 on is kept. A blank
  // inside the name ends the scan early, so such a line stays whole.
  size_t i = 0;
  while (i < line.size() && isWordChar(line[i])) ++i;
  if (i > 0 && line.substr(i).starts_with(" : ")) return line.substr(i + 3);
  return line;
}

// Gives a view into the caller's text, which must outlive it; a text of slashes alone becomes
// empty.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Looks for known causes in the whole text first, then falls back to the first line that says
// something. The causes must come first, since the telling code may stand on a line the fallback
// would skip or never reach.
std::string installSummary(std::string_view text) {
  std::string_view t = strutil::TrimSpace(text);
  if (t.empty()) return "";
  std::string lower = strutil::ToLower(t);
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (lower.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (any({"0x80070005", "acceso denegado", "access is denied", "access denied"}))
    return T("install.no_admin");
  // The words are compared with the lowered text, so new entries must be in lower case.
  if (any({"0x80070bc4", "wsd o ipp", "wsd or ipp", "no se ha podido consultar a la impresora",
           "unable to query printer"})) {
    return T("install.needs_driver");
  }
  for (const auto& raw : strutil::Split(t, "\n")) {
    std::string_view line = strutil::TrimSpace(raw);
    if (line.empty() || line.front() == '+' || line.front() == '~') continue;
    std::string l = strutil::ToLower(line);
    bool noise = false;
    for (std::string_view p : {"en línea", "en linea", "at line", "categoryinfo", "fullyqualifiederrorid"}) {
      if (l.starts_with(p)) noise = true;
    }
    if (noise) continue;
    std::string_view kept = dropCommandPrefix(line);
    // Counts characters, not bytes, so an accented letter is never cut in half; 199 of them plus
    // the ellipsis make 200.
    if (strutil::RuneCount(kept) > 200) return std::string(strutil::TruncateRunes(kept, 199)) + "…";
    return std::string(kept);
  }
  return "";
}

std::string tarnelPage(std::string_view address, std::string_view tenant, std::string_view page) {
  std::string out = std::string(trimTrailingSlashes(address)) + "/app";
  if (tenant.empty()) return out;
  out += "/" + std::string(tenant);
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  if (!page.empty()) out += "/" + std::string(page);
  return out;
}

bool sameTarnel(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string l = strutil::ToLower(trimTrailingSlashes(strutil::TrimSpace(s)));
    if (l.starts_with("https://")) return l.substr(8);
    if (l.starts_with("http://")) return l.substr(7);
    return l;
  };
  return norm(a) == norm(b);
}

std::string humanBytes(int64_t n) {
  constexpr double kib = 1024.0, mib = kib * 1024, gib = mib * 1024;
  if (n <= 0) return "?";
  if (n < 1024) return fmt::format("{} B", n);
  double d = static_cast<double>(n);
  // The unit is chosen before rounding, so 1048575 gives "1024 KB" and not "1.0 MB".
  if (d < mib) return fmt::format("{:.0f} KB", d / kib);
  if (d >= gib) return fmt::format("{:.1f} GB", d / gib);
  return fmt::format("{:.1f} MB", d / mib);
}

// Is also finds a wrapped cause. A declined prompt gets only its own sentence, while missing
// rights keep the original text after theirs, so the detail is not lost.
Error serviceError(const Error& err) {
  if (!err) return {};
  if (Is(err, ErrElevationDeclined)) return NewError(T("svc.cancelled"));
  if (Is(err, ErrNoAdminRights)) return NewError(T("svc.no_rights") + ": " + err.Text());
  return err;
}

// An empty address stays empty instead of becoming a bare scheme, so callers can still tell that
// nothing was typed.
std::string normaliseTarnel(std::string_view address) {
  std::string a(trimTrailingSlashes(strutil::TrimSpace(address)));
  // A scheme is recognised as such, not as any text that begins with "http":
  // a host named "httpd.office.local" needs one too.
  if (!a.empty() && !strutil::HasPrefixFold(a, "http://") && !strutil::HasPrefixFold(a, "https://")) {
    a = "https://" + a;
  }
  return a;
}

// One word is a pattern for GET; with two or more, the first is the method and the second the
// pattern, and the rest is ignored. "post /orders" gives POST and "/orders"; blank lines give no
// rule.
std::vector<config::AllowRule> allowRules(const std::vector<std::string>& lines) {
  std::vector<config::AllowRule> rules;
  for (const auto& line : lines) {
    auto words = strutil::Fields(line);
    if (words.empty()) continue;
    if (words.size() == 1) {
      rules.push_back({.Method = "GET", .Pattern = words[0]});
    } else {
      rules.push_back({.Method = strutil::ToUpper(words[0]), .Pattern = words[1]});
    }
  }
  return rules;
}

config::DataConnection apiConnection(const std::string& id, const std::string& name, const std::string& base,
                                     const std::string& login, const std::string& user,
                                     const std::string& token_path, const std::vector<std::string>& allow) {
  config::DataConnection c;
  c.ID = id;
  c.Name = name;
  c.Kind = "api";
  c.BaseURL = std::string(trimTrailingSlashes(strutil::TrimSpace(base)));
  c.User = user;
  // Trimmed before the choice below, so a login address of blanks alone counts as none and selects
  // "bearer_static".
  std::string login_url(strutil::TrimSpace(login));
  c.Auth = config::DataAuth{.Kind = login_url.empty() ? "bearer_static" : "bearer_login",
                            .LoginURL = login_url,
                            .UserField = "login",
                            .PassField = "password",
                            .TokenPath = std::string(strutil::TrimSpace(token_path))};
  c.Allow = allowRules(allow);
  return c;
}

json::Ordered ConnectResult::ToJson() const {
  json::Ordered j;
  // The key is present even without an account, with null as its value.
  j["account"] = Account ? *Account : json::Ordered(nullptr);
  j["service_code"] = ServiceCode;
  j["service_tenant"] = ServiceTenant;
  return j;
}

json::Ordered ServiceState::ToJson() const {
  json::Ordered j;
  j["supported"] = Supported;
  j["installed"] = Installed;
  j["running"] = Running;
  j["dir"] = Dir;
  // Unlike the other keys, "error" and "status" are left out when there is nothing to tell.
  if (!Error.empty()) j["error"] = Error;
  if (Status) j["status"] = *Status;
  j["stale"] = Stale;
  return j;
}

}  // namespace tarnel::ui
