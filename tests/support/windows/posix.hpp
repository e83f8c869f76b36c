// The few POSIX calls the module tests make to set themselves up (environment
// variables), for their Windows builds, where the C runtime names them
// otherwise; their temporary folders come from tests/support/tempdir.hpp. Put before every Windows test unit by
// tarnel_module; the code under test never sees it.
#pragma once

#include <direct.h>
#include <errno.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// The tests' texts are UTF-8, as the program's: the variables are set through
// the wide calls, which the program reads them with.
inline std::wstring tarnelTestWiden(const char* utf8) {
  std::wstring out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8); *p;) {
    unsigned c = *p++;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) c &= 0x3Fu >> more;
    for (; more > 0 && (*p & 0xC0) == 0x80; --more) c = (c << 6) | (*p++ & 0x3Fu);
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _wputenv_s(tarnelTestWiden(name).c_str(), tarnelTestWiden(value).c_str()) == 0 ? 0 : -1;
}

// An empty value removes the variable from the C runtime's environment.
inline int unsetenv(const char* name) {
  return _wputenv_s(tarnelTestWiden(name).c_str(), L"") == 0 ? 0 : -1;
}
