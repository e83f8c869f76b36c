#include <dlfcn.h>

#include <cstring>

#include "internal/data/sql_libs.hpp"

namespace tarnel::data::driver {

std::string loadLibrary(std::initializer_list<const char*> files, std::initializer_list<LibCall> calls) {
  void* lib = nullptr;
  std::string why;
  for (const char* f : files) {
    lib = ::dlopen(f, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    const char* e = ::dlerror();
    if (why.empty()) why = e ? e : f;
  }
  if (lib == nullptr) return "cannot load " + std::string(*files.begin()) + ": " + why;
  for (const LibCall& c : calls) {
    void* sym = ::dlsym(lib, c.name);
    if (sym == nullptr) return std::string(*files.begin()) + " lacks " + c.name;
    std::memcpy(c.slot, &sym, sizeof sym);
  }
  return {};
}

}  // namespace tarnel::data::driver
