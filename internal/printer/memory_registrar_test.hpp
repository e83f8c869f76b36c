// A registrar that keeps its OS printers in memory, for the tests of the
// manager and of the virtual printer's owner.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/printer/registrar.hpp"

namespace tarnel::printer::printertest {

// The OS printers of a registrar in memory, with every call noted.
class MemoryRegistrar : public Registrar {
 public:
  Error Register(const Context&, const std::string& name, const std::string& label,
                 const std::string& uri) override {
    std::lock_guard lock(mu);
    calls.push_back("register " + name + " " + label);
    if (auto it = refuse.find(name); it != refuse.end()) return NewError(it->second + " " + uri);
    printers[name] = uri;
    return {};
  }
  Result<std::string> RegisteredURI(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    auto it = printers.find(name);
    return it == printers.end() ? std::string() : it->second;
  }
  Error Unregister(const Context&, const std::string& name) override {
    std::lock_guard lock(mu);
    calls.push_back("unregister " + name);
    printers.erase(name);
    return {};
  }
  std::map<std::string, std::string> Printers() {
    std::lock_guard lock(mu);
    return printers;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::map<std::string, std::string> printers;
  std::map<std::string, std::string> refuse;  // name -> error text
  std::vector<std::string> calls;
};

}  // namespace tarnel::printer::printertest
