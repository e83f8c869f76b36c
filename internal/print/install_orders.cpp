/*
 * Turns a held list of install orders into printer queues on this computer and reports the
 * outcomes. Apply replaces the list; installTick works through it in the service, while
 * pendingInstallViews, RunPendingInstall and InstallOffice serve a person's session. Both routes
 * meet in installOne, which chooses an address, checks the serial there, has fetchDriver bring the
 * package and calls the installer. Attempt times and person-run marks sit behind shared pointers
 * that the options may supply, so that several objects can work on the same ones. None of the
 * class's mutexes is held while a printer, the network or an installer is being waited for.
 */
#include "internal/print/install_orders.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/print/snmp_identity.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace tarnel::print {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- small helpers ------------------------------------------------------

json::Ordered PendingInstallView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["uuid"] = UUID;
  o["queue"] = Queue;
  o["host"] = Host;
  o["package"] = Package;
  o["state"] = State;
  if (!Error.empty()) o["error"] = Error;
  if (!Summary.empty()) o["summary"] = Summary;
  return o;
}

namespace {

// Explicit ASCII ranges keep the result independent of the locale; other bytes, such as spaces,
// dashes and UTF-8 sequences, are dropped. "SN-12 Ab" becomes "sn12ab", so it matches "sn12AB".
std::string serialKey(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool sameSerial(std::string_view a, std::string_view b) {
  return serialKey(a) == serialKey(b);
}

std::vector<std::string> resolveName(const Context& ctx, const std::string& name) {
  // The system's lookup cannot be interrupted: it runs in a thread of its
  // own, and an answer later than 3 seconds is not waited for.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> out;
  };
  // Owned jointly by the caller and the detached thread: a lookup that ends after the caller has
  // given up still writes into live memory. The name is captured by value for the same reason.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, name] {
    std::vector<std::string> out;
    addrinfo hints{};
    // Both families are asked for because an IPv6 answer can carry an IPv4 address inside it,
    // which the loop below extracts.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char buf[INET_ADDRSTRLEN];
        const unsigned char* v4 = nullptr;
        if (a->ai_family == AF_INET) {
          v4 = reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        } else if (a->ai_family == AF_INET6) {
          const unsigned char* b =
              reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
          // An IPv4-mapped IPv6 address is ten zero bytes, two 0xff bytes and then the four IPv4
          // bytes, hence b + 12. Other IPv6 addresses leave v4 null and are skipped, so a host
          // with only those counts as not resolving.
          static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
          if (std::equal(prefix, prefix + 12, b)) v4 = b + 12;
        }
        if (v4 == nullptr || ::inet_ntop(AF_INET, v4, buf, sizeof buf) == nullptr) continue;
        // The resolver may list one address several times; the first occurrence keeps its place.
        if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
      }
      ::freeaddrinfo(res);
    }
    // The lookup filled a local vector, so the mutex is taken only to hand over the result. It
    // must not be held during getaddrinfo, or the caller could not wake to notice its timeout.
    std::lock_guard lock(shared->mu);
    shared->out = std::move(out);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  auto [wait_ctx, cancel] = WithTimeout(ctx, 3s);
  // The wait runs in slices of 50 ms because the condition variable is notified only by the lookup
  // thread: a cancelled context or the 3-second limit is seen on the next slice.
  std::unique_lock lock(shared->mu);
  while (!shared->done && !wait_ctx.Err()) shared->cv.wait_for(lock, 50ms);
  cancel();
  // Still under the lock, so done and out are read together. The vector is empty both for a failed
  // lookup and for one that came too late.
  return shared->done ? shared->out : std::vector<std::string>{};
}

std::string hostOf(std::string_view uri) {
  std::string_view s = strutil::TrimPrefix(strutil::TrimSpace(uri), "papercut:");
  size_t scheme = s.find("://");
  if (scheme == std::string_view::npos) return "";
  s.remove_prefix(scheme + 3);
  // The path, query and fragment go before the '@' is looked for, so that an '@' inside them is
  // not taken for the end of the user part.
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 literal has colons of its own, so its end is found by the closing bracket:
  // "[fe80::1]:9100" gives "fe80::1". Without that bracket there is no host to return.
  if (s.starts_with("[")) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return "";
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, s.find(':'));
  }
  if (host.ends_with(".")) host.remove_suffix(1);
  return std::string(host);
}

void markInstalledHere(std::vector<api::OfficePrinter>& printers, const std::vector<Info>& local) {
  if (local.empty()) return;
  for (api::OfficePrinter& p : printers) {
    const Info* found = nullptr;
    std::string_view ip = strutil::TrimSpace(p.IP);
    // The address is the first choice, compared as exact text with the host of each queue's URI.
    // An empty IP is left out, since hostOf also returns an empty string for a URI it cannot parse
    // and the two would match.
    if (!ip.empty()) {
      for (const Info& q : local) {
        if (hostOf(q.Capabilities.URI) == ip) {
          found = &q;
          break;
        }
      }
    }
    // Only when no address matched is the name that came with the printer tried: as it stands, in
    // the form CupsQueueName gives it, or as a queue's description. Empty descriptions are
    // excluded from the comparison.
    if (found == nullptr && !p.InstalledHere.empty()) {
      std::string cleaned = CupsQueueName(p.InstalledHere);
      for (const Info& q : local) {
        if (q.Name == p.InstalledHere || q.Name == cleaned ||
            (!q.Capabilities.Description.empty() && q.Capabilities.Description == p.InstalledHere)) {
          found = &q;
          break;
        }
      }
    }
    // Whichever way the match was made, the value becomes the local queue's own name; a name that
    // matches nothing here is cleared.
    p.InstalledHere = found != nullptr ? found->Name : "";
  }
}

// ---- the object ---------------------------------------------------------

Installs::Installs(Options opt)
    : opt_(std::move(opt)),
      tried_(opt_.Tried ? opt_.Tried : std::make_shared<OrderMarks>()),
      marks_(opt_.Marks ? opt_.Marks : std::make_shared<PersonInstallMarks>()) {}

SysTime Installs::now() const {
  return opt_.Now ? opt_.Now() : std::chrono::system_clock::now();
}

// Replaces the whole list, so an order absent from the new one stops being wanted. A round already
// running goes on with the copy it took.
void Installs::Apply(std::vector<api::Install> orders) {
  std::lock_guard lock(held_mu_);
  orders_ = std::move(orders);
}

// Returns a copy, so callers can loop over slow installs without holding held_mu_ and blocking
// Apply.
std::vector<api::Install> Installs::installsWanted() const {
  std::lock_guard lock(held_mu_);
  return orders_;
}

Installs::Installer Installs::serviceInstaller() const {
  if (opt_.Install) return opt_.Install;
  return [](const Context& ctx, const InstallSpec& s) { return InstallPrinter(ctx, s); };
}

// A replaced Install wins over everything, then the service's direct install, then the elevated
// helper. The hook is copied into the lambda, which therefore does not depend on this object's
// lifetime.
Installs::Installer Installs::personInstaller() const {
  if (opt_.Install) return opt_.Install;
  if (opt_.Service) return serviceInstaller();
  ElevateFunc elevate = opt_.Elevate;
  return [elevate](const Context& ctx, const InstallSpec& s) { return installElevated(ctx, s, elevate); };
}

Error Installs::report(const Context& ctx, const std::string& uuid, bool ok, const std::string& error,
                       const std::string& via, const std::string& detail) {
  // A replaced reporter gets via and detail unchanged, even with a failure; the blanking below
  // applies only to the client's own call.
  if (opt_.Report) return opt_.Report(ctx, uuid, ok, error, via, detail);
  if (opt_.Client == nullptr) return api::ErrNotConnected;
  // How the queue reaches the printer is told only of a success.
  return api::ReportInstallVia(ctx, *opt_.Client, uuid, ok, error, ok ? via : "", ok ? detail : "");
}

// True when the order names no serial, without any SNMP read. Otherwise the device must answer
// within the 15-second context with a serial that is not empty and matches; a failed read counts
// as not being the printer.
bool Installs::serialAt(const Context& ctx, const api::Install& order, const std::string& address) {
  std::string_view want = strutil::TrimSpace(order.Serial);
  if (want.empty()) return true;
  fleet::ReadOptions ro;
  if (opt_.SNMP) {
    ro.Settings = opt_.SNMP();
  } else {
    SNMP s = SNMPSettings();
    ro.Settings.Community = s.Community;
    ro.Settings.Port = s.Port;
  }
  auto [read_ctx, cancel] = WithTimeout(ctx, 15s);
  Result<fleet::Reading> r =
      opt_.Read ? opt_.Read(read_ctx, address, ro) : fleet::Read(read_ctx, address, ro);
  cancel();
  if (!r) return false;
  std::string_view got = strutil::TrimSpace(r->Serial);
  return !got.empty() && sameSerial(got, want);
}

Installs::Outcome Installs::installOne(const Context& ctx, const Installer& install,
                                       const api::Install& order) {
  Outcome out;
  std::string address;
  // A host name is used only if it resolves and the printer answers there with its serial;
  // otherwise the fallback address is taken, and without one the order ends as errPrinterNotHere.
  // The name is preferred because the queue then follows the printer when its address changes.
  if (IsHostName(order.Host)) {
    std::vector<std::string> addrs =
        opt_.Resolve ? opt_.Resolve(ctx, order.Host) : resolveName(ctx, order.Host);
    if (!addrs.empty() && serialAt(ctx, order, order.Host)) {
      out.Via = "name";
      address = order.Host;
    } else if (order.FallbackHost.empty()) {
      out.Err = errPrinterNotHere;
      return out;
    } else {
      out.Via = "ip_fallback";
      address = order.FallbackHost;
      out.Detail = "este equipo no resuelve «" + order.Host +
                   "» o no contesta ahí la impresora: instalada por IP (" + order.FallbackHost + ")";
    }
  } else {
    out.Via = "ip";
    address = order.Host;
  }
  // The name route has already passed serialAt, so only a direct or fallback address is checked
  // here, which spares a second SNMP read.
  if ((address != order.Host || out.Via == "ip") && !serialAt(ctx, order, address)) {
    return {.Via = "", .Detail = "", .Err = errPrinterNotHere};
  }

  InstallSpec spec;
  spec.Queue = order.Queue;
  spec.Location = order.Location;
  spec.Host = address;
  spec.Options = order.Options;
  // Without a driver in the order this stays default-made: spec.Package is left unset and the
  // later Cleanup call does nothing.
  Package pkg;
  if (order.Driver) {
    spec.Driver = order.Driver->Name;
    spec.Inf = order.Driver->Inf;
    Result<Package> got = fetchDriver(ctx, *order.Driver);
    if (!got) return {.Via = "", .Detail = "", .Err = got.error()};
    pkg = std::move(*got);
    spec.Package = fsutil::ToUtf8(pkg.Path);
  }
  out.Err = install(ctx, spec);
  // The package must stay on disk until the installer returns, because spec.Package points to it;
  // it is removed after success and failure alike.
  pkg.Cleanup();
  return out;
}

Result<Installs::Package> Installs::fetchDriver(const Context& ctx, const api::InstallDriver& driver) {
  // Lower-cased because it is later compared as text with the computed digest. A SHA-256 in hex
  // has 64 characters (32 bytes, two digits each), so any other length is refused before anything
  // is downloaded.
  std::string want = strutil::ToLower(strutil::TrimSpace(driver.SHA256));
  if (want.size() != 64) return Fail(NewError("install: the Tarnel gave no sha256 for the package"));
  Download fetch = opt_.Fetch;
  if (!fetch) {
    if (opt_.Client == nullptr) return Fail(api::ErrNotConnected);
    const api::Client* client = opt_.Client;
    fetch = [client](const Context& c, int64_t id, const std::function<Error(std::string_view)>& sink) {
      return api::DownloadDriver(c, *client, id, sink);
    };
  }
  Result<fs::path> dir = detail::makeTempDir("tarnel-local-pkg-");
  if (!dir) return Fail(dir.error());
  // Holds its own copy of the directory path, since on success it is returned as Cleanup and
  // outlives this call. Errors while removing are ignored.
  auto remove = [d = *dir] {
    std::error_code ec;
    fs::remove_all(d, ec);
  };
  // Only the last path component is kept, so the file lands inside the temporary directory:
  // "drivers\x64\p.zip" becomes "p.zip" on every platform. Names that denote a directory or
  // nothing are replaced by "package".
  std::string name = fsutil::ToUtf8(fsutil::FromUtf8(strutil::ReplaceAll(driver.File, "\\", "/")).filename());
  if (name.empty() || name == "." || name == "/" || name == "..") name = "package";
  fs::path file = *dir / fsutil::FromUtf8(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    remove();
    return Fail(NewError("open " + fsutil::ToUtf8(file) + ": cannot create the file"));
  }
  std::error_code ec;
  // Access is narrowed to the owner before the first byte is written. A failure to set it is
  // ignored.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  crypto::Sha256 h;
  uint64_t got = 0;
  bool too_large = false;
  const uint64_t limit = opt_.MaxPackageBytes;
  Error err = fetch(ctx, driver.ID, [&](std::string_view data) -> Error {
    // One byte beyond the limit is let through so that an excess can be told from an exact fit.
    // With a limit of 10 and 8 bytes received, a chunk of 5 is cut to 3, got becomes 11 and the
    // download stops; a chunk of 2 gives 10 and is accepted. As got never passes limit + 1, the
    // subtraction cannot wrap.
    uint64_t room = limit + 1 - got;
    if (data.size() > room) data = data.substr(0, room);
    got += data.size();
    h.Update(data);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return NewError("write " + fsutil::ToUtf8(file) + ": cannot write the file");
    if (got > limit) {
      too_large = true;
      return NewError("install: the package is larger than allowed");
    }
    return {};
  });
  // Closing flushes the last buffered bytes; the stream is tested further down because a full disk
  // may show only now.
  out.close();
  // Tested before err, so the size message is returned without the "downloading" prefix the
  // fetch's error would get.
  if (too_large) {
    remove();
    return Fail(NewError("install: the package is larger than allowed"));
  }
  if (err) {
    remove();
    return Fail(Errorf("install: downloading the package: %w", err));
  }
  if (!out) {
    remove();
    return Fail(Errorf("install: downloading the package: %w",
                       NewError("close " + fsutil::ToUtf8(file) + " failed")));
  }
  // The digest covers the same bytes that were written, and the package is handed out only if it
  // equals the order's.
  std::string sum = h.FinalHex();
  if (sum != want) {
    remove();
    return Fail(Errorf("install: the package is not the one the Tarnel described (sha256 %s, expected %s)",
                       sum, want));
  }
  return Package{.Path = file, .Cleanup = remove};
}

void Installs::installTick(const Context& ctx) {
  std::vector<api::Install> orders = installsWanted();
  if (orders.empty()) return;
  // With no way to report, nothing is started.
  if (!opt_.Report && opt_.Client == nullptr) return;
  if (!opt_.Service) return;  // the person's window offers them instead
  Installer install = serviceInstaller();

  // Outcomes the Tarnel did not take are sent again, without a second install.
  {
    std::map<std::string, Unreported> pending;
    {
      std::lock_guard lock(mu_);
      // Results of orders that are no longer wanted are dropped; the rest are copied so that the
      // reports go out without mu_ held. An entry is erased only once its report is accepted, so a
      // refused one is sent again next round, whatever RetryAfter says.
      std::erase_if(unreported_, [&](const auto& kv) {
        return std::none_of(orders.begin(), orders.end(),
                            [&](const api::Install& o) { return o.UUID == kv.first; });
      });
      pending = unreported_;
    }
    for (const auto& [uuid, u] : pending) {
      if (Error e = report(ctx, uuid, u.OK, u.Error, u.Via, u.Detail)) {
        opt_.Log.Warn("install: the Tarnel did not take the result", {{"error", e.Text()}});
        continue;
      }
      std::lock_guard lock(mu_);
      unreported_.erase(uuid);
    }
  }

  bool installed = false;
  for (const api::Install& order : orders) {
    if (ctx.Err()) break;
    {
      // The time is noted before the attempt, so a failure or an absent printer also waits out
      // RetryAfter. With the default of 6 hours, an order tried at 08:00 is skipped at 13:59 and
      // taken again at 14:00.
      std::lock_guard lock(tried_->mu);
      auto it = tried_->at.find(order.UUID);
      if (it != tried_->at.end() && now() - it->second < opt_.RetryAfter) continue;
      tried_->at[order.UUID] = now();
    }
    Outcome o = installOne(ctx, install, order);
    // An absent printer is only logged, not reported as a failure: the order stays open and is
    // tried again after RetryAfter.
    if (Is(o.Err, errPrinterNotHere)) {
      opt_.Log.Info("install: the printer does not answer here with its serial",
                    {{"queue", order.Queue}, {"host", order.Host}});
      continue;
    }
    Unreported u;
    if (o.Err) {
      opt_.Log.Warn("install: failed", {{"queue", order.Queue}, {"error", o.Err.Text()}});
      u = {.OK = false, .Error = o.Err.Text(), .Via = "", .Detail = ""};
    } else {
      opt_.Log.Info("install: printer installed", {{"queue", order.Queue}, {"host", order.Host}});
      installed = true;
      u = {.OK = true, .Error = "", .Via = o.Via, .Detail = o.Detail};
    }
    if (Error e = report(ctx, order.UUID, u.OK, u.Error, u.Via, u.Detail)) {
      opt_.Log.Warn("install: the Tarnel did not take the result", {{"error", e.Text()}});
      std::lock_guard lock(mu_);
      // Kept for the resend step of the next round; the printer itself is not installed again for
      // it.
      unreported_[order.UUID] = u;
    }
  }
  // Done once after the whole round, however many queues were added.
  if (installed && opt_.RereadCaps) opt_.RereadCaps();
}

// ---- the person's side --------------------------------------------------

std::vector<PendingInstallView> Installs::pendingInstallViews() {
  // marks_->mu is taken first and held_mu_ inside installsWanted second; code that needs both must
  // keep this order to avoid a deadlock.
  std::lock_guard lock(marks_->mu);
  std::vector<PendingInstallView> views;
  if (opt_.Service) return views;
  for (const api::Install& o : installsWanted()) {
    PendingInstallView v{.UUID = o.UUID,
                         .Queue = o.Queue,
                         .Host = o.Host,
                         .Package = o.Driver.has_value(),
                         .State = "waiting",
                         .Error = "",
                         .Summary = ""};
    // Running is looked at before failed, and an order with neither mark is shown as waiting.
    if (marks_->running.contains(o.UUID)) {
      v.State = "running";
    } else if (auto it = marks_->failed.find(o.UUID); it != marks_->failed.end()) {
      v.State = "failed";
      v.Error = it->second;
    }
    views.push_back(std::move(v));
  }
  std::sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.Queue < b.Queue; });
  return views;
}

// Looks the order up again at the moment of asking, since the list may have changed after the
// window drew it.
Error Installs::RunPendingInstall(const Context& ctx, const std::string& uuid) {
  if (opt_.Client == nullptr && !opt_.Report) return api::ErrNotConnected;
  for (const api::Install& o : installsWanted()) {
    if (o.UUID == uuid) return runPersonInstall(ctx, o);
  }
  return NewError(std::string(kNotPendingText));
}

Error Installs::runPersonInstall(const Context& ctx, const api::Install& order) {
  {
    std::lock_guard lock(marks_->mu);
    // The test and the mark share one lock, so two requests for the same order cannot both go on.
    // The previous failure is cleared at the same time.
    if (marks_->running.contains(order.UUID)) return NewError(std::string(kAlreadyInstallingText));
    marks_->running[order.UUID] = true;
    marks_->failed.erase(order.UUID);
  }
  // Called with marks_->mu released: a handler that asks for pendingInstallViews would otherwise
  // block on the same mutex.
  if (opt_.Changed) opt_.Changed();
  {
    std::lock_guard lock(tried_->mu);
    // The earlier time is not consulted, so a person can try again at once.
    tried_->at[order.UUID] = now();
  }
  Outcome o = installOne(ctx, personInstaller(), order);
  // Here, unlike in installTick, an absent printer is a real failure: the person gets a readable
  // text, which is also stored in the marks and reported.
  if (Is(o.Err, errPrinterNotHere)) {
    o.Err = NewError("la impresora no contesta desde este equipo en " + order.Host +
                     " con su número de serie: ¿está encendida y en esta red?");
  }
  {
    std::lock_guard lock(marks_->mu);
    // The running mark goes and any failure text is stored in one step, so a view never shows the
    // order as waiting in between.
    marks_->running.erase(order.UUID);
    if (o.Err) marks_->failed[order.UUID] = o.Err.Text();
  }
  if (o.Err) {
    opt_.Log.Warn("install: the person's install failed", {{"queue", order.Queue}, {"error", o.Err.Text()}});
  } else {
    opt_.Log.Info("install: printer installed for the person",
                  {{"queue", order.Queue}, {"host", order.Host}});
  }
  if (Error e = report(ctx, order.UUID, !o.Err, o.Err ? o.Err.Text() : "", o.Via, o.Detail))
    opt_.Log.Warn("install: the Tarnel did not take the result", {{"error", e.Text()}});
  if (!o.Err && opt_.RereadCaps) opt_.RereadCaps();
  if (opt_.Refresh) opt_.Refresh();
  if (opt_.Changed) opt_.Changed();
  return o.Err;
}

std::optional<api::Install> Installs::awaitInstall(const Context& ctx, const std::string& uuid) {
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + opt_.AwaitFor;
  for (;;) {
    for (const api::Install& o : installsWanted()) {
      if (o.UUID == uuid) return o;
    }
    // Checked after the search, so the result of the last pull is still looked at before giving
    // up. A failed pull does not end the wait; with the defaults the list is searched again after
    // 700 ms, until 15 seconds have passed.
    if (std::chrono::steady_clock::now() >= deadline || ctx.Err()) return std::nullopt;
    if (opt_.PullConfig) {
      if (Error e = opt_.PullConfig(ctx))
        opt_.Log.Debug("install: the config could not be pulled", {{"error", e.Text()}});
    }
    if (!Sleep(ctx, opt_.AwaitPause)) return std::nullopt;
  }
}

Result<api::InstallOrder> Installs::InstallStatus(const Context& ctx, const std::string& uuid) {
  if (opt_.Client == nullptr) return Fail(api::ErrNotConnected);
  return api::InstallStatus(ctx, *opt_.Client, uuid);
}

std::pair<std::optional<api::InstallReply>, Error> Installs::InstallOffice(
    const Context& ctx, int64_t unit, const api::InstallRequest& request) {
  if (opt_.Client == nullptr) return {std::nullopt, api::ErrNotConnected};
  Result<api::InstallReply> reply =
      api::RequestInstall(ctx, *opt_.Client, unit, request.Queue, request.Duplex, request.Colour);
  if (!reply) return {std::nullopt, reply.error()};
  // Only a reply via "window" is carried out in this call; any other is returned as it came.
  if (reply->Via != "window") return {*reply, Error{}};
  std::optional<api::Install> order = awaitInstall(ctx, reply->Install.UUID);
  if (!order) return {*reply, NewError(std::string(kNoOrderYetText))};
  Error err = runPersonInstall(ctx, *order);
  // Read after runPersonInstall has sent its report. If the status cannot be read, it is filled in
  // from the local result; the returned error is the install's own in either case.
  if (Result<api::InstallOrder> status = InstallStatus(ctx, reply->Install.UUID)) {
    reply->Install = *status;
  } else if (err) {
    reply->Install.Status = "failed";
    reply->Install.Error = err.Text();
  } else {
    reply->Install.Status = "done";
  }
  return {*reply, err};
}

Result<api::OfficePrinters> Installs::OfficePrinters(const Context& ctx) {
  if (opt_.Client == nullptr) return Fail(api::ErrNotConnected);
  Result<api::OfficePrinters> list = api::GetOfficePrinters(ctx, *opt_.Client);
  if (!list) return list;
  // Without a Local hook the list is empty, and markInstalledHere then changes nothing.
  markInstalledHere(list->Printers, opt_.Local ? opt_.Local() : std::vector<Info>{});
  return list;
}

}  // namespace tarnel::print
