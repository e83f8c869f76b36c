#include "internal/ipp/ipp_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/ipp/ipp_client.hpp"
#include "internal/net/request.hpp"

namespace tarnel::ipp {

namespace {

struct Body {
  std::string head;
  size_t head_pos = 0;
  std::istream* document = nullptr;

  Result<size_t> read(char* buf, size_t n) {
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
        return Fail(NewError("read the document: stream failed"));
      }
    }
    return got;
  }

  // The number of bytes still to come, when the document can tell.
  std::optional<int64_t> size() {
    if (!document) return static_cast<int64_t>(head.size());
    auto here = document->tellg();
    if (here < 0) return std::nullopt;
    document->seekg(0, std::ios::end);
    auto end = document->tellg();
    document->clear();
    document->seekg(here);
    if (end < here) return std::nullopt;
    return static_cast<int64_t>(head.size()) + static_cast<int64_t>(end - here);
  }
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

  net::Request req;
  req.Method = "POST";
  req.URL = url;
  // A printer's IPP transfers stay out of the shared cache: each job and probe
  // opens a connection of its own.
  req.Limits.SharedCache = false;
  // A printer may pause taking a document while it warms up: a stall is
  // minutes of near silence, not one.
  req.Limits.StallTime = std::chrono::minutes(5);
  // Jobs with their PIN and capability probes stay on the office network.
  req.Proxy = "";
  // Printers are slow to answer "100 Continue", some never do: the layer
  // never waits for one.
  req.Headers = {{"Content-Type", "application/ipp"}};
  req.VerifyPeer = !insecure;
  Body body{std::move(head), 0, document};
  req.Stream = [&body](char* buf, size_t n) { return body.read(buf, n); };
  req.StreamLength = body.size().value_or(-1);

  std::string data;
  bool capped = false;
  net::Reply out = net::Do(ctx, req, [&](long, std::string_view piece) {
    size_t room = kMaxReplyBytes - data.size();
    if (piece.size() > room) {
      data.append(piece.substr(0, room));
      capped = true;
      return false;  // ends the transfer; what was kept is the reply
    }
    data.append(piece);
    return true;
  });
  if (out.Finished && (out.Code == 0 || (out.Stopped && capped))) return data;
  if (auto err = ctx.Err()) return Fail(transportError(url, err.Text(), err));
  if (out.ReadError) return Fail(transportError(url, out.ReadError.Text(), out.ReadError));
  if (!out.Finished) return Fail(transportError(url, "the transfer was stopped"));
  if (out.Status > 0) return Fail(Errorf("read the reply of %s: %s", url, out.Reason));
  return Fail(transportError(url, out.Reason));
}

}  // namespace tarnel::ipp
