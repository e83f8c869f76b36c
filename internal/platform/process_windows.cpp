/*
 * Gives the process id and the executable's path, however long that is.
 */
#include <windows.h>

#include <string>

#include "internal/platform/process.hpp"

namespace tarnel::platform {

int64_t CurrentPid() {
  return static_cast<int64_t>(GetCurrentProcessId());
}

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(NewError("the path of the executable could not be read"));
    // A path that does not fit returns the full buffer size, so only a smaller count is complete;
    // otherwise the buffer grows from 260 to 520, 1040 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tarnel::platform
