#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "internal/base/win32_windows.hpp"
#include "internal/platform/console.hpp"

namespace tarnel::platform {
namespace {

// Points the C runtime's descriptor fd (and its stdio stream) at handle h. An
// invalid handle leaves the stream without a file, so writes to it are dropped.
void adoptHandle(DWORD which, int fd, FILE* stream) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  int cfd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_TEXT);
  if (cfd < 0) return;
  std::fflush(stream);
  if (_dup2(cfd, fd) == 0) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
  }
}

}  // namespace

void AttachParentConsole() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  adoptHandle(STD_OUTPUT_HANDLE, 1, stdout);
  adoptHandle(STD_ERROR_HANDLE, 2, stderr);
}

void FatalBox(std::string_view text) {
  std::wstring body = win32::Widen(text);
  MessageBoxW(nullptr, body.c_str(), L"MORVIK Tarnel Local", MB_ICONERROR);
}

}  // namespace tarnel::platform
