#include "internal/api/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "internal/base/strutil.hpp"
#include "internal/net/transfer.hpp"

namespace tarnel::api::detail {
namespace {

struct Transfer {
  CURL* easy = nullptr;
  const api::Sink* sink = nullptr;
  HeaderList headers;
  std::string body;
  bool decided = false;  // the status of the body was looked at
  bool to_sink = false;
  size_t cap = 0;       // 0: no limit
  bool capped = false;  // we stopped reading an error body at its limit
  bool body_started = false;
  ::tarnel::Error sink_err;
  ::tarnel::Error read_err;
};

struct StreamSource {
  Reader* reader = nullptr;
  ::tarnel::Error* err = nullptr;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say): headers start again.
    t->headers.clear();
    return size * n;
  }
  line = strutil::TrimRight(line, "\r\n");
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(strutil::TrimSpace(line.substr(0, colon))),
                            std::string(strutil::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->decided) {
    t->decided = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    bool ok = (status >= 200 && status <= 299) || status == 304;
    if (ok) {
      t->to_sink = t->sink && *t->sink && status != 304;
    } else if (status == 429 || status >= 500) {
      t->cap = kRetryBodyLimit;
    } else {
      t->cap = kErrorBodyLimit;
    }
  }
  t->body_started = true;
  std::string_view piece(data, len);
  if (t->to_sink) {
    if (::tarnel::Error e = (*t->sink)(piece)) {
      t->sink_err = e;
      return 0;
    }
    return len;
  }
  if (t->cap && t->body.size() + len > t->cap) {
    t->body.append(piece.substr(0, t->cap - t->body.size()));
    t->capped = true;
    return 0;  // enough of an error body: stop reading
  }
  t->body.append(piece);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<StreamSource*>(user);
  Result<size_t> got = src->reader->Read(buf, size * n);
  if (!got) {
    if (src->err && !*src->err) *src->err = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

std::string opName(std::string_view method) {
  // As Go's HTTP client names the operation in its errors: "Post", "Get".
  std::string op = strutil::ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// The request's lists, freed after the handle that uses them.
struct Lists {
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~Lists() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
  }
};

}  // namespace

Result<Reply> Perform(const Context& ctx, Exchange& ex) {
  if (::tarnel::Error e = ctx.Err()) return Fail(e);
  Lists lists;
  const HTTPSettings& http = ex.HTTP ? *ex.HTTP : HTTPSettings{};
  bool to_sink = ex.Sink && *ex.Sink;
  bool streamed = to_sink || (ex.Body && (ex.Body->IsForm || ex.Body->IsStream()));
  net::TransferOptions opt;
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
  net::Transfer transfer(opt);
  if (!transfer) return Fail(TypedError("api: the HTTP client could not start", TransportError{}));
  auto* h = static_cast<CURL*>(transfer.Easy());
  Transfer t;
  t.easy = h;
  t.sink = ex.Sink;

  curl_easy_setopt(h, CURLOPT_URL, ex.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are never followed, so the Authorization header cannot reach
  // another host; a 3xx is an error reply like any other.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Set on every request ("" = direct), so the library's own reading of the
  // proxy variables never decides.
  curl_easy_setopt(h, CURLOPT_PROXY, ex.Proxy.c_str());
  // Nor does its reading of NO_PROXY: the exceptions were applied in choosing.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  transfer.SetWriter(&onWrite, &t);

  HeaderList headers = ex.Headers;
  // No waiting for a "100 Continue" before a large body.
  headers.emplace_back("Expect", "");
  StreamSource stream_src;
  std::vector<std::unique_ptr<StreamSource>> part_srcs;
  if (ex.Body) {
    Body& b = *ex.Body;
    if (b.IsForm) {
      lists.mime = curl_mime_init(h);
      for (FormPart& p : b.Form) {
        curl_mimepart* part = curl_mime_addpart(lists.mime);
        curl_mime_name(part, p.Name.c_str());
        if (p.File) {
          curl_mime_filename(part, p.FileName.c_str());
          if (!p.ContentType.empty()) curl_mime_type(part, p.ContentType.c_str());
          auto src = std::make_unique<StreamSource>();
          src->reader = p.File.get();
          src->err = &t.read_err;
          // Size -1: the part (and so the body) goes out without a declared length.
          curl_mime_data_cb(part, -1, &onRead, nullptr, nullptr, src.get());
          part_srcs.push_back(std::move(src));
        } else {
          curl_mime_data(part, p.Value.data(), p.Value.size());
        }
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, lists.mime);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (b.IsStream()) {
        stream_src.reader = b.Stream.get();
        stream_src.err = &t.read_err;
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &stream_src);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.Length));
        if (b.Length < 0) headers.emplace_back("Transfer-Encoding", "chunked");
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.Data.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.Data.data());
      }
      // libcurl would otherwise name a form-encoded body.
      if (b.ContentType.empty()) headers.emplace_back("Content-Type", "");
    }
    if (ex.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.Method.c_str());
  } else if (ex.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (ex.Method == "POST") {
    // A POST without a body still declares its length, 0.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    headers.emplace_back("Content-Type", "");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.Method.c_str());
  }
  for (const auto& [k, v] : headers) {
    std::string line = v.empty() ? k + ":" : k + ": " + v;
    lists.headers = curl_slist_append(lists.headers, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lists.headers);

  // The context's end wakes the exchange at once instead of at the next
  // progress tick.
  net::Outcome out = transfer.Run(ctx);
  if (!out.Finished) {
    if (::tarnel::Error e = ctx.Err()) return Fail(e);
  }
  auto code = static_cast<CURLcode>(out.Code);
  long status = out.Status;
  bool ok_status = (status >= 200 && status <= 299) || status == 304;
  if (code != CURLE_OK) {
    if (::tarnel::Error e = ctx.Err()) return Fail(e);
    if (t.capped) code = CURLE_OK;  // our own stop at the error body's limit
  }
  ex.ReplyStarted = status > 0 && ok_status && code != CURLE_OK;
  if (code != CURLE_OK) {
    if (t.sink_err) return Fail(t.sink_err);
    // An error reply whose body broke off is still that reply.
    if (status > 0 && !ok_status) code = CURLE_OK;
  }
  if (code != CURLE_OK) {
    TransportError te;
    te.Code = static_cast<int>(code);
    te.ReplyStarted = status > 0 && ok_status;
    std::string reason = out.Reason.empty() ? std::string(curl_easy_strerror(code)) : out.Reason;
    std::string op = opName(ex.Method);
    if (t.read_err) {
      return Fail(TypedError(fmt::format("{} {}: {}", op, Quote(ex.URL), t.read_err.Text()), te, t.read_err));
    }
    if (te.ReplyStarted) {
      return Fail(TypedError(fmt::format("{} {}: reading the reply: {}", op, Quote(ex.URL), reason), te));
    }
    return Fail(TypedError(fmt::format("{} {}: {}", op, Quote(ex.URL), reason), te));
  }
  Reply rep;
  rep.Status = static_cast<int>(status);
  rep.Headers = std::move(t.headers);
  rep.Body = std::move(t.body);
  return rep;
}

}  // namespace tarnel::api::detail
