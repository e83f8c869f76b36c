/*
 * Turns a printer's capability record into JSON and cleans the lists of paper names that go into
 * it. ToJson is the full form, and Map builds on it to give a sorted, shorter form or nothing. The
 * functions keep no state, so they can be called in any order.
 */
#include "internal/print/caps.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/print/patterns.hpp"

namespace tarnel::print {

// The flags are tested for having a value, not for being true: a Pin known to be false counts as
// knowledge.
bool Caps::Known() const {
  return Color || Duplex || A3 || Pin || !Sizes.empty() || !Model.empty() || !Driver.empty() ||
         !Serial.empty();
}

json::Ordered Caps::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::PutOmitEmpty(o, "color", Color);
  json::PutOmitEmpty(o, "duplex", Duplex);
  json::PutOmitEmpty(o, "a3", A3);
  json::PutOmitEmpty(o, "pin", Pin);
  json::PutOmitEmpty(o, "sizes", Sizes);
  json::PutOmitEmpty(o, "model", Model);
  json::PutOmitEmpty(o, "driver", Driver);
  json::PutOmitEmpty(o, "description", Description);
  json::PutOmitEmpty(o, "uri", URI);
  json::PutOmitEmpty(o, "bonjour", Bonjour);
  json::PutOmitEmpty(o, "serial", Serial);
  json::PutOmitEmpty(o, "secure_print", SecurePrint);
  json::PutOmitEmpty(o, "secure", Secure);
  json::PutOmitEmpty(o, "source", Source);
  o["read_at"] = timeutil::FormatRFC3339Nano(ReadAt, timeutil::Zone::UTC);
  return o;
}

std::optional<json::Value> Caps::Map() const {
  json::Ordered o = ToJson();
  // Has to go before the count, or a description alone would lift an empty record over the limit.
  // Source and read_at make two keys and give nothing; a driver name makes three and passes.
  o.erase("description");
  if (o.size() <= 2) return std::nullopt;
  return json::FromOrdered(o);
}

std::vector<std::string> trimAll(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto t = strutil::TrimSpace(n);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

namespace {

constexpr size_t kMaxSizes = 60;

}  // namespace

std::pair<std::vector<std::string>, bool> normaliseSizes(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  bool a3 = false;
  for (const auto& raw : names) {
    if (raw.empty() || raw.starts_with("Custom.") || raw.find("WIDTHxHEIGHT") != std::string::npos) continue;
    std::string_view name = strutil::TrimSuffix(raw, ".Borderless");
    // ".Borderless" alone names no paper.
    if (name.empty()) continue;
    // Judged before the limit of 60 is applied, so an A3 in 70th place still sets the flag though
    // its name is not kept.
    if (RE2::FullMatch(name, patterns::A3Paper())) a3 = true;
    if (out.size() < kMaxSizes && std::find(out.begin(), out.end(), name) == out.end())
      out.emplace_back(name);
  }
  return {std::move(out), a3};
}

}  // namespace tarnel::print
