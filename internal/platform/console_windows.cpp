#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "internal/base/sysenv.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/console.hpp"

namespace tarnel::platform {
namespace {

// Whether the standard handle goes to a file or a pipe (the parent's
// redirection, which the console must not take over).
bool redirected(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(h);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

// Points the standard handle, the C runtime's descriptor fd and its stdio
// stream at the console's output. Without it the stream stays without a
// file, so writes to it are dropped.
void useConsole(DWORD which, int fd, FILE* stream) {
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, h);
  int cfd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_TEXT);
  if (cfd < 0) return;
  std::fflush(stream);
  if (_dup2(cfd, fd) == 0) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
}

}  // namespace

void AttachParentConsole() {
  bool out = redirected(STD_OUTPUT_HANDLE);
  bool err = redirected(STD_ERROR_HANDLE);
  if (out && err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  sysenv::UseUtf8Console();
  if (!out) useConsole(STD_OUTPUT_HANDLE, 1, stdout);
  if (!err) useConsole(STD_ERROR_HANDLE, 2, stderr);
}

void FatalBox(std::string_view text) {
  std::wstring body = win32::Widen(text);
  MessageBoxW(nullptr, body.c_str(), L"MORVIK Tarnel Local", MB_ICONERROR);
}

}  // namespace tarnel::platform
