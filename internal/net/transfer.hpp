// One cancellable libcurl transfer: an easy handle run to its end in a multi
// handle it holds alone while it runs, woken at once when its context ends.
// Every HTTP client of the program (the Tarnel, the updater, printers) sets
// its options on Easy() and calls Run; curl's header stays in the callers'
// .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/context.hpp"

namespace tarnel::net {

// Every transfer has an overall deadline and a stall limit, so that no peer
// holds a caller for as long as it likes; callers narrow them.
inline constexpr std::chrono::milliseconds kDefaultDeadline = std::chrono::hours(1);

struct TransferOptions {
  // Join the process's one connection, DNS and TLS session cache, so that
  // connections are reused across clients and tasks.
  bool SharedCache = true;
  // The whole transfer: connection, request, reply headers and body. Zero or
  // less means kDefaultDeadline, never no limit.
  std::chrono::milliseconds Deadline = kDefaultDeadline;
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(30);
  // Moving fewer than StallBytesPerSecond on average for StallTime is a
  // stall: a reply that drips a byte a second is as stuck as a silent one.
  // A StallTime of zero leaves only the deadline.
  std::chrono::seconds StallTime = std::chrono::seconds(60);
  long StallBytesPerSecond = 256;
  // The most reply body bytes a transfer takes, 0 for no limit (downloads
  // into files, whose sinks keep limits of their own). A reply that announces
  // more is refused before its body; one that sends more is cut off (its
  // body's writer given through SetWriter).
  int64_t MaxReply = 0;
};

struct Outcome {
  bool Finished = false;  // the transfer came to its end (false: the context ended it)
  int Code = 0;           // its CURLcode (0: CURLE_OK)
  std::string Reason;     // libcurl's text for a failure, "" on success
  long Status = 0;        // the HTTP status of the reply, 0 when none came
  bool TooLarge = false;  // the reply was longer than MaxReply (Code: CURLE_FILESIZE_EXCEEDED)
};

class Transfer {
 public:
  explicit Transfer(TransferOptions opt = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The easy handle (a CURL*), null when libcurl could not make one. Its
  // error buffer and NOSIGNAL are already set; the caller sets the rest.
  void* Easy() const { return easy_; }
  explicit operator bool() const { return easy_ && multi_; }

  // The reply body's writer, with libcurl's write callback signature. Set
  // here rather than on the handle so that MaxReply is held to the byte.
  using WriteFunc = size_t (*)(char* data, size_t size, size_t n, void* user);
  void SetWriter(WriteFunc fn, void* user);

  // Runs the transfer until it ends or ctx ends. Once.
  Outcome Run(const Context& ctx);

 private:
  void* easy_ = nullptr;
  void* multi_ = nullptr;
  bool pooled_ = false;  // multi_ is lent by the shared cache's pool
  int64_t max_reply_ = 0;
  int64_t taken_ = 0;
  bool too_large_ = false;
  WriteFunc write_ = nullptr;
  void* write_user_ = nullptr;
  char errbuf_[256] = {0};  // CURL_ERROR_SIZE

  static size_t onWrite(char* data, size_t size, size_t n, void* self);
};

}  // namespace tarnel::net
