// The GET behind the manifest, signature and installer downloads, woken at
// once when its context ends.
#include "internal/update/http.hpp"

#include <fmt/format.h>

#include "internal/net/request.hpp"

namespace tarnel::update::detail {

Result<int> get(const Context& ctx, const HTTPClient& client, const std::string& url, const BodySink& sink) {
  if (Error e = ctx.Err()) return Fail(e);
  net::Request req;
  req.URL = url;
  req.MaxRedirects = 10;
  // Without a proxy function libcurl reads the proxy variables itself.
  if (client.Proxy) {
    Result<std::string> p = client.Proxy(url);
    if (!p) return Fail(Errorf("Get %q: proxy: %w", url, p.error()));
    req.Proxy = *p;
  }
  if (client.Timeout.count() > 0) req.Limits.Deadline = client.Timeout;

  bool decided = false, deliver = false, enough = false;
  Error sink_err;
  net::Reply out = net::Do(ctx, req, [&](long status, std::string_view piece) {
    if (!decided) {
      decided = true;
      deliver = status == 200;
    }
    // Another status's body is of no use: stop reading it.
    if (!deliver) return false;
    if (Error e = sink(piece)) {
      if (e == ErrEnough) {
        enough = true;
      } else {
        sink_err = e;
      }
      return false;
    }
    return true;
  });
  if (Error e = ctx.Err(); e && !out.Finished) return Fail(e);
  if (out.Code != 0) {
    if (sink_err) return Fail(sink_err);
    // Our own stop: enough was read, or the body of a status we do not want.
    bool ours = out.Stopped && (enough || (decided && !deliver));
    if (!ours) {
      if (Error e = ctx.Err()) return Fail(e);
      return Fail(NewError(fmt::format("Get {}: {}", Quote(url), out.Reason)));
    }
  }
  return static_cast<int>(out.Status);
}

}  // namespace tarnel::update::detail
