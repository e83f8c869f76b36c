// What every Windows side needs at its Win32 calls: texts turned between the
// program's UTF-8 and the system's UTF-16, and the error of a failed call,
// named after the call and carrying the system's code and message.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tarnel::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for an error code, without its line end.
std::string SystemMessage(unsigned long code);

// The typed error of a failed call: the call's name and the system's code. It
// answers Is for fsutil's ErrNotExist, ErrExist, ErrPermission and
// ErrNotDirectory when the code means one of them.
struct CallError : ErrorPayload {
  std::string Call;
  unsigned long Code = 0;
  bool Is(const Error& target) const override;
};

// "<call>: <system message>", typed as CallError.
Error ErrorOf(std::string_view call, unsigned long code);
// ErrorOf(call, GetLastError()), to be called right after the failed call.
Error LastError(std::string_view call);

}  // namespace tarnel::win32
