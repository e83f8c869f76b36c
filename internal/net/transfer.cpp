#include "internal/net/transfer.hpp"

#include <curl/curl.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnel::net {
namespace {

static_assert(CURL_ERROR_SIZE <= 256, "the error buffer of Transfer is too small");

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One connection cache, DNS cache and TLS session cache for every transfer
// that asks for it.
struct Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  static Shared& Get() {
    // Never destroyed: transfers may still run while the process exits.
    static Shared* s = new Shared();
    return *s;
  }
};

// Multi handles of transfers over the shared cache, kept for the next ones:
// such a handle holds no connection of its own between transfers, and each
// new one opens a socket pair for its wake-up that its cleanup closes again
// (a tenth of the idle agent's processor time, with a heartbeat a second).
// A wake-up left unread by the last transfer only makes the next one's first
// wait return early.
struct MultiPool {
  static constexpr size_t kKept = 4;
  std::mutex mu;
  std::vector<CURLM*> idle;

  CURLM* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void Give(CURLM* m) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kKept) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  static MultiPool& Get() {
    // Never destroyed, as Shared.
    static MultiPool* p = new MultiPool();
    return *p;
  }
};

// Wakes the loop when the context ends; the loop detaches it before the
// multi handle goes away, since the hook may outlive the transfer.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
};

}  // namespace

Transfer::Transfer(TransferOptions opt) {
  globalInit();
  CURL* easy = curl_easy_init();
  pooled_ = opt.SharedCache;
  CURLM* multi = pooled_ ? MultiPool::Get().Take() : curl_multi_init();
  easy_ = easy;
  multi_ = multi;
  if (!easy) return;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
  if (opt.SharedCache) curl_easy_setopt(easy, CURLOPT_SHARE, Shared::Get().share);

  auto deadline = opt.Deadline.count() > 0 ? opt.Deadline : kDefaultDeadline;
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
  if (opt.ConnectTimeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.ConnectTimeout.count()));
  if (opt.StallTime.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, opt.StallBytesPerSecond));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.StallTime.count()));
  }
  if (opt.MaxReply > 0) {
    max_reply_ = opt.MaxReply;
    // Refuses a reply whose Content-Length is too large before its body;
    // onWrite cuts off one that sends more than it announced.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.MaxReply));
  }
}

Transfer::~Transfer() {
  auto* multi = static_cast<CURLM*>(multi_);
  if (multi && pooled_) {
    // Run took the easy handle out of it.
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    MultiPool::Get().Give(multi);
    return;
  }
  if (multi) curl_multi_cleanup(multi);
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

void Transfer::SetWriter(WriteFunc fn, void* user) {
  write_ = fn;
  write_user_ = user;
  if (!easy_) return;
  curl_easy_setopt(static_cast<CURL*>(easy_), CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(static_cast<CURL*>(easy_), CURLOPT_WRITEDATA, this);
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->max_reply_ > 0 && t->taken_ + static_cast<int64_t>(len) > t->max_reply_) {
    t->too_large_ = true;
    return 0;  // ends the transfer with a write error, turned into too large in Run
  }
  t->taken_ += static_cast<int64_t>(len);
  return t->write_ ? t->write_(data, size, n, t->write_user_) : len;
}

Outcome Transfer::Run(const Context& ctx) {
  Outcome out;
  auto* easy = static_cast<CURL*>(easy_);
  auto* multi = static_cast<CURLM*>(multi_);
  if (!easy || !multi) {
    out.Finished = true;
    out.Code = CURLE_FAILED_INIT;
    out.Reason = curl_easy_strerror(CURLE_FAILED_INIT);
    return out;
  }
  if (ctx.Done()) return out;
  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  DoneHook hook = ctx.OnDone([waker] {
    waker->fired = true;
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
      out.Finished = true;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        out.Finished = true;
      }
    }
    if (out.Finished || running == 0 || waker->fired) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  hook.Release();
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.Status);
  curl_multi_remove_handle(multi, easy);
  if (too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
    code = CURLE_FILESIZE_EXCEEDED;
    out.TooLarge = true;
    std::snprintf(errbuf_, sizeof errbuf_, "%s",
                  fmt::format("the reply is longer than {} bytes", max_reply_).c_str());
  }
  out.Code = static_cast<int>(code);
  if (code != CURLE_OK)
    out.Reason = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  return out;
}

}  // namespace tarnel::net
