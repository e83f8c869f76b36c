/*
 * Runs HTTP requests through libcurl and opens bare connections for callers that speak their own
 * protocol. Do turns a Request into options on a Transfer's handle, then lets the transfer run
 * while the callbacks feed the body out and collect headers and body into the Reply. libcurl keeps
 * plain pointers to the callback state, the header list and the form, so these live in Do's frame
 * until the run is over. A CookieJar carries cookies from one Do to the next through a libcurl
 * share. Connect instead keeps its handle alive inside a Connection, whose Send and Recv then work
 * on it.
 */
#include "internal/net/request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/base/strutil.hpp"

namespace tarnel::net {

// Explicit ranges keep the test to ASCII letters whatever the locale. Twenty letters pass,
// twenty-one do not, and "POST2" fails on its digit.
bool ValidMethod(std::string_view method) {
  constexpr size_t kLongest = 20;
  return !method.empty() && method.size() <= kLongest &&
         std::all_of(method.begin(), method.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

struct CookieJar::Impl {
  CURLSH* share = nullptr;
  // The share's data sets, each behind its own lock, so that requests of one
  // jar may run at once.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // The access kind libcurl passes is ignored: readers take the mutex exclusively too, so unlock
  // needs to know only which data set it is for.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

CookieJar::CookieJar() : impl_(std::make_unique<Impl>()) {
  // A Transfer made first sets libcurl up once for the process.
  Transfer warm;
  impl_->share = curl_share_init();
  // Without a share the jar still exists, but Do then leaves the cookie options unset. Code that
  // uses impl()->share has to check it for null.
  if (!impl_->share) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The callbacks get the Impl itself, which sits on the heap and keeps its address for the jar's
  // whole life.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

CookieJar::~CookieJar() {
  // libcurl refuses to free a share that a handle still uses, so a jar must outlive its requests.
  // Impl is destroyed after this body, which keeps the mutexes valid should the cleanup take a
  // lock.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

namespace {

// What onHeader and onBody need of the running request. It points at Do's own reply and sink and
// owns nothing.
struct Exchange {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  Reply* reply = nullptr;
  long status = -1;  // looked up at the body's first piece
};

// What onRead needs: the caller's function and the place for its error. Form parts and a plain
// stream both use it.
struct Source {
  const BodySource* source = nullptr;
  Error* err = nullptr;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // Each status line starts a response of its own (an interim 100 first).
  if (line.starts_with("HTTP/")) {
    // After a followed redirect too, this leaves just the last response's headers in the reply.
    x->reply->Headers.clear();
    return size * n;
  }
  line = strutil::TrimRight(line, "\r\n");
  if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    x->reply->Headers.emplace_back(std::string(strutil::TrimSpace(line.substr(0, colon))),
                                   std::string(strutil::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Without a sink the whole body gathers in the reply. With one, nothing is stored here.
  if (!*x->sink) {
    x->reply->Body.append(data, len);
    return len;
  }
  if (x->status < 0) curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &x->status);
  if (!(*x->sink)(x->status, std::string_view(data, len))) {
    x->reply->Stopped = true;
    // Taking fewer bytes than were offered makes libcurl end the transfer with a write error.
    // Stopped is what tells the sink's own wish from a real failure.
    return 0;
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<Source*>(user);
  Result<size_t> got = (*src->source)(buf, size * n);
  if (!got) {
    // The first error is kept, because the abort code below carries no reason and the caller
    // learns it from ReadError.
    if (!*src->err) *src->err = got.error();
    return CURL_READFUNC_ABORT;
  }
  // Zero ends the body. The source must never claim more than the size * n bytes it was offered.
  return *got;
}

// Header names compare without regard to case, so a caller's "content-type" counts as
// Content-Type.
bool hasHeader(const HeaderPairs& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strutil::EqualFold(h.first, name); });
}

// The request's lists, freed after the handle that used them.
struct Lists {
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~Lists() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
  }
  void add(const std::string& line) {
    // curl_slist_append returns null when it fails and leaves the old list as it was. Assigning
    // that null would lose the list and leak it.
    if (curl_slist* l = curl_slist_append(headers, line.c_str())) headers = l;
  }
};

}  // namespace

Reply Do(const Context& ctx, const Request& req, const BodySink& sink) {
  Reply reply;
  if (!ValidMethod(req.Method)) {
    // No transfer has run, so the outcome is filled in by hand; callers can then treat a refusal
    // like any failed request.
    reply.Finished = true;
    reply.Code = CURLE_BAD_FUNCTION_ARGUMENT;
    reply.Reason = "the method is not one word of letters";
    return reply;
  }
  TransferOptions limits = req.Limits;
  // A jar's share takes the place of the shared cache.
  if (req.Cookies) limits.SharedCache = false;
  Transfer t(limits);
  if (!t) {
    reply.Finished = true;
    reply.Code = CURLE_FAILED_INIT;
    reply.Reason = curl_easy_strerror(CURLE_FAILED_INIT);
    return reply;
  }
  auto* h = static_cast<CURL*>(t.Easy());
  Exchange x{h, &sink, &reply};
  Lists lists;

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.MaxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.MaxRedirects));
    // The redirect list is set apart from the one for the first URL, so a Location with another
    // scheme, such as file:, ends in an error.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (req.Proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, req.Proxy->c_str());
    // The exceptions were applied in choosing it.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  // The two go together: the first checks the certificate's chain, the second (2) that it names
  // the host. One alone would accept a valid certificate issued to someone else.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.VerifyPeer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.VerifyPeer ? 2L : 0L);
  if (!req.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.CAFile.c_str());
  if (req.Cookies && req.Cookies->impl()->share) {
    curl_easy_setopt(h, CURLOPT_SHARE, req.Cookies->impl()->share);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine on, nothing read from disk
  }
  if (req.FreshConnection) {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (req.IdentityEncoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "identity");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  t.SetWriter(&onBody, &x);

  for (const auto& [name, value] : req.Headers) {
    // "Name;" is libcurl's form of a header sent with an empty value.
    lists.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No waiting for a "100 Continue" before a body: some peers never send it.
  lists.add("Expect:");

  const std::string& m = req.Method;
  Source source{&req.Stream, &reply.ReadError};
  // Each Source has its own allocation because libcurl holds its address, and a growing vector
  // would move plain elements. No free callback is given, so this vector remains the owner.
  std::vector<std::unique_ptr<Source>> part_sources;
  // Data counts as a body as soon as it is set, even to "": such a POST goes out with
  // Content-Length 0, unlike a request with no Data.
  bool body = req.Data || req.Stream || !req.Form.empty();
  if (!req.Form.empty()) {
    lists.mime = curl_mime_init(h);
    for (const FormPart& p : req.Form) {
      curl_mimepart* part = curl_mime_addpart(lists.mime);
      curl_mime_name(part, p.Name.c_str());
      if (p.File) {
        curl_mime_filename(part, p.FileName.c_str());
        if (!p.ContentType.empty()) curl_mime_type(part, p.ContentType.c_str());
        auto src = std::make_unique<Source>(Source{&p.File, &reply.ReadError});
        // Size -1: the part (and so the body) goes out without a declared length.
        curl_mime_data_cb(part, -1, &onRead, nullptr, nullptr, src.get());
        part_sources.push_back(std::move(src));
      } else {
        // The size is passed explicitly, so a value may contain zero bytes.
        curl_mime_data(part, p.Value.data(), p.Value.size());
      }
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, lists.mime);
  } else if (req.Stream) {
    // Any streamed body uses libcurl's POST machinery; another method's name is put over it
    // further down.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.StreamLength));
    if (req.StreamLength < 0) lists.add("Transfer-Encoding: chunked");
  } else if (req.Data) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Data->size()));
    // A null pointer here would make libcurl ask a read callback for the body, and an empty view
    // may well hold null, hence the "". The bytes are not copied, so the caller's buffer has to
    // last until the run ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Data->empty() ? "" : req.Data->data());
  }
  if (body) {
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    // libcurl would otherwise name a form-encoded body.
    if (req.Form.empty() && !hasHeader(req.Headers, "Content-Type")) lists.add("Content-Type:");
  } else if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    // Naming HEAD through CUSTOMREQUEST would leave libcurl waiting for a body that never comes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lists.headers);

  // Only the Outcome part is assigned. The headers, body, Stopped and ReadError that the callbacks
  // wrote during the run stay in place.
  static_cast<Outcome&>(reply) = t.Run(ctx);
  return reply;
}

// ---------------------------------------------------------------------------

Connection::~Connection() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

namespace {
Connection::IO ioOf(CURLcode rc) {
  if (rc == CURLE_OK) return Connection::IO::Done;
  // Again means the socket would block: wait on Socket() and repeat the call.
  if (rc == CURLE_AGAIN) return Connection::IO::Again;
  return Connection::IO::Failed;
}
}  // namespace

Connection::IO Connection::Send(const char* data, size_t size, size_t* n) {
  *n = 0;
  CURLcode rc = curl_easy_send(static_cast<CURL*>(easy_), data, size, n);
  // Again is no failure, so it does not replace the code LastError reports. A Done may have sent
  // only part of the data; the caller goes on from *n.
  if (rc != CURLE_OK && rc != CURLE_AGAIN) last_ = rc;
  return ioOf(rc);
}

Connection::IO Connection::Recv(char* buf, size_t size, size_t* n) {
  *n = 0;
  CURLcode rc = curl_easy_recv(static_cast<CURL*>(easy_), buf, size, n);
  if (rc != CURLE_OK && rc != CURLE_AGAIN) last_ = rc;
  return ioOf(rc);
}

std::string Connection::LastError() const {
  // The buffer's text is preferred because it is specific to the case; the general text for the
  // code serves when libcurl wrote none.
  if (errbuf_[0] != '\0') return errbuf_;
  return curl_easy_strerror(static_cast<CURLcode>(last_));
}

Result<std::unique_ptr<Connection>> Connect(const Context& ctx, const ConnectRequest& req) {
  Transfer warm;  // libcurl set up once for the process
  std::unique_ptr<Connection> c(new Connection());
  CURL* h = curl_easy_init();
  if (!h) return Fail(NewError("the HTTP library could not start"));
  // Owned from here on, so every later return closes the handle through the destructor.
  c->easy_ = h;
  // Zero would mean libcurl's own long default rather than no wait, so the timeout is at least 1
  // ms.
  long ms = static_cast<long>(std::max<int64_t>(1, req.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);  // connection and TLS; the rest is the caller's
  // The handle outlives this call, so the buffer belongs to the Connection, whose address does not
  // change when the pointer to it is moved.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c->errbuf_);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // No file: Schannel checks against the system's store.
  curl_easy_setopt(h, CURLOPT_CAINFO, req.CAFile.empty() ? nullptr : req.CAFile.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
#else
  if (!req.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.CAFile.c_str());
#endif
  // The proxy was settled by the caller: "" keeps libcurl from reading the
  // environment's again. Through one, the connection is a CONNECT tunnel.
  curl_easy_setopt(h, CURLOPT_PROXY, req.Proxy.c_str());
  if (!req.Proxy.empty()) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  // libcurl calls the progress function only with this off. It is how an ended context breaks off
  // a connection attempt.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(
      h, CURLOPT_XFERINFOFUNCTION, +[](void* c, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<const Context*>(c)->Done() ? 1 : 0;
      });
  CURLcode rc = curl_easy_perform(h);
  // ctx is the caller's and may be gone once Connect returns, while the handle lives on. The
  // callback must not stay behind with a pointer to it.
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  // The context is asked even after a success: if it ended meanwhile, the new connection is closed
  // and the context's error returned.
  if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done()) return Fail(ctx.Err() ? ctx.Err() : ErrCanceled);
  if (rc != CURLE_OK) {
    c->last_ = rc;
    return Fail(NewError(c->LastError()));
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock);
  c->socket_ = static_cast<uintptr_t>(sock);
  return c;
}

}  // namespace tarnel::net
