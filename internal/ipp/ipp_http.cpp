#include "internal/ipp/ipp_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/ipp/ipp_client.hpp"
#include "internal/net/transfer.hpp"

namespace tarnel::ipp {

namespace {

struct Body {
  std::string head;
  size_t head_pos = 0;
  std::istream* document = nullptr;
  Error read_error;

  size_t read(char* buf, size_t n) {
    size_t got = 0;
    if (head_pos < head.size()) {
      got = std::min(n, head.size() - head_pos);
      std::memcpy(buf, head.data() + head_pos, got);
      head_pos += got;
    }
    if (got < n && document) {
      document->read(buf + got, static_cast<std::streamsize>(n - got));
      got += static_cast<size_t>(document->gcount());
      if (document->bad()) {
        read_error = NewError("read the document: stream failed");
        return CURL_READFUNC_ABORT;
      }
    }
    return got;
  }

  // The number of bytes still to come, when the document can tell.
  std::optional<curl_off_t> size() {
    if (!document) return static_cast<curl_off_t>(head.size());
    auto here = document->tellg();
    if (here < 0) return std::nullopt;
    document->seekg(0, std::ios::end);
    auto end = document->tellg();
    document->clear();
    document->seekg(here);
    if (end < here) return std::nullopt;
    return static_cast<curl_off_t>(head.size()) + static_cast<curl_off_t>(end - here);
  }
};

struct Sink {
  std::string data;
  bool capped = false;
};

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  return static_cast<Body*>(p)->read(buf, size * n);
}

size_t onWrite(char* buf, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  size_t len = size * n;
  size_t room = kMaxReplyBytes - s->data.size();
  if (len > room) {
    s->data.append(buf, room);
    s->capped = true;
    return 0;  // ends the transfer; what was kept is the reply
  }
  s->data.append(buf, len);
  return len;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Error transportError(const std::string& url, std::string why, Error cause = {}) {
  TransportError t;
  t.URL = url;
  return TypedError(fmt::format("Post {}: {}", Quote(url), why), std::move(t), std::move(cause));
}

}  // namespace

Result<std::string> postIPP(const Context& ctx, const std::string& url, bool insecure, std::string head,
                            std::istream* document) {
  if (auto err = ctx.Err()) return Fail(transportError(url, err.Text(), err));

  // A printer's IPP transfers stay out of the shared cache: each job and probe
  // opens a connection of its own.
  // A printer may pause taking a document while it warms up: a stall is
  // minutes of near silence, not one.
  net::Transfer transfer({.SharedCache = false, .StallTime = std::chrono::minutes(5)});
  if (!transfer) return Fail(transportError(url, "cannot set up an HTTP transfer"));

  Body body{std::move(head), 0, document, {}};
  Sink sink;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/ipp"));
  // Printers are slow to answer "100 Continue", some never do.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  auto* e = static_cast<CURL*>(transfer.Easy());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Jobs with their PIN and capability probes stay on the office network.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(e, CURLOPT_READDATA, &body);
  if (auto n = body.size()) curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, *n);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  if (insecure) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  net::Outcome out = transfer.Run(ctx);
  auto result = static_cast<CURLcode>(out.Code);
  if (out.Finished && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && sink.capped))) {
    return std::move(sink.data);
  }
  if (auto err = ctx.Err()) return Fail(transportError(url, err.Text(), err));
  if (body.read_error) return Fail(transportError(url, body.read_error.Text(), body.read_error));
  std::string why = out.Reason.empty() ? std::string(curl_easy_strerror(result)) : out.Reason;
  if (out.Status > 0) return Fail(Errorf("read the reply of %s: %s", url, why));
  return Fail(transportError(url, why));
}

}  // namespace tarnel::ipp
