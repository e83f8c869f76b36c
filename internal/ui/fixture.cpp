/*
 * Answers the page's calls from JSON files in a directory instead of a live agent, and records
 * them. Open checks the directory; Handler strips the service's prefix from the name and passes
 * the rest to Answer, which tries answers.json first and then the snapshot file or a fixed reply.
 * The recorded calls are shared between threads under one mutex, and Calls hands out a copy.
 */
#include "internal/ui/fixture.hpp"

#include <fstream>
#include <iterator>

#include "internal/base/fsutil.hpp"
#include "internal/ui/service.hpp"

namespace tarnel::ui {

namespace {

Result<json::Ordered> readJson(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(Errorf("fixture: %s cannot be read", fsutil::ToUtf8(p)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  json::Ordered v = json::Ordered::parse(text, nullptr, false);
  if (v.is_discarded()) return Fail(Errorf("fixture: %s is not JSON", fsutil::ToUtf8(p)));
  return v;
}

}  // namespace

Result<std::shared_ptr<Fixture>> Fixture::Open(const std::filesystem::path& dir) {
  std::error_code ec;
  // Only the file's presence is checked; bad JSON in it shows up at the first Snapshot call.
  if (!std::filesystem::is_regular_file(dir / "snapshot.json", ec))
    return Fail(Errorf("fixture: %s has no snapshot.json", fsutil::ToUtf8(dir)));
  return std::shared_ptr<Fixture>(new Fixture(dir));
}

Result<json::Ordered> Fixture::Answer(const std::string& method, const json::Value& args) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back({method, args});
  }
  std::error_code ec;
  auto answers_path = dir_ / "answers.json";
  // Read again on every call, so edits take effect at once; a malformed file fails every method,
  // even those it does not list.
  if (std::filesystem::is_regular_file(answers_path, ec)) {
    auto answers = readJson(answers_path);
    if (!answers) return Fail(answers.error());
    auto it = answers->find(method);
    if (it != answers->end()) {
      // When an entry has both, a string "error" wins over "result".
      if (it->is_object() && it->contains("error") && (*it)["error"].is_string())
        return Fail(friendly(NewError((*it)["error"].get<std::string>())));
      if (it->is_object() && it->contains("result")) return (*it)["result"];
      return Fail(Errorf("fixture: the answer of %s has neither result nor error", method));
    }
  }
  if (method == "Snapshot") {
    // Through the same words as a live agent's snapshot.
    auto snap = readJson(dir_ / "snapshot.json");
    if (!snap) return snap;
    return explainSnapshot(std::move(*snap));
  }
  if (method == "Language") return json::Ordered("es");
  if (method == "PendingFiles") return json::Ordered::array();
  // Any other method succeeds with null.
  return json::Ordered();
}

CallHandler Fixture::Handler() {
  // Holds a plain pointer, so the fixture must outlive the handler.
  return [self = this](const Context&, const std::string& name,
                       const json::Value& args) -> Result<json::Ordered> {
    const std::string prefix = std::string(QualifiedName) + ".";
    if (name.rfind(prefix, 0) != 0) return Fail(Errorf("no such method: %s", name));
    return self->Answer(name.substr(prefix.size()), args);
  };
}

std::vector<Fixture::Call> Fixture::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace tarnel::ui
