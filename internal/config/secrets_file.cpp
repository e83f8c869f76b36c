/*
 * Keeps secrets as protected texts in one JSON file. Get, Set and Delete check the context, take
 * the lock that belongs to the file's path, and only then read the whole object; a change alters
 * one member and writes everything back. Impl holds the steps they share and takes no lock itself,
 * so its callers must hold it from the read to the write.
 */
#include <map>
#include <mutex>

#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/config/own_files.hpp"
#include "internal/config/secrets.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/platform/dpapi.hpp"

namespace tarnel::config {

namespace {

constexpr std::string_view kProtected = "dpapi:";

using Members = std::map<std::string, std::string>;

// One lock per file, shared by every FileSecrets of this process on that path,
// so that two changes at the same moment do not lose one another.
std::mutex& lockFor(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // Relative and absolute spellings of one path, such as "x/../secrets.json" and "secrets.json",
  // end in the same key and so share a mutex.
  std::string key = fsutil::ToUtf8((ec ? path : abs).lexically_normal());
  // Guards the lookup alone. Entries are never erased and each mutex sits behind its own pointer,
  // so the returned reference stays valid as the map grows.
  std::lock_guard l(registry_mu);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

struct FileSecrets::Impl {
  static platform::dpapi::Binding binding(const FileSecrets& f) {
    return {f.Machine ? platform::dpapi::Scope::Machine : platform::dpapi::Scope::User, f.KeyFile()};
  }

  static Result<Members> read(const FileSecrets& f) {
    Result<std::string> text = fsutil::ReadFile(f.Path, detail::kOwnFileRead);
    if (!text) {
      // A missing file counts as an empty set of secrets, while an unreadable or malformed one is
      // an error, so a change never replaces a damaged file with a nearly empty one.
      if (Is(text.error(), fsutil::ErrNotExist)) return Members{};
      return Fail(Errorf("secrets: %w", text.error()));
    }
    Result<json::Value> v = json::Parse(*text);
    if (!v) return Fail(Errorf("secrets: %s is not valid: %w", fsutil::ToUtf8(f.Path), v.error()));
    if (!v->is_object()) return Fail(Errorf("secrets: %s is not a JSON object", fsutil::ToUtf8(f.Path)));
    Members m;
    if (Error e = json::Decode(*v, m))
      return Fail(Errorf("secrets: %s is not valid: %w", fsutil::ToUtf8(f.Path), e));
    return m;
  }

  static Error write(const FileSecrets& f, const Members& m) {
    if (f.Path.has_parent_path()) {
      if (Error e = fsutil::MkdirAll(f.Path.parent_path(), 0700)) return Errorf("secrets: %w", e);
    }
    json::Value obj = json::Value::object();
    for (const auto& [k, v] : m) obj[k] = v;
    if (Error e = fsutil::WriteFileAtomic(f.Path, json::DumpCompact(obj), {.mode = 0600})) {
      return Errorf("secrets: %w", e);
    }
    return {};
  }

  static Result<std::string> protect(const FileSecrets& f, std::string_view value) {
    // Stored without the prefix; Get answers ErrNoToken for it, as for an absent key.
    if (value.empty()) return std::string();
    Result<std::string> blob = platform::dpapi::Protect(binding(f), value, f.Entropy);
    if (!blob) return Fail(Errorf("dpapi: could not protect the token: %w", blob.error()));
    return std::string(kProtected) + crypto::Base64Encode(*blob);
  }

  // The value of a stored text; plain tells that it was not protected.
  static Result<std::string> unprotect(const FileSecrets& f, std::string_view text, bool& plain) {
    // The prefix alone decides: "abc" is returned as it stands, "dpapi:abc" is decoded and opened.
    plain = !text.starts_with(kProtected);
    if (plain) return std::string(text);
    Result<std::string> blob = crypto::Base64Decode(text.substr(kProtected.size()));
    if (!blob) return Fail(Errorf("dpapi: the stored token is not readable: %w", blob.error()));
    if (blob->empty()) return Fail(NewError("dpapi: empty blob"));
    Result<std::string> value = platform::dpapi::Unprotect(binding(f), *blob, f.Entropy);
    if (!value) {
      return Fail(Errorf(
          "dpapi: could not read the token (was it written on another machine or by another user?): %w",
          value.error()));
    }
    return value;
  }

  // Get calls this with the lock already held; calling Set there instead would lock the same
  // non-recursive mutex twice. A failed read or protection returns before the write, leaving the
  // file untouched.
  static Error set(const FileSecrets& f, std::string_view key, std::string_view value) {
    Result<Members> m = read(f);
    if (!m) return m.error();
    Result<std::string> text = protect(f, value);
    if (!text) return text.error();
    (*m)[std::string(key)] = std::move(*text);
    return write(f, *m);
  }
};

std::filesystem::path FileSecrets::KeyFile() const {
  // For "a/b/secrets.json" this is "a/b/secrets.key", so stores in one folder name the same key
  // file.
  return Path.parent_path() / "secrets.key";
}

Result<std::string> FileSecrets::Get(const Context& ctx, std::string_view key) {
  if (Error e = ctx.Err()) return Fail(e);
  std::lock_guard l(lockFor(Path));
  Result<Members> m = Impl::read(*this);
  if (!m) return Fail(m.error());
  auto it = m->find(std::string(key));
  if (it == m->end() || it->second.empty()) return Fail(ErrNoToken);
  bool plain = false;
  Result<std::string> value = Impl::unprotect(*this, it->second, plain);
  // Protecting a plain value found in the file is a chance taken on reading:
  // when it fails the value stays as it was and the next read tries again.
  if (value && plain) (void)Impl::set(*this, key, *value);
  return value;
}

Error FileSecrets::Set(const Context& ctx, std::string_view key, std::string_view value) {
  if (Error e = ctx.Err()) return e;
  std::lock_guard l(lockFor(Path));
  return Impl::set(*this, key, value);
}

Error FileSecrets::Delete(const Context& ctx, std::string_view key) {
  if (Error e = ctx.Err()) return e;
  std::lock_guard l(lockFor(Path));
  Result<Members> m = Impl::read(*this);
  if (!m) return m.error();
  // The stored text is not opened, so a value that can no longer be read can still be deleted. An
  // absent key erases nothing, yet the file is written.
  m->erase(std::string(key));
  return Impl::write(*this, *m);
}

}  // namespace tarnel::config
