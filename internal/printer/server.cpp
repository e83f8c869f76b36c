// The server's life (start, queues, stop) and the HTTP side of every request:
// the guard that lets only this computer's print drivers in, and the routing
// of a path to its queue.
#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/printer/server_impl.hpp"

namespace tarnel::printer {

namespace fs = std::filesystem;

// The list is built on the first call and lives until the program ends, so the reference stays
// valid for callers.
const std::vector<std::string>& DefaultFormats() {
  static const std::vector<std::string> formats = {"application/pdf", "image/pwg-raster", "image/urf",
                                                   "image/jpeg", "application/octet-stream"};
  return formats;
}

void StdLog(const std::string& line) {
  // The line is put together first and written in one call, so that lines logged from several
  // threads do not mix.
  std::string text = timeutil::FormatLocal(Now(), "%Y/%m/%d %H:%M:%S") + " " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string PrinterURI(std::string_view host, std::string_view slug, std::string_view token) {
  if (!token.empty()) return fmt::format("ipp://{}/ipp/print/{}/{}", host, slug, token);
  if (slug == "general") return fmt::format("ipp://{}/ipp/print", host);
  return fmt::format("ipp://{}/ipp/print/{}", host, slug);
}

std::string ListText(const std::vector<std::string>& items) {
  return "[" + strutil::Join(items, " ") + "]";
}

// Differences are gathered over the whole length before answering, so the time taken does not tell
// how many leading bytes matched. Unequal lengths return at once.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool IsLoopbackHost(std::string_view host_header) {
  std::string host(host_header);
  if (auto hp = web::SplitHostPort(host_header)) host = hp->first;
  // An IPv6 address without a port, such as [::1], still has its brackets here, and make_address
  // does not take them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (strutil::EqualFold(host, "localhost")) return true;
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  boost::asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  // An IPv4 address written in IPv6 form is that IPv4 address.
  if (v6.is_v4_mapped()) return v6.to_bytes()[12] == 127;
  return false;
}

// Gives the reason for refusing, or an empty string for a request that may pass. The reason goes
// to the log; the client gets only a plain 403.
std::string NotAPrintDriver(const web::Request& r) {
  std::string ct = strutil::ToLower(strutil::TrimSpace(r.Header("Content-Type")));
  // Parameters are cut off first, so "application/ipp; charset=utf-8" passes. Without a semicolon
  // find gives npos and substr keeps the whole text.
  std::string media = ct.substr(0, ct.find(';'));
  if (strutil::TrimSpace(media) != "application/ipp") return "content type " + Quote(media);
  // Browsers add these headers themselves, while a print driver has no page to name.
  if (std::string origin = r.Header("Origin"); !origin.empty()) return "it comes from the page " + origin;
  if (!r.Header("Sec-Fetch-Site").empty() || !r.Header("Sec-Fetch-Mode").empty())
    return "it comes from a browser";
  std::string host = r.Header("Host");
  std::string name = host;
  if (auto hp = web::SplitHostPort(host)) name = hp->first;
  if (!name.empty() && !IsLoopbackHost(host)) return "it is addressed to " + host;
  return {};
}

// Example with token T0k: /ipp/print/general/T0k/job/7 becomes general/T0k/job/7, loses its job
// part, and general/T0k then splits into slug and token. nullopt means a wrong token or an unknown
// queue, and handle answers both with the same 404.
std::optional<std::string> Server::Impl::queueOf(std::string_view path) const {
  std::string_view r = strutil::TrimPrefix(path, "/ipp/print");
  r = strutil::TrimPrefix(r, "/");
  r = strutil::Trim(r, "/");
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Only digits after job/ make this a job address of the general queue; job/T0k can still mean a
  // queue named "job" with its token.
  if (r.starts_with("job/") && digits(r.substr(4))) {
    r = {};
  } else if (size_t j = r.find("/job/"); j != std::string_view::npos) {
    r = r.substr(0, j);
  }
  std::string_view slug = r;
  if (!token.empty()) {
    size_t last = r.rfind('/');
    if (last == std::string_view::npos) return std::nullopt;
    if (!ConstantTimeEqual(r.substr(last + 1), token)) return std::nullopt;
    slug = r.substr(0, last);
  }
  if (slug.empty() || slug == "print") return std::string("general");
  // Shared, so that requests do not hold each other up; SetQueues takes the lock exclusively to
  // replace the list.
  std::shared_lock lock(qmu);
  if (std::find(queues.begin(), queues.end(), slug) == queues.end()) return std::nullopt;
  return std::string(slug);
}

web::Response Server::Impl::handle(web::Request& r) {
  const web::Response refused{403, "text/plain; charset=utf-8", "IPP endpoint"};
  // The checks run from cheap to costly: method, sender and queue are settled before a decoding
  // slot is taken or a byte of the body is decoded.
  if (r.Method != "POST") return {405, "text/plain; charset=utf-8", "IPP endpoint"};
  if (std::string why = NotAPrintDriver(r); !why.empty()) {
    log("refused a request that is not a print driver's from %s: %s", {r.RemoteAddr, why});
    return refused;
  }
  std::optional<std::string> queue = queueOf(r.Path);
  if (!queue) return {404, "text/plain; charset=utf-8", "404 page not found"};

  // Each decoding may take a few MiB while it lasts: a burst of requests
  // waits its turn for a moment, then is told to come back.
  if (!decoding.try_acquire_for(std::chrono::seconds(5))) {
    log("too many IPP requests at once; one from %s is turned away", {r.RemoteAddr});
    return {503, "text/plain; charset=utf-8", "503 Service Unavailable"};
  }
  ipp::ReadFunc read = [&](char* buf, size_t n) { return r.Body->Read(buf, n); };
  Result<ipp::Message> req = ipp::DecodeFrom(read, ipp::kMaxMessageBytes, kMaxRequestEntries);
  // Given back before the result is looked at, so a failed decoding frees its slot too, and
  // carrying out the operation does not occupy one.
  decoding.release();
  if (!req) {
    log("bad IPP request from %s: %v", {r.RemoteAddr, req.error()});
    return {400, "text/plain; charset=utf-8", req.error().Text()};
  }
  std::string op_name(ipp::OperationName(req->Code));
  if (op_name.empty()) op_name = fmt::format("0x{:04x}", req->Code);
  log("← %s (id %d, v%d.%d) on queue %q%s",
      {op_name, req->RequestID, req->Ver.Major, req->Ver.Minor, *queue, RequestHint(*req)});

  Call call{r, *req, *queue};
  ipp::Message reply = operate(call);
  Result<std::string> bytes = ipp::Encode(reply);
  if (!bytes) return {500, "text/plain; charset=utf-8", bytes.error().Text()};
  // From here on failures of the operation travel inside the IPP reply, under HTTP status 200.
  return {200, "application/ipp", std::move(*bytes)};
}

void Server::Impl::log(std::string_view format, const std::vector<FormatArg>& args) const {
  logf(GoFormat(format, args));
}

// Spool files left by earlier servers keep their numbers: new jobs are
// numbered past the highest one, so that no job of this run takes the number
// (or the file name) of a document still waiting from an earlier one.
int32_t HighestSpooledJob(const std::string& dir) {
  int32_t highest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fsutil::FromUtf8(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = fsutil::ToUtf8(it->path().filename());
    if (!name.starts_with("job-")) continue;
    std::string_view rest = std::string_view(name).substr(4);
    size_t dash = rest.find('-');
    // At most nine digits are read, so the largest number, 999999999, fits in int32_t. For
    // job-12-x the dash is at 2 and n becomes 12.
    if (dash == std::string_view::npos || dash == 0 || dash > 9) continue;
    int32_t n = 0;
    auto [p, err] = std::from_chars(rest.data(), rest.data() + dash, n);
    // The digits must reach right up to the dash, so a name like job-12a-x is passed over.
    if (err != std::errc() || p != rest.data() + dash) continue;
    highest = std::max(highest, n);
  }
  return highest;
}

// ---------------------------------------------------------------------------

Server::Server() : impl_(std::make_unique<Impl>()) {}

// Cancelling wakes the task started in Start, which shuts the HTTP server down. Waiting for it
// keeps impl_ alive while that task still uses it.
Server::~Server() {
  impl_->life.cancel();
  impl_->tasks.Wait();
}

Error Server::Start(const Context& ctx) {
  Impl& s = *impl_;
  if (s.http) return NewError("the IPP server is already started");
  if (Addr.empty()) Addr = "127.0.0.1:63100";
  if (Queues.empty()) Queues = {"general"};
  // Defaults are written back to the public fields, then copied into Impl, which is what the
  // request handlers read.
  if (Formats.empty()) Formats = DefaultFormats();
  if (!Logf) Logf = StdLog;
  s.logf = Logf;
  s.on_job = OnJob;
  s.token = Token;
  s.formats = Formats;
  s.spool_dir = SpoolDir;
  s.max_document = MaxDocumentBytes > 0 ? MaxDocumentBytes : kDefaultMaxDocument;
  {
    std::unique_lock lock(s.qmu);
    s.queues = Queues;
  }
  if (Error err = fsutil::MkdirAll(fsutil::FromUtf8(SpoolDir), 0755)) return err;
  {
    std::lock_guard lock(s.mu);
    s.jobs.clear();
  }
  // Needs the spool folder made above, and must be settled before Serve lets the first job in.
  s.next_job = HighestSpooledJob(SpoolDir);
  s.started = Now();
  auto http =
      std::make_unique<web::HttpServer>([&s](web::Request& r) { return s.handle(r); }, web::Options{});
  if (Error err = http->Listen(Addr)) return err;
  s.addr = http->Addr();
  // Stored only once listening has worked, so after a failed Listen the server does not count as
  // started and Start can be called again.
  s.http = std::move(http);
  // Ends when the caller's context is cancelled or when the destructor cancels it, whichever comes
  // first.
  s.life = WithCancel(ctx);
  s.http->Serve();
  s.tasks.Go([&s, done = s.life.ctx] {
    done.Wait();
    s.http->Shutdown();
  });
  std::vector<std::string> slugs;
  {
    std::shared_lock lock(s.qmu);
    slugs = s.queues;
  }
  s.log("IPP server listening on http://%s/ipp/print (queues: %v)", {s.addr, ListText(slugs)});
  return {};
}

void Server::SetQueues(const std::vector<std::string>& slugs,
                       const std::map<std::string, std::string>& labels) {
  Impl& s = *impl_;
  std::unique_lock lock(s.qmu);
  // "general" is always there and first. From {"ventas", "general", "ventas", ""} the list becomes
  // {"general", "ventas"}.
  s.queues = {"general"};
  for (const auto& slug : slugs) {
    if (slug.empty() || std::find(s.queues.begin(), s.queues.end(), slug) != s.queues.end()) continue;
    s.queues.push_back(slug);
  }
  // Kept in step so that a Start after this call uses the same queues.
  Queues = s.queues;
  s.labels = labels;
}

std::string Server::QueueLabel(const std::string& slug) const {
  return impl_->queueLabel(slug);
}

std::string Server::Impl::queueLabel(const std::string& slug) const {
  std::shared_lock lock(qmu);
  // An empty label counts as none and falls through to the built-in names.
  if (auto it = labels.find(slug); it != labels.end() && !it->second.empty()) return it->second;
  if (slug == "general") return "MORVIK Tarnel";
  return "MORVIK Tarnel \u00b7 " + slug;
}

std::string Server::ListenAddr() const {
  return impl_->addr;
}

}  // namespace tarnel::printer
