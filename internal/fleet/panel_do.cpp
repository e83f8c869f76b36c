// One request to a printer's web panel over libcurl, with the panel
// session's cookie jar as a curl share.
#include <curl/curl.h>

#include <mutex>

#include "internal/base/strutil.hpp"
#include "internal/fleet/panel.hpp"
#include "internal/net/transfer.hpp"

namespace tarnel::fleet {

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  // The share's data sets, each behind its own lock, so that exchanges of one
  // panel session may run at once.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  // A Transfer made first sets libcurl up once for the process.
  net::Transfer warm;
  impl_->share = curl_share_init();
  if (!impl_->share) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

CookieJar::~CookieJar() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

void* CookieJar::Share() const {
  return impl_->share;
}

namespace {

struct Reply {
  HeaderPairs headers;
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts a response of its own (an interim 100 first).
  if (line.starts_with("HTTP/")) {
    r->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * n);
  return size * n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    if (curl_slist* l = curl_slist_append(list, line.c_str())) list = l;
  }
};

}  // namespace

Result<PanelResponse> panelDo(const Context& ctx, const PanelRequest& req, CookieJar& jar) {
  net::TransferOptions topt;
  topt.SharedCache = false;  // the easy handle takes the jar's share instead; no connection is kept
  topt.Deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kPanelDeadline);
  topt.ConnectTimeout = std::chrono::seconds(8);
  topt.StallTime = std::chrono::seconds(0);
  topt.MaxReply = req.Method == "HEAD" ? 0 : kPanelMaxBody;
  net::Transfer t(topt);
  if (!t) return std::unexpected(NewError("the HTTP client could not be made"));
  auto* easy = static_cast<CURL*>(t.Easy());
  Reply reply;
  curl_easy_setopt(easy, CURLOPT_URL, req.URL.c_str());
  if (jar.Share()) curl_easy_setopt(easy, CURLOPT_SHARE, jar.Share());
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine on, nothing read from disk
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  // The printer is asked for the body as it is; one that compresses it all
  // the same has it decoded here, within the same size limit.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply);
  t.SetWriter(&onBody, &reply);

  bool has_type = false;
  HeaderList headers;
  for (const auto& [name, value] : req.Headers) {
    if (strutil::EqualFold(name, "Content-Type")) has_type = true;
    // "Name;" is libcurl's form of a header sent with an empty value.
    headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  headers.Add("Expect:");
  const std::string& m = req.Method;
  if (m == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !req.Body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (m == "DELETE" && !req.Body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // A body goes as given, with no content type of libcurl's own.
    static const std::string kNone;
    const std::string* body = req.Body ? &*req.Body : &kNone;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!has_type) headers.Add("Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  net::Outcome out = t.Run(ctx);
  if (!out.Finished) return std::unexpected(ctx.Err() ? ctx.Err() : NewError("the request was stopped"));
  PanelResponse resp;
  resp.Status = static_cast<int>(out.Status);
  resp.Headers = std::move(reply.headers);
  if (out.TooLarge) {
    resp.TooLarge = true;
    return resp;
  }
  if (out.Code != CURLE_OK) {
    if (out.Status == 0) return std::unexpected(NewError(out.Reason));
    resp.ReadError = NewError(out.Reason);
    return resp;
  }
  resp.Body = std::move(reply.body);
  return resp;
}

}  // namespace tarnel::fleet
