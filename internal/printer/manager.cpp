// The queue manager: picks the loopback port, serves the queues, keeps each
// one registered as an OS printer and hands every document on with its queue.
#include "internal/printer/manager.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/printer/web.hpp"

namespace tarnel::printer {

namespace {

// Start finds a free port, brings up the server and adds the general queue, while SetDedicated
// replaces the others; both end in apply, which copies the queues under mu_, gives them to the
// server and registers them in a background task. There ensure compares what the system has with
// the wanted address and registers only on a difference. A document travels the other way, from
// the server through job to OnJob. The maps and running_ are shared between threads and change
// only under mu_, which is not recursive, so callbacks run without it.
const std::string kGeneral = "general";

Queue generalQueue() {
  return {.Slug = kGeneral, .Label = "MORVIK Tarnel", .Channel = "", .Dedicated = false};
}

}  // namespace

json::Ordered QueueStatus::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["Slug"] = Queue.Slug;
  o["Label"] = Queue.Label;
  o["Channel"] = Queue.Channel;
  o["Dedicated"] = Queue.Dedicated;
  o["uri"] = URI;
  o["registered"] = Registered;
  if (!Error.empty()) o["error"] = Error;
  return o;
}

Manager::Manager() = default;

Manager::~Manager() {
  // The background rounds capture this and use the registrar and the maps, so they have to end
  // before any member goes.
  tasks_.Wait();
  server_.reset();  // its tasks hand documents to this manager: they end first
}

std::string Manager::URI(std::string_view slug) const {
  // With a token the slug is written out even for the general queue: "/ipp/print/general/tok123"
  // against plain "/ipp/print" without one.
  if (!Token.empty()) return fmt::format("ipp://127.0.0.1:{}/ipp/print/{}/{}", Port, slug, Token);
  if (slug == kGeneral) return fmt::format("ipp://127.0.0.1:{}/ipp/print", Port);
  return fmt::format("ipp://127.0.0.1:{}/ipp/print/{}", Port, slug);
}

std::string Manager::redact(std::string_view text) const {
  // Needed, not a shortcut: with an empty token the first pattern below would be a bare "/" and
  // every slash would vanish from the text.
  if (Token.empty()) return std::string(text);
  // The form with the slash goes first, so "/ipp/print/sales/tok123" becomes "/ipp/print/sales"
  // with no slash left at its end.
  return strutil::ReplaceAll(strutil::ReplaceAll(text, "/" + Token, ""), Token, "");
}

Result<int> Manager::Start(const Context& ctx) {
  if (!Registrar) Registrar = NewOSRegistrar(SpoolDir);

  const int first = Port == 0 ? kFirstPort : Port;
  int chosen = 0;
  Error last;
  // With Port at 0 this tries 63100 to 63119; from 65530 it stops at 65535, after six ports.
  for (int port = first; port < first + kPortsTried && port <= 65535; ++port) {
    // Serves nothing: it only shows whether the port can be bound. It is destroyed at the end of
    // each pass, the successful one included, which frees the port for the real server.
    web::HttpServer probe([](web::Request&) { return web::Response{}; }, web::Options{});
    if (Error err = probe.Listen(fmt::format("127.0.0.1:{}", port))) {
      last = err;
      continue;
    }
    chosen = port;
    break;
  }
  if (chosen == 0) return Fail(Errorf("printer: no free port from %d: %w", first, last));
  Port = chosen;
  if (Error err = fsutil::MkdirAll(fsutil::FromUtf8(SpoolDir), 0755)) return Fail(err);

  auto server = std::make_unique<Server>();
  server->Addr = fmt::format("127.0.0.1:{}", Port);
  server->SpoolDir = SpoolDir;
  server->Token = Token;
  Logger log = Log;
  server->Logf = [log](const std::string& line) { log.Debug(line); };
  server->OnJob = [this](Job j) { job(j); };
  {
    // The server's hand-off reads queues_ under the lock: it must find the
    // server in place first.
    std::lock_guard lock(mu_);
    server_ = std::move(server);
  }
  // On failure the server is dropped and running_ stays false, so a later apply does nothing.
  if (Error err = server_->Start(ctx)) {
    std::lock_guard lock(mu_);
    server_.reset();
    return Fail(err);
  }
  {
    // Set under one lock, so apply never sees running_ without its context. Dedicated queues given
    // before the start are already in the map and are registered by the apply below.
    std::lock_guard lock(mu_);
    running_ = true;
    ctx_ = ctx;
    queues_[kGeneral] = generalQueue();
  }
  apply();
  return Port;
}

void Manager::job(const Job& j) {
  Queue q;
  {
    std::lock_guard lock(mu_);
    if (auto it = queues_.find(j.Queue); it != queues_.end()) {
      q = it->second;
    } else {
      // Dropped meanwhile: the document still reaches the owner.
      q = {.Slug = j.Queue,
           .Label = server_ ? server_->QueueLabel(j.Queue) : j.Queue,
           .Channel = "",
           .Dedicated = false};
    }
  }
  // Called on a copy and after the lock is released, so the owner may call back into the manager,
  // for instance to replace the queues.
  if (OnJob) OnJob(j, q);
}

void Manager::SetDedicated(const std::vector<Queue>& queues) {
  std::vector<std::string> removed;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = running_;
    std::map<std::string, Queue> kept;
    if (auto it = queues_.find(kGeneral); it != queues_.end()) kept[kGeneral] = it->second;
    for (const Queue& given : queues) {
      // Slugs are normalised first, so "Sales Dept" is stored as "sales-dept". One that comes out
      // empty or as the general queue's is skipped, and of two that come out equal the later wins.
      std::string slug = Slug(given.Slug);
      if (slug.empty() || slug == kGeneral) continue;
      kept[slug] = {.Slug = slug,
                    .Label = "MORVIK Tarnel \u00b7 " + given.Label,
                    .Channel = given.Channel,
                    .Dedicated = true};
    }
    for (const auto& [slug, q] : queues_) {
      if (!kept.contains(slug)) removed.push_back(slug);
    }
    queues_ = std::move(kept);
  }
  for (const std::string& slug : removed) {
    if (!running) break;  // before the start it only fills the set
    if (Error err = Registrar->Unregister(ctx_, osName(slug)))
      Log.Warn("printer: could not remove", {{"queue", slug}, {"error", redact(err.Text())}});
  }
  apply();
}

void Manager::apply() {
  std::vector<std::string> slugs;
  std::map<std::string, std::string> labels;
  std::vector<Queue> copies;
  Context ctx;
  {
    std::lock_guard lock(mu_);
    if (!running_ || !server_) return;
    for (const auto& [slug, q] : queues_) {
      slugs.push_back(slug);
      labels[slug] = q.Label;
      copies.push_back(q);
    }
    ctx = ctx_;
  }
  // Done before the task starts, so the server knows a queue by the time a printer is registered
  // for it.
  server_->SetQueues(slugs, labels);
  tasks_.Go([this, ctx, copies = std::move(copies)] {
    for (const Queue& q : copies) ensure(ctx, q);
    if (OnChange) OnChange();
  });
}

void Manager::ensure(const Context& ctx, const Queue& q) {
  const std::string name = osName(q.Slug);
  {
    std::lock_guard lock(mu_);
    // The lookup inserts a missing entry, which the next line sets to true under the same lock.
    // Entries are erased at the end, so mere presence means a registration is under way, as Repair
    // relies on.
    if (inFlight_[q.Slug]) return;  // the registration under way stands
    inFlight_[q.Slug] = true;
  }
  // Clears the mark on every way out, including the early returns below.
  struct Unmark {
    Manager& m;
    const std::string& slug;
    ~Unmark() {
      std::lock_guard lock(m.mu_);
      m.inFlight_.erase(slug);
    }
  } unmark{*this, q.Slug};

  const std::string wants = URI(q.Slug);
  Result<std::string> had = Registrar->RegisteredURI(ctx, name);
  // A failed query falls through to Register, as an absent printer does.
  if (had && sameQueueURI(*had, wants)) {
    setErr(q.Slug, "");
    return;
  }
  if (had && !had->empty()) {
    Log.Info("printer: re-registering, its address changed",
             {{"queue", q.Slug}, {"had", redact(*had)}, {"wants", redact(wants)}});
    if (Error err = Registrar->Unregister(ctx, name))
      Log.Warn("printer: the old queue could not be removed",
               {{"queue", q.Slug}, {"error", redact(err.Text())}});
  }
  if (Error err = Registrar->Register(ctx, name, q.Label, wants)) {
    Log.Warn("printer: could not register", {{"queue", q.Slug}, {"error", redact(err.Text())}});
    setErr(q.Slug, err.Text());
    return;
  }
  Log.Info("printer registered", {{"name", name}, {"uri", redact(wants)}});
  setErr(q.Slug, "");
}

void Manager::setErr(const std::string& slug, const std::string& text) {
  std::lock_guard lock(mu_);
  if (text.empty()) {
    errs_.erase(slug);
  } else {
    errs_[slug] = text;
  }
}

void Manager::Repair(const Context& ctx) {
  std::vector<Queue> copies;
  {
    std::lock_guard lock(mu_);
    for (const auto& [slug, q] : queues_) copies.push_back(q);
  }
  // Without a start or an owner's choice there is no registrar, so nothing to mend.
  if (!Registrar) return;
  for (const Queue& q : copies) {
    {
      std::lock_guard lock(mu_);
      if (inFlight_.contains(q.Slug)) continue;  // left to the registration under way
    }
    // Ignored: a printer that could not be removed is checked and mended
    // by the registration that follows.
    (void)Registrar->Unregister(ctx, osName(q.Slug));
    ensure(ctx, q);
  }
}

void Manager::RemoveAll(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    running_ = false;  // no new round of registrations
  }
  // A registration under way (or queued behind one) would put a printer back
  // after it was removed, and the printer would outlive switching off.
  tasks_.Wait();
  std::vector<std::string> slugs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [slug, q] : queues_) slugs.push_back(slug);
  }
  if (!Registrar) return;
  for (const std::string& slug : slugs) {
    if (Error err = Registrar->Unregister(ctx, osName(slug)))
      Log.Warn("printer: could not remove", {{"queue", slug}, {"error", redact(err.Text())}});
  }
}

std::vector<QueueStatus> Manager::Status(const Context& ctx) {
  // Held throughout, the registrar's queries included, so a registrar must not call back into the
  // manager.
  std::lock_guard lock(mu_);
  std::vector<QueueStatus> out;
  for (const auto& [slug, q] : queues_) {
    QueueStatus st{.Queue = q, .URI = URI(slug), .Registered = false, .Error = ""};
    if (auto it = errs_.find(slug); it != errs_.end()) st.Error = it->second;
    if (Registrar) {
      Result<std::string> had = Registrar->RegisteredURI(ctx, osName(slug));
      st.Registered = had && sameQueueURI(*had, st.URI);
    }
    out.push_back(std::move(st));
  }
  // The map yields queues by slug and the sort is stable, so queues with equal labels stay in slug
  // order.
  std::stable_sort(out.begin(), out.end(), [](const QueueStatus& a, const QueueStatus& b) {
    bool ga = a.Queue.Slug == kGeneral, gb = b.Queue.Slug == kGeneral;
    if (ga != gb) return ga;
    return a.Queue.Label < b.Queue.Label;
  });
  return out;
}

}  // namespace tarnel::printer
