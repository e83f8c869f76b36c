// The log of received links, deeplink.log: one JSON object a line, appended
// by every process that receives a link.
#include "internal/base/clock.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/appdata.hpp"
#include "internal/deeplink/append.hpp"
#include "internal/deeplink/deeplink.hpp"
#include "internal/platform/process.hpp"

namespace tarnel::deeplink {

namespace {

// The agent's records write <, > and & (and the two Unicode line separators)
// as escapes, so that a line can be pasted into a page as it is. In this JSON
// such characters can only stand inside strings.
std::string escapeForHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::filesystem::path LogPath() {
  std::filesystem::path base = config::localAppData().value_or(std::filesystem::path());
  return base / "MORVIK Tarnel Local" / "deeplink.log";
}

std::string logLine(std::string_view at, int64_t pid, std::string_view text, std::string_view via) {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "at", at);
  json::Put(o, "pid", pid);
  json::Put(o, "url", WithoutCode(text));
  json::Put(o, "via", via);
  return escapeForHTML(json::DumpCompact(o));
}

void Record(std::string_view text, std::string_view via) {
  std::filesystem::path path = LogPath();
  // The link log is a help for support, never a reason to refuse a link: a
  // folder or line that cannot be written is left out.
  if (path.has_parent_path()) (void)fsutil::MkdirAll(path.parent_path(), 0755);
  std::string line =
      logLine(timeutil::FormatRFC3339Nano(Now(), timeutil::Zone::Local), platform::CurrentPid(), text, via);
  line += '\n';
  (void)appendLine(path, line);  // see above
}

}  // namespace tarnel::deeplink
