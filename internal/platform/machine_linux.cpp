/*
 * Reads the machine's identity, OS version and host name from system files and calls. For the
 * files, an ordered list of paths is tried and the first usable one wins. uname then adds the
 * kernel release and stands in for a missing product name.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/platform/machine.hpp"

namespace tarnel::platform {

namespace {

// os-release lines are KEY=value, the value bare or in single or double quotes
// (backslash escapes inside double quotes); "#" starts a comment line.
std::map<std::string, std::string> parseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : strutil::Split(text, "\n")) {
    std::string_view line = strutil::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto kv = strutil::Cut(line, "=");
    if (!kv) continue;
    std::string_view v = kv->second;
    std::string value;
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      char q = v.front();
      v = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) {
        // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A backslash
        // at the very end stays.
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
    } else {
      value = std::string(v);
    }
    out[std::string(kv->first)] = std::move(value);
  }
  return out;
}

}  // namespace

std::string MachineGUID() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    Result<std::string> id = fsutil::ReadFile(p, {.max_bytes = 4096});
    // A blank file counts as missing, so the next path is tried.
    if (id && !strutil::TrimSpace(*id).empty()) return *id;
  }
  return "";
}

OSVersionValues ReadOSVersionValues() {
  OSVersionValues v;
  for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
    Result<std::string> text = fsutil::ReadFile(p, {.max_bytes = 64 * 1024});
    if (!text) continue;
    auto kv = parseOSRelease(*text);
    v.Found = true;
    // A key that is not in the file reads as an empty string.
    v.Name = kv["NAME"];
    v.DisplayVersion = kv["VERSION_ID"];
    break;
  }
  struct utsname u {};
  if (::uname(&u) == 0) {
    v.Found = true;
    if (v.Name.empty()) v.Name = u.sysname;
    v.Build = u.release;
  }
  return v;
}

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even if it was cut off.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Fail(Errorf("hostname: %s", std::strerror(errno)));
  }
  return std::string(buf);
}

}  // namespace tarnel::platform
