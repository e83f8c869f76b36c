// The secret stores: the access token of each paired account (keyed by the
// account id) and the password or token of each data connection (keyed by
// "data:" and the connection's id) live here, never in config.json.
//
//   Keyring      the OS credential store, one credential per key
//   FileSecrets  secrets.json in the configuration folder, every value protected
//   Chain        an ordered list of stores
//
// DefaultSecrets builds the chain a process uses: the credential store first
// in a person's session, the protected file first in the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::config {

// Every store answers it for a key it holds no value for.
inline const Error ErrNoToken = NewError("no token stored for this account");

class Secrets {
 public:
  virtual ~Secrets() = default;
  virtual Error Delete(const Context& ctx, std::string_view key) = 0;
  // The value, or ErrNoToken.
  virtual Result<std::string> Get(const Context& ctx, std::string_view key) = 0;
  virtual Error Set(const Context& ctx, std::string_view key, std::string_view value) = 0;
};

// The OS credential store: a credential named "MORVIK Tarnel Local:<key>"
// whose user name is the key and whose blob is the value.
class Keyring : public Secrets {
 public:
  static constexpr std::string_view kService = "MORVIK Tarnel Local";
  // The longest value the Windows Credential Manager takes.
  static constexpr size_t kMaxValueBytes = 2560;

  Error Delete(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;
};

// secrets.json: one compact JSON object of key -> "dpapi:" + Base64 of the
// protected value ("" for an empty value). A value not written that way is
// read as it stands and rewritten protected. Every operation reads the whole
// file and rewrites it whole; the operations on one file are serialised
// within the process.
class FileSecrets : public Secrets {
 public:
  // The optional entropy mixed into every protected value; the stored values
  // open only with the entropy they were written with.
  static constexpr std::string_view kDefaultEntropy = "PRAXOM Quill Tower vault k7";

  FileSecrets(std::filesystem::path path, bool machine) : Path(std::move(path)), Machine(machine) {}

  std::filesystem::path Path;  // the full path of secrets.json
  bool Machine = false;        // protect for the whole computer rather than for the current account
  std::string Entropy{kDefaultEntropy};

  // Where the protection key lives on platforms without DPAPI: beside the file.
  std::filesystem::path KeyFile() const;

  Error Delete(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;

 private:
  struct Impl;
  friend struct Impl;
};

// Reads through the first store that has the key, writes to the first of its
// own stores that takes the value (and then removes the key from its own
// stores after it, so that no stale copy is read when the first one fails for
// a moment), and deletes from every own store. The stores past the own ones
// are another account's (the person's credential store, read by the
// service's chain): they are read, never written nor deleted from.
class Chain : public Secrets {
 public:
  Chain() = default;
  explicit Chain(std::vector<std::shared_ptr<Secrets>> stores, size_t own = SIZE_MAX)
      : Stores(std::move(stores)), Own(own) {}

  std::vector<std::shared_ptr<Secrets>> Stores;
  size_t Own = SIZE_MAX;  // how many of Stores, from the front, are this chain's own

  Error Delete(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;
};

// With service: secrets.json of dir in machine scope, then (read only) the
// credential store of the account running the process. Without: the
// credential store, then secrets.json of dir in user scope. Nothing is read or
// created before the first operation.
std::shared_ptr<Secrets> DefaultSecrets(const std::filesystem::path& dir, bool service);

}  // namespace tarnel::config
