// The UI service's fixture mode: the page's calls answered from JSON files
// instead of a live agent, so that the page can be shown in states an agent
// cannot reach on demand (a service installed, an update waiting, a printer
// queue failing). The folder holds:
//   snapshot.json  what Snapshot answers (read again at every call, so a
//                  test can change it between calls)
//   answers.json   {"Method": {"result": value} | {"error": "text"}, ...};
//                  read again at every call as well
// A method with no answer gives null, except Language ("es"), DeepLink (null)
// and PendingFiles ([]). Every call is recorded.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/ui/bridge.hpp"

namespace tarnel::ui {

class Fixture {
 public:
  struct Call {
    std::string Method;  // without the qualified name
    json::Value Args;    // the list as the page sent it
  };

  // Fails when the folder has no snapshot.json.
  static Result<std::shared_ptr<Fixture>> Open(const std::filesystem::path& dir);

  // Answers one method by its own name.
  Result<json::Ordered> Answer(const std::string& method, const json::Value& args);
  // For the bridge: names are QualifiedName + "." + method; others are refused.
  CallHandler Handler();
  std::vector<Call> Calls() const;

 private:
  explicit Fixture(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace tarnel::ui
