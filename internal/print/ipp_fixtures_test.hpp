// Test peers of the IPP client: a scripted HTTP responder built on our codec,
// private network namespaces, and ippeveprinter as a real network printer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/print/ipp_codec.hpp"

namespace tarnel::print::testpeer {

// CI=true: a missing peer fails instead of skipping.
bool InCI();

// Skips the test, or fails it under CI, with the reason.
#define PEER_UNAVAILABLE(reason)                                                       \
  do {                                                                                 \
    if (::tarnel::print::testpeer::InCI()) FAIL() << "peer unavailable: " << (reason); \
    GTEST_SKIP() << "peer unavailable: " << (reason);                                  \
  } while (0)

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/ipp";
  std::string body;
  bool hang_up = false;  // close the connection without a reply
};

// A loopback HTTP/1.1 server answering one request per connection from a
// handler, recording every request it could read.
class Responder {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // Listens on host ("127.0.0.1", "::1") and port (0: a free one), in the
  // network namespace of the calling thread.
  Responder(Handler h, const std::string& host = "127.0.0.1", int port = 0);
  ~Responder();
  int Port() const { return port_; }
  std::vector<HttpRequest> Requests() const;
  int Connections() const { return connections_; }

 private:
  void loop();
  void serve(int fd);
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// The request as our decoder reads it (a failed test when it does not), and
// the document bytes that followed it.
std::pair<ipp::Message, std::string> DecodeRequest(const HttpRequest& r);

// An IPP reply to request with that status and the given groups after the
// operation group.
HttpReply IppReply(const ipp::Message& request, uint16_t status, std::vector<ipp::Group> groups = {});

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

}  // namespace tarnel::print::testpeer
