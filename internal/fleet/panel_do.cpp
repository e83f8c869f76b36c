// One request to a printer's web panel, with the panel session's cookie jar.
#include "internal/base/strutil.hpp"
#include "internal/fleet/panel.hpp"
#include "internal/net/request.hpp"

namespace tarnel::fleet {

Result<PanelResponse> panelDo(const Context& ctx, const PanelRequest& req, CookieJar& jar) {
  net::Request r;
  r.Method = req.Method;
  r.URL = req.URL;
  r.Limits.SharedCache = false;  // no connection is kept
  r.Limits.Deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kPanelDeadline);
  r.Limits.ConnectTimeout = std::chrono::seconds(8);
  r.Limits.StallTime = std::chrono::seconds(0);
  r.Limits.MaxReply = req.Method == "HEAD" ? 0 : kPanelMaxBody;
  r.Cookies = &jar;
  r.Proxy = "";  // the printer is on the office network
  r.VerifyPeer = false;
  // The printer is asked for the body as it is; one that compresses it all
  // the same has it decoded here, within the same size limit.
  r.IdentityEncoding = true;
  r.FreshConnection = true;
  r.Headers = req.Headers;
  const std::string& m = req.Method;
  // A body goes as given (none for GET, HEAD and DELETE without one; an
  // empty one for the other methods).
  if (req.Body) {
    r.Data = *req.Body;
  } else if (m != "HEAD" && m != "GET" && m != "DELETE") {
    r.Data = std::string_view();
  }
  if (m == "HEAD") r.Data.reset();

  net::Reply out = net::Do(ctx, r);
  if (!out.Finished) return std::unexpected(ctx.Err() ? ctx.Err() : NewError("the request was stopped"));
  PanelResponse resp;
  resp.Status = static_cast<int>(out.Status);
  resp.Headers = std::move(out.Headers);
  if (out.TooLarge) {
    resp.TooLarge = true;
    return resp;
  }
  if (out.Code != 0) {
    if (out.Status == 0) return std::unexpected(NewError(out.Reason));
    resp.ReadError = NewError(out.Reason);
    return resp;
  }
  resp.Body = std::move(out.Body);
  return resp;
}

}  // namespace tarnel::fleet
