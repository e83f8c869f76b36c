#include "internal/config/secrets.hpp"

#include <algorithm>

namespace tarnel::config {

Result<std::string> Chain::Get(const Context& ctx, std::string_view key) {
  Error first;
  for (const auto& s : Stores) {
    Result<std::string> v = s->Get(ctx, key);
    if (v) return v;
    if (!Is(v.error(), ErrNoToken) && !first) first = v.error();
  }
  if (first) return Fail(first);
  return Fail(ErrNoToken);
}

Error Chain::Set(const Context& ctx, std::string_view key, std::string_view value) {
  const size_t own = std::min(Own, Stores.size());
  if (own == 0) return NewError("secrets: no store to keep the value in");
  Error last;
  for (size_t i = 0; i < own; ++i) {
    last = Stores[i]->Set(ctx, key, value);
    if (last) continue;
    // An older copy further down would be served whenever this store fails
    // for a moment, and a refusal of that stale value would then cost the
    // valid one too.
    for (size_t j = i + 1; j < own; ++j) {
      Result<std::string> stale = Stores[j]->Get(ctx, key);
      if (!stale && Is(stale.error(), ErrNoToken)) continue;
      Error del = Stores[j]->Delete(ctx, key);
      if (!del) continue;
      // A copy of the new value is as good as none.
      if (!Stores[j]->Set(ctx, key, value)) continue;
      return Errorf("secrets: saved, but an older copy could not be removed: %w", del);
    }
    return {};
  }
  return last;
}

Error Chain::Delete(const Context& ctx, std::string_view key) {
  Error last;
  for (size_t i = 0; i < std::min(Own, Stores.size()); ++i) {
    if (Error e = Stores[i]->Delete(ctx, key)) last = e;
  }
  return last;
}

std::shared_ptr<Secrets> DefaultSecrets(const std::filesystem::path& dir, bool service) {
  auto file = std::make_shared<FileSecrets>(dir / "secrets.json", service);
  auto keyring = std::make_shared<Keyring>();
  // The service's copy never replaces nor removes the copy of the person who
  // installs it (their own send and window read it).
  if (service) return std::make_shared<Chain>(std::vector<std::shared_ptr<Secrets>>{file, keyring}, 1);
  return std::make_shared<Chain>(std::vector<std::shared_ptr<Secrets>>{keyring, file});
}

}  // namespace tarnel::config
