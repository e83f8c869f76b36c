// The Exec line of a desktop entry, quoted as freedesktop.org's desktop
// entries quote their arguments.
#include "internal/deeplink/deeplink.hpp"

namespace tarnel::deeplink {

Result<std::string> desktopExec(std::string_view path) {
  // The argument is quoted, and inside the quotes ", `, $ and \ take a
  // backslash; the value as a whole then doubles every backslash, and a
  // literal % is written %%.
  std::string quoted = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(NewError("the executable's path holds a control character a desktop entry cannot carry"));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + " run %u";
}

}  // namespace tarnel::deeplink
