// One cancellable libcurl transfer: an easy handle run to its end in a multi
// handle of its own, woken at once when its context ends. Every HTTP client of
// the program (the Tarnel, the updater, printers) sets its options on Easy()
// and calls Run; curl's header stays in the callers' .cpp files.
#pragma once

#include <string>

#include "internal/base/context.hpp"

namespace tarnel::net {

struct TransferOptions {
  // Join the process's one connection, DNS and TLS session cache, so that
  // connections are reused across clients and tasks.
  bool SharedCache = true;
};

struct Outcome {
  bool Finished = false;  // the transfer came to its end (false: the context ended it)
  int Code = 0;           // its CURLcode (0: CURLE_OK)
  std::string Reason;     // libcurl's text for a failure, "" on success
  long Status = 0;        // the HTTP status of the reply, 0 when none came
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

  // Runs the transfer until it ends or ctx ends. Once.
  Outcome Run(const Context& ctx);

 private:
  void* easy_ = nullptr;
  void* multi_ = nullptr;
  char errbuf_[256] = {0};  // CURL_ERROR_SIZE
};

}  // namespace tarnel::net
