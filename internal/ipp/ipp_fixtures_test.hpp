// Test peers of the IPP client: a scripted HTTP responder built on our codec;
// the general peers (network namespaces, ippeveprinter) come from tests/support/peers.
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
#include "internal/ipp/ipp_codec.hpp"
#include "tests/support/peers/peers.hpp"

namespace tarnel::ipp::testpeer {

using testpeers::Child;
using testpeers::EvePrinter;
using testpeers::InCI;
using testpeers::NetNamespace;
using testpeers::Spawn;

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

}  // namespace tarnel::ipp::testpeer
