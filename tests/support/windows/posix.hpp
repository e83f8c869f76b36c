// The few POSIX calls the module tests make to set themselves up (a fresh
// temporary folder, environment variables), for their Windows builds, where
// the C runtime names them otherwise. Put before every Windows test unit by
// tarnel_module; the code under test never sees it.
#pragma once

#include <direct.h>
#include <errno.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include <string>

inline char* mkdtemp(char* tmpl) {
  if (_mktemp_s(tmpl, strlen(tmpl) + 1) != 0) return nullptr;
  if (_mkdir(tmpl) != 0) return nullptr;
  return tmpl;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable from the C runtime's environment.
inline int unsetenv(const char* name) {
  return _putenv_s(name, "") == 0 ? 0 : -1;
}
