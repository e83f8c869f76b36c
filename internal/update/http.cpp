// The GET behind the manifest, signature and installer downloads, over
// libcurl, woken at once when its context ends.
#include "internal/update/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/net/transfer.hpp"

namespace tarnel::update::detail {

namespace {

struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  bool decided = false;
  bool deliver = false;
  bool enough = false;
  Error sink_err;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->decided) {
    t->decided = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->deliver = status == 200;
  }
  // Another status's body is of no use: stop reading it.
  if (!t->deliver) return 0;
  if (Error e = (*t->sink)(std::string_view(data, len))) {
    if (e == ErrEnough) {
      t->enough = true;
    } else {
      t->sink_err = e;
    }
    return 0;
  }
  return len;
}

}  // namespace

Result<int> get(const Context& ctx, const HTTPClient& client, const std::string& url, const BodySink& sink) {
  if (Error e = ctx.Err()) return Fail(e);
  std::string proxy;
  bool set_proxy = false;
  if (client.Proxy) {
    Result<std::string> p = client.Proxy(url);
    if (!p) return Fail(Errorf("Get %q: proxy: %w", url, p.error()));
    proxy = *p;
    set_proxy = true;
  }

  net::TransferOptions opt;
  if (client.Timeout.count() > 0) opt.Deadline = client.Timeout;
  net::Transfer transfer(opt);
  if (!transfer) return Fail(NewError("update: the HTTP client could not start"));
  auto* easy = static_cast<CURL*>(transfer.Easy());
  Transfer t;
  t.easy = easy;
  t.sink = &sink;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (set_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  net::Outcome out = transfer.Run(ctx);
  if (Error e = ctx.Err(); e && !out.Finished) return Fail(e);
  auto code = static_cast<CURLcode>(out.Code);
  if (code != CURLE_OK) {
    if (t.sink_err) return Fail(t.sink_err);
    // Our own stop: enough was read, or the body of a status we do not want.
    bool ours = code == CURLE_WRITE_ERROR && (t.enough || (t.decided && !t.deliver));
    if (!ours) {
      if (Error e = ctx.Err()) return Fail(e);
      return Fail(NewError(fmt::format("Get {}: {}", Quote(url), out.Reason)));
    }
  }
  return static_cast<int>(out.Status);
}

}  // namespace tarnel::update::detail
