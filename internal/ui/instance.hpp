// One window process per configuration folder: the first launch listens on a
// local channel, a later one hands its whole argument list to it and ends.
// What passes is authenticated with the per-user 32-byte key, so that no
// other local program can push links or files into the window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::ui {

// HMAC-SHA256 of data under key (32 bytes).
std::string hmacSha256(std::string_view key, std::string_view data);

// The URL when the system started this process with it as its one argument
// (a link opened through the program's scheme without the command word),
// else nothing.
std::optional<std::string> urlLaunch();

class Instance {
 public:
  using OnSecond = std::function<void(const std::vector<std::string>& args)>;

  struct Acquired {
    std::unique_ptr<Instance> First;  // set: this process is the first
    bool HandedOver = false;          // another process has taken args
  };
  // Becomes the first process of id, calling on_second (on a thread of its
  // own) for each later launch, or hands args to the first one.
  static Result<Acquired> Acquire(const std::string& id, const std::string& key,
                                  const std::vector<std::string>& args, OnSecond on_second);
  ~Instance();  // stops listening
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::ui
