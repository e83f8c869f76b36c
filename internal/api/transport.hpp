// One HTTP exchange over libcurl, bound to a Context. Internal to the api module.
#pragma once

#include <cstdint>
#include <string>

#include "internal/api/api.hpp"

namespace tarnel::api::detail {

struct Exchange {
  std::string Method;
  std::string URL;
  HeaderList Headers;         // every header to send (Content-Type included, but for forms)
  api::Body* Body = nullptr;  // null: no body
  const api::Sink* Sink = nullptr;
  std::string Proxy;  // "" for a direct connection
  const HTTPSettings* HTTP = nullptr;
  bool ReplyStarted = false;  // out: a 2xx reply had begun when the exchange failed
};

// Performs the exchange. A reply of any status comes back with its body read:
// whole for 2xx and 304 (at most kReplyLimit, or into the sink), at most
// 64 KiB for 429 and 5xx,
// at most 256 KiB for every other status. A failed exchange gives an error
// typed TransportError; the context's end gives the context's error.
Result<Reply> Perform(const Context& ctx, Exchange& ex);

// The most a success reply held in memory (JSON) may be.
inline constexpr int64_t kReplyLimit = 8 << 20;
inline constexpr size_t kErrorBodyLimit = 256 * 1024;
inline constexpr size_t kRetryBodyLimit = 64 * 1024;

}  // namespace tarnel::api::detail
