// The manifest's records and their JSON forms.
#include "internal/release/release.hpp"
#include "internal/unicode/unicode.hpp"

namespace tarnel::release {

json::Ordered File::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "name", Name);
  json::Put(o, "sha256", SHA256);
  json::Put(o, "bytes", Bytes);
  return o;
}

json::Ordered Manifest::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "version", Version);
  json::Put(o, "generated_at", GeneratedAt);
  json::Put(o, "files", Files);
  return o;
}

// Stops at the first field that fails, with the earlier ones already stored, so out is only usable
// when no error comes back. Keys that are not asked for, such as "extra" in the tests' manifest,
// are ignored.
Error FromJson(const json::Value& v, File& out) {
  if (Error e = json::Get(v, "name", out.Name)) return e;
  if (Error e = json::Get(v, "sha256", out.SHA256)) return e;
  return json::Get(v, "bytes", out.Bytes);
}

Error FromJson(const json::Value& v, Manifest& out) {
  if (Error e = json::Get(v, "version", out.Version)) return e;
  if (Error e = json::Get(v, "generated_at", out.GeneratedAt)) return e;
  return json::Get(v, "files", out.Files);
}

// Hands out a copy, which stays valid after the manifest is gone. The type is spelled
// release::File because inside Manifest the plain name means this method.
std::optional<File> Manifest::File(std::string_view name) const {
  for (const release::File& f : Files) {
    if (unicode::EqualFold(f.Name, name)) return f;
  }
  return std::nullopt;
}

}  // namespace tarnel::release
