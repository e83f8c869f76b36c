// The WebSocket connection over TLS on Windows, through libcurl's WebSocket
// client over Schannel: the peer's certificate is checked by the system
// against its own store (or the one file the options name) and its name
// against the address's host. libcurl's calls run without blocking; the
// waits between them watch the caller's context and deadline. One handle
// serves reads and writes, so its calls take turns under a lock.
#include <curl/curl.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "internal/realtime/dial_endpoint.hpp"

namespace tarnel::realtime::detail {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// libcurl sends a message as one frame from a buffer of this size at most.
constexpr size_t kMaxWrite = 60000;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlConn final : public Conn {
 public:
  explicit CurlConn(CURL* h) : h_(h) {}
  ~CurlConn() override { curl_easy_cleanup(h_); }
  CurlConn(const CurlConn&) = delete;
  CurlConn& operator=(const CurlConn&) = delete;

  char* errorBuffer() { return err_; }

  Error open(const Context& ctx, const Endpoint& target, const DialOptions& opt, const std::string& proxy) {
    Duration left = 20s;
    if (auto d = ctx.Deadline()) left = std::max<Duration>(*d - Clock::now(), 1ms);
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    url_ = "wss://" + target.hostHeader() + target.target;
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_CONNECT_ONLY, 2L);  // the upgrade, then the frames are ours
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, err_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_USERAGENT, opt.UserAgent.c_str());
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    // No file: Schannel checks against the system's store.
    curl_easy_setopt(h_, CURLOPT_CAINFO, opt.CAFile.empty() ? nullptr : opt.CAFile.c_str());
    curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
    // The proxy was settled by the caller: "" keeps libcurl from reading the
    // environment's again. Through one, the connection is a CONNECT tunnel.
    curl_easy_setopt(h_, CURLOPT_PROXY, proxy.c_str());
    if (!proxy.empty()) curl_easy_setopt(h_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(
        h_, CURLOPT_XFERINFOFUNCTION, +[](void* c, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<const Context*>(c)->Done() ? 1 : 0;
        });
    CURLcode rc = curl_easy_perform(h_);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 1L);
    std::string where = "realtime: dial " + target.hostHeader();
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Wrap(ctx.Err(), where);
    if (rc != CURLE_OK) return Errorf("%s: %s", where, curlError(rc));
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 101)
      return Errorf("%s: WebSocket handshake: the server answered %d", where, static_cast<int64_t>(status));
    curl_easy_getinfo(h_, CURLINFO_ACTIVESOCKET, &sock_);
    // The handshake's time limit must not end the connection later on.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 0L);
    return {};
  }

  void SetReadLimit(size_t bytes) override { limit_ = bytes; }

  Result<std::string> Read(const Context& ctx, Duration timeout) override {
    auto until = Clock::now() + timeout;
    std::string msg;
    char buf[16384];
    for (;;) {
      if (closed_) return Fail(NewError("realtime: read: the connection is closed"));
      size_t n = 0;
      const curl_ws_frame* meta = nullptr;
      CURLcode rc;
      {
        std::lock_guard lock(mu_);
        curl_ws_frame* m = nullptr;
        rc = curl_ws_recv(h_, buf, sizeof buf, &n, &m);
        meta = m;
      }
      if (rc == CURLE_AGAIN) {
        if (Error e = wait(ctx, until, true, "read")) return Fail(e);
        continue;
      }
      if (rc == CURLE_GOT_NOTHING) return Fail(NewError("realtime: read: the server ended the connection"));
      if (rc != CURLE_OK) return Fail(Errorf("realtime: read: %s", curlError(rc)));
      if (meta == nullptr) continue;
      if ((meta->flags & CURLWS_CLOSE) != 0) {
        closed_ = true;
        return Fail(Errorf("realtime: read: the server closed the connection%s", closeStatus(buf, n)));
      }
      // libcurl answers pings itself.
      if ((meta->flags & CURLWS_PING) != 0) continue;
      if (msg.size() + n > limit_)
        return Fail(NewError("realtime: read: the message is larger than allowed"));
      msg.append(buf, n);
      if (meta->bytesleft == 0 && (meta->flags & CURLWS_CONT) == 0) return msg;
    }
  }

  Error Write(const Context& ctx, std::string_view text, Duration timeout) override {
    if (text.size() > kMaxWrite) return NewError("realtime: write: the message is too large");
    std::lock_guard lane(writeMu_);
    return send(ctx, Clock::now() + timeout, text, CURLWS_TEXT);
  }

  void Close(uint16_t code, std::string_view reason) override {
    std::lock_guard lane(writeMu_);
    if (closed_.exchange(true)) return;
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload.append(reason.substr(0, 123));
    // Best effort, as the socket goes with the handle whatever happens.
    Context bounded = Background();
    if (Error e = send(bounded, Clock::now() + 2s, payload, CURLWS_CLOSE)) return;
  }

 private:
  std::string curlError(CURLcode rc) const {
    return err_[0] != '\0' ? std::string(err_) : std::string(curl_easy_strerror(rc));
  }

  static std::string closeStatus(const char* p, size_t n) {
    if (n < 2) return "";
    unsigned code = (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
    std::string s = " (" + std::to_string(code);
    if (n > 2) s += ": " + std::string(p + 2, n - 2);
    return s + ")";
  }

  // One frame, whole: libcurl cannot carry on with a frame it sent in part,
  // so a short send ends the connection.
  Error send(const Context& ctx, Clock::time_point until, std::string_view data, unsigned flags) {
    for (;;) {
      size_t sent = 0;
      CURLcode rc;
      {
        std::lock_guard lock(mu_);
        rc = curl_ws_send(h_, data.data(), data.size(), &sent, 0, flags);
      }
      if (rc == CURLE_AGAIN && sent == 0) {
        if (Error e = wait(ctx, until, false, "write")) return e;
        continue;
      }
      if (rc != CURLE_OK) return Errorf("realtime: write: %s", curlError(rc));
      if (sent != data.size()) {
        closed_ = true;
        return NewError("realtime: write: the message went out in part; the connection is closed");
      }
      return {};
    }
  }

  // A short wait for the socket (TLS may hold data already read, so libcurl
  // is asked again after every slice), or the context's end, or the deadline.
  Error wait(const Context& ctx, Clock::time_point until, bool read, const char* what) {
    if (ctx.Done()) return Errorf("realtime: %s: %w", what, ctx.Err());
    auto now = Clock::now();
    if (now >= until) return Errorf("realtime: %s: timed out", what);
    if (closed_) return Errorf("realtime: %s: the connection is closed", what);
    auto slice = std::min<Duration>(25ms, until - now);
    WSAPOLLFD p{};
    p.fd = sock_;
    p.events = static_cast<SHORT>(read ? POLLRDNORM : POLLWRNORM);
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1;
    if (WSAPoll(&p, 1, ms) < 0)
      return Errorf("realtime: %s: waiting for the socket failed (%d)", what,
                    static_cast<int64_t>(WSAGetLastError()));
    return {};
  }

  CURL* h_;
  char err_[CURL_ERROR_SIZE] = {};
  std::string url_;
  curl_socket_t sock_ = CURL_SOCKET_BAD;
  std::atomic<size_t> limit_ = kMaxMessage;
  std::atomic<bool> closed_ = false;
  std::mutex mu_;       // the handle
  std::mutex writeMu_;  // one writer at a time
};

}  // namespace

Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, const Endpoint& target, const DialOptions& opt,
                                      const std::string& proxy) {
  initCurl();
  CURL* h = curl_easy_init();
  if (h == nullptr) return Fail(NewError("realtime: the HTTP library could not start"));
  auto conn = std::make_unique<CurlConn>(h);
  if (Error e = conn->open(ctx, target, opt, proxy)) return Fail(e);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace tarnel::realtime::detail
