/*
 * Maps each key to one credential in the platform store and translates that store's "not found"
 * into what the Secrets interface promises: ErrNoToken from Get, success from Delete. Other errors
 * pass through unchanged.
 */
#include <fmt/format.h>

#include "internal/config/secrets.hpp"
#include "internal/platform/credstore.hpp"

namespace tarnel::config {

namespace {

std::string target(std::string_view key) {
  std::string t(Keyring::kService);
  t += ':';
  t += key;
  return t;
}

}  // namespace

Result<std::string> Keyring::Get(const Context& ctx, std::string_view key) {
  Result<std::string> v = platform::credstore::Read(ctx, target(key));
  if (!v && Is(v.error(), platform::credstore::ErrNotFound)) return Fail(ErrNoToken);
  return v;
}

Error Keyring::Set(const Context& ctx, std::string_view key, std::string_view value) {
  // 2560 bytes pass and 2561 are refused before the store is called; in a Chain that refusal sends
  // the value to the next own store.
  if (value.size() > kMaxValueBytes) {
    return NewError(
        fmt::format("keyring: the value is too long for the credential store ({} bytes, at most {})",
                    value.size(), kMaxValueBytes));
  }
  return platform::credstore::Write(ctx, target(key), key, value);
}

Error Keyring::Delete(const Context& ctx, std::string_view key) {
  Error e = platform::credstore::Delete(ctx, target(key));
  // Deleting what is not there succeeds, so Chain::Delete reports no failure for a store that
  // never held the key.
  if (Is(e, platform::credstore::ErrNotFound)) return {};
  return e;
}

}  // namespace tarnel::config
