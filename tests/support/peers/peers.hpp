// Real peers for tests: child processes in process groups of their own,
// private network namespaces, and ippeveprinter as a network printer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnel::testpeers {

// A loopback TCP port that was free a moment ago, from the kernel: fixed or
// pid-derived ports collide when tests run side by side.
int FreePort();

// Held for its life, across processes: tests whose peer shares state between
// its instances (cupsd, say) take turns instead of running side by side.
class HostLock {
 public:
  explicit HostLock(const std::string& name);
  ~HostLock();
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;

 private:
  int fd_ = -1;
};

// CI=true: a missing peer fails instead of skipping.
bool InCI();

// Skips the test, or fails it under CI, with the reason.
#define PEER_UNAVAILABLE(reason)                                                 \
  do {                                                                           \
    if (::tarnel::testpeers::InCI()) FAIL() << "peer unavailable: " << (reason); \
    GTEST_SKIP() << "peer unavailable: " << (reason);                            \
  } while (0)

// A network namespace of its own with only a loopback interface that is up.
class NetNamespace {
 public:
  // Needs root and the ip tool; the error says what is missing.
  static Result<std::unique_ptr<NetNamespace>> Create();
  ~NetNamespace();
  const std::string& Name() const { return name_; }

  // Runs fn on a thread of its own inside the namespace and gives its result.
  template <typename F>
  auto Run(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      runInside([&] { fn(); });
    } else {
      std::optional<R> out;
      runInside([&] { out.emplace(fn()); });
      return std::move(*out);
    }
  }

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  void runInside(const std::function<void()>& fn);
  std::string name_;
};

// A child process in a process group of its own, stopped with the group.
struct Child {
  int pid = -1;
  void Stop();
};
// Starts argv with extra environment, output to log_path.
Result<Child> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path);

// ippeveprinter inside a private network namespace on 127.0.0.1:631 and
// [::1]:631, with its own D-Bus bus and avahi-daemon.
class EvePrinter {
 public:
  struct Setup {
    std::vector<std::string> attributes;  // lines of its attribute file
    bool tls = true;                      // false: it cannot make credentials, plain IPP only
  };
  static Result<std::unique_ptr<EvePrinter>> Start(const Setup& s);
  ~EvePrinter();

  NetNamespace& Net() { return *net_; }
  const std::string& SpoolDir() const { return spool_; }
  // What it logged so far.
  std::string Log() const;

 private:
  EvePrinter() = default;
  std::string dir_;
  std::string spool_;
  std::unique_ptr<NetNamespace> net_;
  std::vector<Child> children_;  // in start order
};

}  // namespace tarnel::testpeers
