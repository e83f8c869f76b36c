#include "internal/api/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "internal/base/strutil.hpp"
#include "internal/net/request.hpp"

namespace tarnel::api::detail {
namespace {

// What becomes of the reply's body, decided at its first piece by the status.
struct BodyState {
  const api::Sink* sink = nullptr;
  std::string body;
  bool decided = false;
  bool to_sink = false;
  size_t cap = 0;       // 0: no limit
  bool capped = false;  // we stopped reading an error body at its limit
  ::tarnel::Error sink_err;

  bool take(long status, std::string_view piece) {
    if (!decided) {
      decided = true;
      bool ok = (status >= 200 && status <= 299) || status == 304;
      if (ok) {
        to_sink = sink && *sink && status != 304;
      } else if (status == 429 || status >= 500) {
        cap = kRetryBodyLimit;
      } else {
        cap = kErrorBodyLimit;
      }
    }
    if (to_sink) {
      if (::tarnel::Error e = (*sink)(piece)) {
        sink_err = e;
        return false;
      }
      return true;
    }
    if (cap && body.size() + piece.size() > cap) {
      body.append(piece.substr(0, cap - body.size()));
      capped = true;
      return false;  // enough of an error body: stop reading
    }
    body.append(piece);
    return true;
  }
};

net::BodySource sourceOf(Reader* reader) {
  return [reader](char* buf, size_t n) { return reader->Read(buf, n); };
}

std::string opName(std::string_view method) {
  // As Go's HTTP client names the operation in its errors: "Post", "Get".
  std::string op = strutil::ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

}  // namespace

Result<Reply> Perform(const Context& ctx, Exchange& ex) {
  if (::tarnel::Error e = ctx.Err()) return Fail(e);
  const HTTPSettings& http = ex.HTTP ? *ex.HTTP : HTTPSettings{};
  bool to_sink = ex.Sink && *ex.Sink;
  bool streamed = to_sink || (ex.Body && (ex.Body->IsForm || ex.Body->IsStream()));
  net::Request req;
  req.Method = ex.Method;
  req.URL = ex.URL;
  net::TransferOptions& opt = req.Limits;
  opt.ConnectTimeout = http.ConnectTimeout;
  if (streamed) {
    opt.Deadline = http.StreamTimeout;
    opt.StallTime =
        std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(http.StallTimeout));
  } else {
    opt.Deadline = http.Timeout;
    opt.StallTime = std::chrono::seconds(0);  // the deadline alone: the Tarnel may think a while
  }
  // A JSON reply is held whole in memory; a reply into a sink is the sink's to limit.
  if (!to_sink) opt.MaxReply = kReplyLimit;
  // Redirects are never followed (the default), so the Authorization header
  // cannot reach another host; a 3xx is an error reply like any other.
  // The proxy is set on every request ("" = direct), so the library's own
  // reading of the proxy variables never decides.
  req.Proxy = ex.Proxy;
  // A header left empty is not sent.
  for (const auto& [k, v] : ex.Headers) {
    if (!v.empty()) req.Headers.emplace_back(k, v);
  }
  if (ex.Body) {
    Body& b = *ex.Body;
    if (b.IsForm) {
      for (FormPart& p : b.Form) {
        net::FormPart part{.Name = p.Name, .Value = p.Value};
        if (p.File) {
          part.File = sourceOf(p.File.get());
          part.FileName = p.FileName;
          part.ContentType = p.ContentType;
        }
        req.Form.push_back(std::move(part));
      }
    } else if (b.IsStream()) {
      req.Stream = sourceOf(b.Stream.get());
      req.StreamLength = b.Length;
    } else {
      req.Data = b.Shared ? std::string_view(*b.Shared) : std::string_view(b.Data);
    }
  } else if (ex.Method == "POST") {
    // A POST without a body still declares its length, 0.
    req.Data = std::string_view();
  }

  BodyState t;
  t.sink = ex.Sink;
  // The context's end wakes the exchange at once instead of at the next
  // progress tick.
  net::Reply out =
      net::Do(ctx, req, [&t](long status, std::string_view piece) { return t.take(status, piece); });
  if (!out.Finished) {
    if (::tarnel::Error e = ctx.Err()) return Fail(e);
  }
  int code = out.Code;
  long status = out.Status;
  bool ok_status = (status >= 200 && status <= 299) || status == 304;
  if (code != 0) {
    if (::tarnel::Error e = ctx.Err()) return Fail(e);
    if (t.capped) code = 0;  // our own stop at the error body's limit
  }
  ex.ReplyStarted = status > 0 && ok_status && code != 0;
  if (code != 0) {
    if (t.sink_err) return Fail(t.sink_err);
    // An error reply whose body broke off is still that reply.
    if (status > 0 && !ok_status) code = 0;
  }
  if (code != 0) {
    TransportError te;
    te.Code = code;
    te.ReplyStarted = status > 0 && ok_status;
    std::string op = opName(ex.Method);
    if (out.ReadError) {
      return Fail(
          TypedError(fmt::format("{} {}: {}", op, Quote(ex.URL), out.ReadError.Text()), te, out.ReadError));
    }
    if (te.ReplyStarted) {
      return Fail(TypedError(fmt::format("{} {}: reading the reply: {}", op, Quote(ex.URL), out.Reason), te));
    }
    return Fail(TypedError(fmt::format("{} {}: {}", op, Quote(ex.URL), out.Reason), te));
  }
  Reply rep;
  rep.Status = static_cast<int>(status);
  rep.Headers = std::move(out.Headers);
  rep.Body = std::move(t.body);
  return rep;
}

}  // namespace tarnel::api::detail
