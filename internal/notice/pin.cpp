// The held-job code check: a code sent to a printer over a plain connection
// that leaves this network can be read along the way.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "internal/base/strutil.hpp"
#include "internal/notice/notice.hpp"

namespace tarnel::notice {

namespace {

// Compares character ranges instead of calling the C library's test, so the process locale has no
// say in what counts as a letter.
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Takes both letter cases, so "2F" and "2f" decode alike. The -1 lies outside 0 to 15, which lets
// unescapeHost find a bad digit with a test for less than 0.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A host as a URL may write it: percent escapes decoded, and only the
// characters a host may hold; nothing when it holds any other.
std::optional<std::string> unescapeHost(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:<>\"";
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters. In "a%4" the "%" is at 1 and the size is 3, so 1 + 2
      // >= 3 refuses it before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
               kAllowed.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// An empty port passes, since all_of holds for an empty range; "p1:" is therefore read as the host
// "p1".
bool validPort(std::string_view p) {
  return std::ranges::all_of(p, isDigit);
}

// The host of a URL's authority (after any "user@"), without port and
// brackets; nothing when it is malformed.
std::optional<std::string> hostOfAuthority(std::string_view authority) {
  // The last "@" ends the user part, so a user name that holds an "@" itself does not spill into
  // the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket. In "[::1]:631" the bracket closes at 4: the rest is ":631" and the host is the 3
  // characters "::1".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1)))) return std::nullopt;
    return unescapeHost(authority.substr(1, close - 1));
  }
  std::string_view host = authority;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(authority.substr(colon + 1))) return std::nullopt;
    host = authority.substr(0, colon);
  }
  return unescapeHost(host);
}

// Compares the first bits one by one, the highest of each byte first: i = 9 looks at byte 1 with
// the mask 0x80 >> 1 = 0x40. The prefix holds two bytes, so bits must not exceed 16.
bool inPrefix(const uint8_t* a, const std::array<uint8_t, 2>& prefix, int bits) {
  for (int i = 0; i < bits; i++) {
    int byte = i / 8;
    int mask = 0x80 >> (i % 8);
    if ((a[byte] & mask) != (prefix[byte] & mask)) return false;
  }
  return true;
}

// Takes the four bytes in network order, as inet_pton writes them. The mask 0xf0 makes the second
// byte of the 172 block match from 16 to 31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
bool localIPv4(const uint8_t* a) {
  return a[0] == 127 ||                           // loopback
         a[0] == 10 ||                            // private
         (a[0] == 172 && (a[1] & 0xf0) == 16) ||  //
         (a[0] == 192 && a[1] == 168) ||          //
         (a[0] == 169 && a[1] == 254);            // link-local
}

// Whether host is an address, and then whether it is a local one.
std::optional<bool> localAddress(const std::string& host) {
  uint8_t v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return localIPv4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 address written in IPv6 form keeps its four bytes at the end, so it is judged by the
  // IPv4 rules.
  if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) return localIPv4(v6 + 12);
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, kLoopback, sizeof kLoopback) == 0) return true;
  // Seven bits leave the eighth free, so a first byte of 0xfc or 0xfd matches. Ten bits cover fe80
  // to febf.
  return inPrefix(v6, {0xfc, 0x00}, 7) ||  // unique local
         inPrefix(v6, {0xfe, 0x80}, 10);   // link-local
}

}  // namespace

std::string HostOf(std::string_view uri) {
  std::string_view s = strutil::TrimSpace(uri);
  s = strutil::TrimPrefix(s, "papercut:");
  // The cast matters where char is signed: a byte from 0x80 up would be negative and count as a
  // control character.
  if (std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "";
  // The fragment goes first, so that a ":" or "?" inside it is not taken for a separator. Without
  // a "#", find gives npos and substr keeps the whole text.
  s = s.substr(0, s.find('#'));

  // An optional scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t colon = s.find(':');
  // In "//p1:631" the colon belongs to the port; the text starts with "/", not a letter, so
  // nothing is removed.
  if (colon != std::string_view::npos && colon > 0 && isAlpha(s[0])) {
    std::string_view scheme = s.substr(0, colon);
    bool valid = std::ranges::all_of(
        scheme, [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; });
    if (valid) s.remove_prefix(colon + 1);
  }
  s = s.substr(0, s.find('?'));
  if (!s.starts_with("//")) return "";
  s.remove_prefix(2);
  std::optional<std::string> host = hostOfAuthority(s.substr(0, s.find('/')));
  if (!host) return "";
  // A fully qualified name may end in a dot. Without it "p1." counts as a name without dots and
  // "p1.local." ends in ".local", as IsLocalNetwork expects.
  if (host->ends_with('.')) host->pop_back();
  return *host;
}

bool IsLocalNetwork(std::string_view uri) {
  std::string host = HostOf(uri);
  // HostOf gives an empty text both for a URI without a host and for a malformed one; either
  // counts as local here.
  if (host.empty()) return true;
  // Addresses are settled before the name rules: an IPv6 address usually has no dot and would pass
  // below as a local name.
  if (std::optional<bool> local = localAddress(host)) return *local;
  host = strutil::ToLower(host);
  return host.ends_with(".local") || host.find('.') == std::string::npos;
}

// Only queues that the map marks as shared are considered; a queue missing from the map is passed
// over, and without a map there are no notices.
std::vector<Notice> PinNotices(const std::optional<std::map<std::string, bool>>& shared,
                               const std::vector<PinQueue>& queues) {
  std::vector<Notice> out;
  if (!shared) return out;
  std::vector<const PinQueue*> risky;
  for (const PinQueue& q : queues) {
    auto s = shared->find(q.Name);
    if (s == shared->end() || !s->second) continue;
    // An unset Pin counts as no code, while an unset Secure counts as a plain connection.
    if (q.Pin.value_or(false) && !q.Secure.value_or(false) && !IsLocalNetwork(q.URI)) risky.push_back(&q);
  }
  // Sorting by name makes the order of the notices independent of the order of the queues. The
  // pointers stay valid because queues is not changed here.
  std::ranges::stable_sort(risky, [](const PinQueue* a, const PinQueue* b) { return a->Name < b->Name; });
  for (const PinQueue* q : risky) out.push_back(New(PrinterPinInTheClear, {"printer", q->Name}));
  return out;
}

}  // namespace tarnel::notice
