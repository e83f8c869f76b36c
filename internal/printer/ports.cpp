// ports.json: the address each virtual queue's OS printer was registered with.
#include <filesystem>

#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/printer/registrar.hpp"

namespace tarnel::printer {

std::string portStore::Encode(const std::map<std::string, std::string>& ports) {
  json::Value v = json::Value::object();
  for (const auto& [name, uri] : ports) v[name] = uri;
  return json::Dump(v);
}

std::map<std::string, std::string> portStore::load() const {
  std::map<std::string, std::string> ports;
  if (path_.empty()) return ports;
  Result<std::string> text = fsutil::ReadFile(fsutil::FromUtf8(path_));
  if (!text) return ports;
  Result<json::Value> v = json::Parse(*text);
  // Of a damaged file, what still reads is used.
  if (!v || !v->is_object()) return ports;
  for (const auto& [name, uri] : v->items()) {
    if (uri.is_string()) ports[name] = uri.get<std::string>();
  }
  return ports;
}

Error portStore::save(const std::map<std::string, std::string>& ports) const {
  if (path_.empty()) return ErrNowhereToWrite;
  std::filesystem::path p = fsutil::FromUtf8(path_);
  if (p.has_parent_path()) {
    if (Error err = fsutil::MkdirAll(p.parent_path(), 0755)) return err;
  }
  return fsutil::WriteFileAtomic(p, Encode(ports), {.mode = 0600});
}

std::string portStore::Recall(const std::string& name) {
  std::lock_guard lock(mu_);
  auto ports = load();
  auto it = ports.find(name);
  return it == ports.end() ? std::string() : it->second;
}

Error portStore::Remember(const std::string& name, const std::string& uri) {
  std::lock_guard lock(mu_);
  auto ports = load();
  ports[name] = uri;
  return save(ports);
}

void portStore::Forget(const std::string& name) {
  std::lock_guard lock(mu_);
  auto ports = load();
  if (ports.erase(name) == 0) return;
  // A note left behind is dropped by the next check that finds no printer.
  if (Error err = save(ports)) return;
}

}  // namespace tarnel::printer
