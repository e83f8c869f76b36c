// The database clients' libraries on Linux: loaded at the first connection
// of their kind, not with the program, so that the service and the commands
// that never open a database map none of them (libpq, MariaDB's, ODBC's
// driver manager and what they pull in). On Windows they are linked in.
#pragma once

#include <initializer_list>
#include <string>

namespace tarnel::data::driver {

// One function of a library and the pointer it is stored in.
struct LibCall {
  const char* name;
  void* slot;  // the address of a function pointer
};

// Loads the first of files that loads and stores each call's address in its
// slot: empty when every one was found, else why the library cannot be used.
// Loaded once and kept for the rest of the process.
std::string loadLibrary(std::initializer_list<const char*> files, std::initializer_list<LibCall> calls);

}  // namespace tarnel::data::driver

// The pointer declarations and the load of a list X(name)...: declared in
// the client's own namespace, they hide the library's functions of the same
// name, so that the client's calls go through them unchanged.
#define TARNEL_LIB_STR2(x) #x
#define TARNEL_LIB_STR(x) TARNEL_LIB_STR2(x)
#define TARNEL_LIB_POINTER(name) decltype(&::name) name = nullptr;
#define TARNEL_LIB_CALL(name) ::tarnel::data::driver::LibCall{TARNEL_LIB_STR(name), &name},
