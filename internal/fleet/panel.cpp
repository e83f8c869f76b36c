// The panel relay's rounds, its checks of an exchange and the answers it makes.
#include "internal/fleet/panel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <thread>

#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::fleet {

const std::set<std::string, std::less<>>& PanelMethods() {
  static const std::set<std::string, std::less<>> methods = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  return methods;
}

const std::vector<std::string>& PanelRelayedHeaders() {
  static const std::vector<std::string> h = {"Content-Type",        "Cache-Control", "Last-Modified", "ETag",
                                             "Content-Disposition", "Expires",       "Location"};
  return h;
}

std::map<std::string, api::PanelSession> panelSessionsOf(const std::vector<api::PanelSession>& list) {
  std::map<std::string, api::PanelSession> out;
  for (const auto& s : list) out[s.Session] = s;
  return out;
}

namespace {

namespace ip = boost::asio::ip;

bool privateV4(const ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The address of a private literal, or none. An IPv4-mapped IPv6 address
// counts as its IPv4 address; a zoned IPv6 address is not relayed.
std::optional<ip::address> privateAddress(const std::string& host) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  // Windows' parser also takes shortened and other forms ("192.168.1" is
  // 192.168.0.1 there): only the four-part literal is an address here.
  if (a.is_v4() && a.to_v4().to_string() != host) return std::nullopt;
  if (a.is_v4()) return privateV4(a.to_v4()) ? std::optional(a) : std::nullopt;
  ip::address_v6 v6 = a.to_v6();
  if (v6.scope_id() != 0) return std::nullopt;
  if (v6.is_v4_mapped()) {
    auto v4 = ip::make_address_v4(ip::v4_mapped, v6);
    return privateV4(v4) ? std::optional(a) : std::nullopt;
  }
  return (v6.to_bytes()[0] & 0xfe) == 0xfc ? std::optional(a) : std::nullopt;
}

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Go's canonical header-name form: each word capitalised, the rest lower case.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? char(std::toupper((unsigned char)c)) : char(std::tolower((unsigned char)c));
    upper = c == '-';
  }
  return out;
}

// Headers the exchange may not set: its own credentials and host, and those
// that frame the message or belong to one hop, which are this client's to set.
// The body is asked for and relayed as it is (Content-Encoding is not among
// the headers relayed back), so the exchange cannot ask for it compressed.
bool dropped(std::string_view lname) {
  static const std::set<std::string, std::less<>> names = {
      "cookie", "authorization", "host",   "content-length", "transfer-encoding", "connection",
      "te",     "upgrade",       "expect", "accept-encoding"};
  return names.contains(lname) || lname.starts_with("proxy-");
}

// Bytes a request target may not hold, and escapes that are not two hex digits.
bool validTarget(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '%') {
      if (i + 2 >= path.size()) return false;
      if (!std::isxdigit((unsigned char)path[i + 1]) || !std::isxdigit((unsigned char)path[i + 2]))
        return false;
    }
  }
  return true;
}

PanelAnswer plain(int status, std::string body) {
  return {status, std::map<std::string, std::string>{{"Content-Type", "text/plain"}}, std::move(body)};
}
PanelAnswer bare(int status) {
  return {status, std::nullopt, ""};
}

}  // namespace

Result<std::string> panelTarget(const api::PanelSession& s, const api::PanelExchange& ex) {
  auto addr = privateAddress(s.Host);
  if (!addr) return std::unexpected(NewError("panel: not a private address"));
  if (!((s.Scheme == "http" && s.Port == 80) || (s.Scheme == "https" && s.Port == 443)))
    return std::unexpected(NewError("panel: not a web port"));
  if (!PanelMethods().contains(strutil::ToUpper(ex.Method)))
    return std::unexpected(NewError("panel: method not allowed"));
  const std::string& p = ex.Path;
  if (p.empty() || p[0] != '/' || p.starts_with("//") || p.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(NewError("panel: bad path"));
  std::string host = addr->to_string();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}{}", s.Scheme, host, s.Port, p);
}

PanelRelay::PanelRelay(Options o) : opt_(std::move(o)) {
  if (!opt_.Do) opt_.Do = panelDo;
  if (!opt_.Own) opt_.Own = ownAddress;
  if (opt_.Parallel == 0) opt_.Parallel = kPanelParallel;
}

std::map<std::string, api::PanelSession> PanelRelay::sessions() const {
  return opt_.Sessions ? opt_.Sessions() : std::map<std::string, api::PanelSession>{};
}

void PanelRelay::Kick() {
  round_ = true;
  kick_.Send();
}

void PanelRelay::Recheck() {
  kick_.Send();
}

void PanelRelay::Run(const Context& ctx) {
  Ticker ticker(opt_.Tick);
  for (;;) {
    // With no session listed there is nothing to tick for: the loop sleeps
    // until a kick or until it is told that the sessions may have changed.
    bool listed = !sessions().empty();
    if (!listed) DropJars({});
    Wake w = WaitAny(ctx, listed ? &ticker : nullptr, &kick_);
    if (w == Wake::Done) return;
    bool asked = round_.exchange(false);
    if (w == Wake::Kicked && !asked && sessions().empty()) continue;
    if (w == Wake::Tick && sessions().empty()) continue;
    Tick(ctx);
    // Ticks that fell due while it slept are not owed.
    if (!listed) ticker.Reset(opt_.Tick);
  }
}

std::shared_ptr<CookieJar> PanelRelay::Jar(const std::string& session) {
  std::lock_guard lock(mu_);
  auto& jar = jars_[session];
  if (!jar) jar = std::make_shared<CookieJar>();
  return jar;
}

void PanelRelay::DropJars(const std::map<std::string, api::PanelSession>& current) {
  std::lock_guard lock(mu_);
  std::erase_if(jars_, [&](const auto& kv) { return !current.contains(kv.first); });
}

size_t PanelRelay::JarCount() const {
  std::lock_guard lock(mu_);
  return jars_.size();
}

void PanelRelay::answer(const Context& ctx, int64_t id, const PanelAnswer& a) {
  if (!opt_.Answer) return;
  if (Error e = opt_.Answer(ctx, id, a))
    opt_.Log.Debug("panel: the Tarnel did not take the answer", {{"error", e.Text()}});
}

void PanelRelay::Tick(const Context& ctx) {
  auto known = sessions();
  DropJars(known);
  if (!opt_.Pending) return;
  auto pending = opt_.Pending(ctx);
  if (!pending) {
    opt_.Log.Debug("panel: no requests from the Tarnel", {{"error", pending.error().Text()}});
    return;
  }
  // Exchanges run side by side, at most Parallel at once; the round waits
  // for all of them, so rounds never overlap.
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::vector<std::thread> tasks;
  bool refreshed = false;
  for (const auto& ex : *pending) {
    auto it = known.find(ex.Session);
    if (it == known.end() && !refreshed) {
      refreshed = true;
      if (opt_.Refresh) {
        if (Error e = opt_.Refresh(ctx))
          opt_.Log.Debug("panel: the config could not be pulled", {{"error", e.Text()}});
      }
      known = sessions();
      it = known.find(ex.Session);
    }
    if (it == known.end()) {
      if (opt_.Answer) {
        // The exchange is answered all the same; a failed post is not retried.
        Error ignored = opt_.Answer(ctx, ex.ID, bare(403));
        static_cast<void>(ignored);
      }
      continue;
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running < opt_.Parallel; });
      ++running;
    }
    tasks.emplace_back([this, &ctx, &mu, &cv, &running, s = it->second, ex] {
      PanelAnswer a = Fetch(ctx, s, ex);
      answer(ctx, ex.ID, a);
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  }
  for (auto& t : tasks) t.join();
}

PanelAnswer PanelRelay::Fetch(const Context& ctx, const api::PanelSession& s, const api::PanelExchange& ex) {
  auto url = panelTarget(s, ex);
  if (!url) return plain(403, url.error().Text());
  // The Tarnel must not reach this computer itself through the relay.
  if (opt_.Own(s.Host)) return plain(403, "panel: an address of this computer");

  PanelRequest req;
  req.Method = strutil::ToUpper(ex.Method);
  req.URL = *url;
  if (ex.Body && !ex.Body->empty()) {
    auto body = crypto::Base64Decode(*ex.Body);
    if (!body) return bare(400);
    req.Body = std::move(*body);
  }
  if (!validTarget(ex.Path)) return bare(400);
  for (const auto& [name, value] : ex.Headers) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return tokenChar((unsigned char)c); }))
      return bare(400);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return bare(400);
    if (dropped(strutil::ToLower(name))) continue;
    req.Headers.emplace_back(canonicalName(name), value);
  }

  auto [dctx, cancel] = WithTimeout(ctx, kPanelDeadline);
  auto jar = Jar(s.Session);
  auto resp = opt_.Do(dctx, req, *jar);
  cancel();
  if (!resp) return plain(502, "The printer did not answer: " + resp.error().Text());
  if (resp->TooLarge)
    return plain(502, fmt::format("The printer sent more than {} MB.", kPanelMaxBody >> 20));
  if (resp->ReadError) return bare(502);
  PanelAnswer a;
  a.Status = resp->Status;
  a.Headers.emplace();
  for (const auto& want : PanelRelayedHeaders()) {
    for (const auto& [name, value] : resp->Headers) {
      if (strutil::EqualFold(name, want)) {
        (*a.Headers)[want] = value;
        break;
      }
    }
  }
  a.Body = std::move(resp->Body);
  return a;
}

}  // namespace tarnel::fleet
