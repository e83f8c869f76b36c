// One UDP peer of the SNMP client: a socket of its own, datagrams only from the
// peer's address and port, waits bounded by a deadline and by a context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnel::fleet {

inline const Error ErrReceiveTimeout = NewError("receive timeout");

class UdpPeer {
 public:
  virtual ~UdpPeer() = default;
  // Resolves host (an address or a name) under ctx and opens the socket. The
  // context stays bound: its end wakes every later wait.
  static Result<std::unique_ptr<UdpPeer>> Open(const Context& ctx, const std::string& host, int port);

  virtual Error Send(std::string_view datagram) = 0;
  // The next datagram from the peer. Others are dropped. Fails with
  // ErrReceiveTimeout at `until` and with the context's error when it ends.
  virtual Result<std::string> Receive(SteadyTime until) = 0;
  virtual Error Close() = 0;
};

}  // namespace tarnel::fleet
