// Building and rendering notices in the process's language.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "internal/base/strutil.hpp"
#include "internal/notice/catalogue.hpp"
#include "internal/notice/notice.hpp"

namespace tarnel::notice {

namespace {

std::shared_mutex language_mu;
std::string language = "es";  // guarded by language_mu

// Returns a copy made under the lock, so a later SetLanguage cannot change the text a caller is
// using.
std::string currentLanguage() {
  std::shared_lock l(language_mu);
  return language;
}

// Gives null for an unknown language and for a missing key alike, so Text falls back the same way
// in both cases.
const std::string* lookup(std::string_view lang, std::string_view key) {
  const detail::Catalogue& c = detail::catalogue();
  auto texts = c.find(lang);
  if (texts == c.end()) return nullptr;
  auto text = texts->second.find(key);
  return text == texts->second.end() ? nullptr : &text->second;
}

}  // namespace

json::Ordered Notice::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "key", Key);
  json::PutOmitEmpty(o, "args", Args);
  return o;
}

Result<Notice> Notice::FromJson(const json::Value& v) {
  Notice n;
  if (Error e = json::Get(v, "key", n.Key)) return Fail(e);
  if (Error e = json::Get(v, "args", n.Args)) return Fail(e);
  return n;
}

Notice New(std::string_view key, const std::vector<std::string>& pairs) {
  Notice n{.Key = std::string(key), .Args = {}};
  // A last key without a value is dropped: {"a", "1", "b"} gives only a = 1. Of a repeated key the
  // last value stays.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) n.Args[pairs[i]] = pairs[i + 1];
  return n;
}

void SetLanguage(std::string_view lang) {
  // An unknown language leaves the current one in force.
  if (!detail::catalogue().contains(lang)) return;
  std::unique_lock l(language_mu);
  language = lang;
}

std::string detail::fill(std::string text, const Args& args) {
  std::vector<const std::pair<const std::string, std::string>*> ordered;
  for (const auto& a : args) ordered.push_back(&a);
  // Longer names go first, since one name may begin another: replacing ":name" before ":names"
  // would leave the value followed by a stray "s".
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
  for (const auto* a : ordered) text = strutil::ReplaceAll(text, ":" + a->first, a->second);
  return text;
}

std::string Text(std::string_view key, const Args& args) {
  const std::string* found = lookup(currentLanguage(), key);
  // Spanish stands in for a text the current language lacks; failing that, the key itself is
  // shown.
  if (!found) found = lookup("es", key);
  if (!found) return std::string(key);
  return detail::fill(*found, args);
}

std::optional<std::vector<std::string>> Texts(const std::vector<Notice>& notices) {
  if (notices.empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(notices.size());
  for (const Notice& n : notices) out.push_back(Text(n.Key, n.Args));
  return out;
}

}  // namespace tarnel::notice
