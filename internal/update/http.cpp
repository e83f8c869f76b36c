// The GET behind the manifest, signature and installer downloads, over
// libcurl, woken at once when its context ends.
#include "internal/update/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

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

struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
};

struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  ~Handles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

}  // namespace

Result<int> get(const Context& ctx, const HTTPClient& client, const std::string& url, const BodySink& sink) {
  if (Error e = ctx.Err()) return Fail(e);
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string proxy;
  bool set_proxy = false;
  if (client.Proxy) {
    Result<std::string> p = client.Proxy(url);
    if (!p) return Fail(Errorf("Get %q: proxy: %w", url, p.error()));
    proxy = *p;
    set_proxy = true;
  }

  Handles h;
  if (!h.easy || !h.multi) return Fail(NewError("update: the HTTP client could not start"));
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.easy = h.easy;
  t.sink = &sink;
  curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (set_proxy) curl_easy_setopt(h.easy, CURLOPT_PROXY, proxy.c_str());
  if (client.Timeout.count() > 0)
    curl_easy_setopt(h.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(client.Timeout.count()));
  curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &t);
  curl_multi_add_handle(h.multi, h.easy);

  auto waker = std::make_shared<Waker>();
  waker->multi = h.multi;
  DoneHook hook = ctx.OnDone([waker] {
    waker->fired = true;
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  CURLcode code = CURLE_OK;
  bool finished = false;
  while (!finished && !waker->fired) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(h.multi, &running); mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  hook.Release();
  if (Error e = ctx.Err(); e && !finished) return Fail(e);

  long status = 0;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    if (t.sink_err) return Fail(t.sink_err);
    // Our own stop: enough was read, or the body of a status we do not want.
    bool ours = code == CURLE_WRITE_ERROR && (t.enough || (t.decided && !t.deliver));
    if (!ours) {
      if (Error e = ctx.Err()) return Fail(e);
      std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      return Fail(NewError(fmt::format("Get {}: {}", Quote(url), reason)));
    }
  }
  return static_cast<int>(status);
}

}  // namespace tarnel::update::detail
