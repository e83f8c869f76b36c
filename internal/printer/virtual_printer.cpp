// The owner's side of the virtual printer: its start and stop with a session,
// where each received document goes, and the documents that wait.
#include "internal/printer/virtual_printer.hpp"

#include <algorithm>
#include <filesystem>

#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"

namespace tarnel::printer {

namespace fs = std::filesystem;

namespace {

// Floor for the numbers of documents found on disk after a restart: the first one becomes 100001,
// so adopted entries stay apart from received jobs numbered below that.
constexpr int64_t kAdoptedFrom = 100000;

// The suffix goes after the full name, so job-001-general.pdf gives job-001-general.pdf.json.
// adoptPending cuts the same five characters off to find the document again, so the two must
// change together.
std::string sideFile(const std::string& spool_path) {
  return spool_path + ".json";
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(fsutil::FromUtf8(path), ec);  // a file already gone is what was wanted
}

}  // namespace

json::Ordered PrintJobView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = ID;
  o["name"] = Name;
  o["bytes"] = Bytes;
  o["at"] = timeutil::FormatRFC3339Nano(At, timeutil::Zone::Local);
  o["path"] = Path;
  return o;
}

json::Ordered PrinterView::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["enabled"] = Enabled;
  o["running"] = Running;
  o["port"] = Port;
  // Set to an array before the loop, so that an empty list still gives the key with [] as its
  // value; physical and pending do the same.
  o["queues"] = json::Ordered::array();
  for (const auto& q : Queues) o["queues"].push_back(q.ToJson());
  o["default_channel"] = DefaultChannel;
  o["always_ask"] = AlwaysAsk;
  o["forward"] = Forward;
  o["physical"] = json::Ordered::array();
  for (const auto& p : Physical) o["physical"].push_back(p);
  o["pending"] = json::Ordered::array();
  for (const auto& p : Pending) o["pending"].push_back(p.ToJson());
  if (!Error.empty()) o["error"] = Error;
  return o;
}

VirtualPrinter::VirtualPrinter(Hooks h) : h_(std::move(h)), life_(WithCancel(Background())) {}

// The order matters: stopping the printer first ends the source of new sends, cancelling life_
// then makes those under way end early, and the wait keeps the members alive until the last task
// is done. A send cut off here still goes through keepPending, so the hooks must work until this
// returns.
VirtualPrinter::~VirtualPrinter() {
  stopPrinter();
  life_.cancel();
  tasks_.Wait();
}

// Called with mu_ released, as is changed(), so a hook may call back into this object, for example
// to read PrintJobs. The payload is a PrintJobView for "print-job" and the send's Record for
// "printed".
void VirtualPrinter::emit(const std::string& kind, const std::any& payload) const {
  if (h_.Emit) h_.Emit(kind, payload);
}

void VirtualPrinter::changed() const {
  if (h_.Changed) h_.Changed();
}

// The number comes from the map key and not from p.J.ID, which is capped at INT32_MAX and could
// differ from the key.
PrintJobView VirtualPrinter::viewOf(int64_t id, const Pending& p) {
  return {.ID = id, .Name = p.Name, .Bytes = p.J.Bytes, .At = p.J.ReceivedAt, .Path = p.J.Path};
}

// The session is stored before the start because startPrinter reads session_ and send_. With a
// manager already running the start does nothing, and its queues keep the earlier send; a Detach
// in between is what makes them use the new one.
void VirtualPrinter::Attach(const Context& ctx, SendFunc send) {
  {
    std::lock_guard lock(mu_);
    attached_ = true;
    session_ = ctx;
    send_ = std::move(send);
  }
  startPrinter();
}

// attached_ is cleared before the stop. startPrinter tests it and publishes its manager under one
// hold of mu_, so a start running beside this either gives up or leaves a manager that stopPrinter
// finds.
void VirtualPrinter::Detach() {
  {
    std::lock_guard lock(mu_);
    attached_ = false;
    session_ = Context();
    send_ = nullptr;
  }
  stopPrinter();
}

void VirtualPrinter::startPrinter() {
  const Settings settings = h_.Settings ? h_.Settings() : Settings{};
  if (!settings.Enabled) return;

  std::shared_ptr<Manager> m;
  Context run_ctx;
  {
    std::lock_guard lock(mu_);
    // At most one manager at a time: a second call while one runs or is still starting ends here,
    // which lets SetPrinter call this freely.
    if (manager_ || !attached_) return;
    auto derived = WithCancel(session_);
    run_ctx = derived.ctx;
    cancel_ = derived.cancel;

    std::string token;
    if (h_.Token) {
      // Runs with mu_ held, so the Token hook must not call back into this object. A failure is
      // logged and the start goes on with an empty token.
      if (Result<std::string> t = h_.Token()) {
        token = *t;
      } else {
        h_.Log.Warn("printer: the queue token could not be stored; the queues stay open to any local process",
                    {{"error", t.error()}});
      }
    }
    m = std::make_shared<Manager>();
    m->SpoolDir = h_.SpoolDir;
    m->Port = static_cast<int>(settings.Port);
    m->Token = token;
    m->Registrar = h_.Registrar;
    m->Log = h_.Log;
    m->OnChange = h_.Changed;
    // Bound to this session's way of sending.
    m->OnJob = [this, send = send_](const Job& j, const Queue& q) { printJob(send, j, q); };
    // Published before Start, so that stopPrinter can cancel a start still under way. Until port_
    // is set as well, View reports the printer as not running.
    manager_ = m;
  }

  // Started without mu_, since documents handed over from now on take that lock in askDefaults and
  // keepPending.
  Result<int> port = m->Start(run_ctx);
  if (!port) {
    CancelFunc cancel;
    std::shared_ptr<Manager> failed;
    {
      std::lock_guard lock(mu_);
      err_ = port.error().Text();
      // A stop may have taken the manager meanwhile, and another start may have put its own there;
      // that one must not be cleared by this failure. What is taken out is destroyed after the
      // lock is released.
      if (manager_ == m) {
        failed = std::move(manager_);
        cancel = std::move(cancel_);
        cancel_ = nullptr;
      }
    }
    if (cancel) cancel();
    h_.Log.Warn("printer: could not start", {{"error", port.error()}});
    changed();
    return;
  }
  {
    std::lock_guard lock(mu_);
    err_.clear();
    // If a stop came during the start, port_ stays 0 and this manager is not shown as running.
    if (manager_ == m) port_ = *port;
  }
  adoptPending();
  if (*port != settings.Port && h_.Update) {
    // Ignored: the next start probes again from the configured port.
    if (Error err = h_.Update([p = *port](Settings& s) { s.Port = p; }))
      h_.Log.Debug("printer: the port could not be saved", {{"error", err}});
  }
  // Channels set before the start were only stored, so the new manager gets its dedicated queues
  // here.
  syncPrinterQueues();
  changed();
}

// Everything is moved out under the lock, so a second call finds nothing and is harmless. err_ is
// left alone: the reason of a failed start stays visible until a later start succeeds.
void VirtualPrinter::stopPrinter() {
  std::shared_ptr<Manager> m;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    m = std::move(manager_);
    cancel = std::move(cancel_);
    manager_ = nullptr;
    cancel_ = nullptr;
    port_ = 0;
  }
  if (cancel) cancel();
  // The manager goes here, outside the lock: its end waits for the
  // documents being handed over, which take the lock.
  m.reset();
}

void VirtualPrinter::SetChannels(std::vector<Channel> channels) {
  {
    std::lock_guard lock(mu_);
    channels_ = std::move(channels);
  }
  syncPrinterQueues();
}

// Hands over the complete list, built from channels_ on each call, so a channel that lost its
// printer is simply absent from it. Without a manager nothing happens, and the next start calls
// this again.
void VirtualPrinter::syncPrinterQueues() {
  std::shared_ptr<Manager> m;
  std::vector<Queue> queues;
  {
    std::lock_guard lock(mu_);
    m = manager_;
    for (const Channel& c : channels_) {
      if (c.DedicatedPrinter)
        queues.push_back({.Slug = c.Slug, .Label = c.Name, .Channel = c.UUID, .Dedicated = false});
    }
  }
  if (m) m->SetDedicated(queues);
}

// Takes mu_ itself, so the caller must not hold it. A channel that is not in the configuration
// gives no defaults, and the send still goes ahead.
Fields VirtualPrinter::askDefaults(const std::string& channel) const {
  std::lock_guard lock(mu_);
  for (const Channel& c : channels_) {
    if (c.UUID == channel) return c.Defaults;
  }
  return {};
}

void VirtualPrinter::printJob(const SendFunc& send, const Job& job, const Queue& queue) {
  const std::string name = SpoolName(job);
  const std::string ext = strutil::ToLower(fsutil::ToUtf8(fsutil::FromUtf8(job.Path).extension()));
  // The warning needs both signs to be against a PDF: the sniffed type and the extension. It
  // changes nothing in the route that follows.
  if (job.Sniffed != "application/pdf" && job.Sniffed != "pdf" && ext != ".pdf") {
    h_.Log.Warn("printer: job is not a PDF; sending as is",
                {{"queue", queue.Slug}, {"format", job.Format}, {"sniffed", job.Sniffed}});
  }
  // Forwarding to another printer is not available: `Forward` is only kept.
  const Settings settings = h_.Settings ? h_.Settings() : Settings{};
  std::string channel;
  // A dedicated queue goes to its own channel even with AlwaysAsk set. Elsewhere the default
  // channel is used unless the person is to be asked; an empty result, from asking or from having
  // no default, makes the document wait.
  if (queue.Dedicated) {
    channel = queue.Channel;
  } else if (!settings.AlwaysAsk) {
    channel = settings.DefaultChannel;
  }
  if (!channel.empty()) {
    sendPrinted(send, name, queue.Slug, channel, askDefaults(channel), job);
    return;
  }
  keepPending(job, name);
  h_.Log.Info("printer: job waits for a channel", {{"id", job.ID}, {"name", name}});
}

// Reached both by documents without a channel and by failed sends, which come back under their old
// number if it is still free. The side file is written before the event, so whoever hears of the
// job can rely on the attempt having been made.
void VirtualPrinter::keepPending(const Job& job, const std::string& name) {
  PrintJobView view;
  {
    std::lock_guard lock(mu_);
    // A number already taken (by a job adopted after a restart) is not
    // replaced: this one takes the next free one.
    int64_t id = job.ID;
    // With 7 and 100002 waiting, another job 7 becomes max(100002, 7) + 1 = 100003.
    if (pending_.contains(id)) id = std::max<int64_t>(pending_.rbegin()->first, id) + 1;
    Pending p{.J = job, .Name = name};
    p.J.ID = static_cast<int32_t>(std::min<int64_t>(id, INT32_MAX));
    view = viewOf(id, p);
    pending_[id] = p;
    remember(name, p.J);
  }
  emit("print-job", view);
  changed();
}

void VirtualPrinter::sendPrinted(const SendFunc& send, const std::string& name, const std::string& source_ref,
                                 const std::string& channel, const Fields& fields, const Job& job) {
  // In a task of its own, with a deadline of its own: the send outlives
  // neither this object nor its deadline, but does outlive the session.
  tasks_.Go([this, send, name, source_ref, channel, fields, job] {
    auto [ctx, cancel] = WithTimeout(life_.ctx, h_.SendDeadline);
    // A missing send becomes an ordinary failure, so the document takes the same way back to the
    // waiting list.
    Result<SendResult> sent = send ? send(ctx, {.Path = job.Path,
                                                .ShownName = name,
                                                .Channel = channel,
                                                .SourceRef = source_ref,
                                                .Fields = fields})
                                   : Result<SendResult>(Fail(api::ErrNotConnected));
    cancel();
    if (!sent) {
      h_.Log.Warn("printer: send failed; job kept for a retry", {{"name", name}, {"error", sent.error()}});
      keepPending(job, name);
      return;
    }
    // The document goes before its side file. If the process ends in between, the side file left
    // over has no document, and adoptPending removes it at the next start; the other order would
    // leave a document that no start lists.
    removeQuietly(job.Path);
    removeQuietly(sideFile(job.Path));
    h_.Log.Info("printer: sent", {{"name", name}, {"job", sent->JobUUID}, {"status", sent->Status}});
    emit("printed", sent->Record);
    changed();
  });
}

// Called with mu_ held. adoptPending reads back name, bytes and at; the id is written but not used
// there, since adoption gives new numbers.
void VirtualPrinter::remember(const std::string& name, const Job& job) const {
  json::Ordered o = json::Ordered::object();
  o["id"] = job.ID;
  o["name"] = name;
  o["bytes"] = job.Bytes;
  o["at"] = timeutil::FormatRFC3339Nano(job.ReceivedAt, timeutil::Zone::Local);
  // Ignored: such a job is then kept in memory only, and not adopted after a restart.
  if (Error err =
          fsutil::WriteFileAtomic(fsutil::FromUtf8(sideFile(job.Path)), json::Dump(o), {.mode = 0600}))
    h_.Log.Debug("printer: the side file could not be written", {{"name", name}, {"error", err}});
}

// Runs at every successful start, not just the first. The paths are collected before any file is
// removed, so the removals below do not disturb the directory walk.
void VirtualPrinter::adoptPending() {
  std::vector<fs::path> sides;
  std::error_code ec;
  for (fs::directory_iterator it(fsutil::FromUtf8(h_.SpoolDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string file = fsutil::ToUtf8(it->path().filename());
    if (file.ends_with(".json") && file != kPortsFile) sides.push_back(it->path());
  }
  // A folder that cannot be read to its end adopts nothing this time; the files stay for the next
  // start.
  if (ec) return;
  // Directory order is unspecified, and numbers are given in this order. The comparison is by
  // text, so job-1000 comes before job-999.
  std::sort(sides.begin(), sides.end());
  for (const fs::path& side : sides) {
    const std::string doc = fsutil::ToUtf8(side).substr(0, fsutil::ToUtf8(side).size() - 5);
    if (!fs::exists(fsutil::FromUtf8(doc))) {
      removeQuietly(fsutil::ToUtf8(side));
      continue;
    }
    Result<std::string> text = fsutil::ReadFile(side);
    if (!text) continue;
    Result<json::Value> v = json::Parse(*text);
    if (!v || !v->is_object()) continue;
    Job j;
    std::string at;
    // A side file that cannot be understood is skipped but kept, together with its document. A
    // time that does not parse is milder: the job is adopted with the default ReceivedAt.
    if (json::Get(*v, "name", j.Name) || json::Get(*v, "bytes", j.Bytes) || json::Get(*v, "at", at)) continue;
    if (Result<SysTime> t = timeutil::ParseRFC3339(at)) j.ReceivedAt = *t;
    j.Path = doc;
    {
      std::lock_guard lock(mu_);
      // Adopted once: a document already waiting (from an earlier start of
      // this process) keeps its entry and its number.
      bool known = std::any_of(pending_.begin(), pending_.end(),
                               [&](const auto& e) { return e.second.J.Path == doc; });
      if (known) continue;
      // With nothing waiting, or with 7 as the highest number, this gives 100001; the next one
      // then gets 100002.
      int64_t id = std::max(kAdoptedFrom, pending_.empty() ? 0 : pending_.rbegin()->first) + 1;
      j.ID = static_cast<int32_t>(std::min<int64_t>(id, INT32_MAX));
      pending_[id] = {.J = j, .Name = j.Name};
    }
    h_.Log.Info("printer: job from before the restart waits for a channel", {{"name", j.Name}});
  }
}

std::vector<PrintJobView> VirtualPrinter::PrintJobs() const {
  std::lock_guard lock(mu_);
  std::vector<PrintJobView> out;
  for (const auto& [id, p] : pending_) out.push_back(viewOf(id, p));  // the map keeps them by id
  return out;
}

// Success means that the send was started, not that it arrived: a failure later shows as the job
// waiting again, with a new "print-job" event.
Error VirtualPrinter::ResolvePrintJob(int64_t id, const std::string& channel, const Fields& fields) {
  Pending p;
  SendFunc send;
  {
    std::lock_guard lock(mu_);
    // Checked before the entry is taken out, so that without a session the document keeps waiting.
    if (!attached_ || !send_) return api::ErrNotConnected;
    auto it = pending_.find(id);
    if (it == pending_.end()) return Errorf("print job %d is gone", id);
    p = std::move(it->second);
    // Taken out under the same lock as the lookup, so two calls for one number cannot both send
    // it; the second is told that it is gone.
    pending_.erase(it);
    send = send_;
  }
  Fields merged = askDefaults(channel);
  for (const auto& [k, v] : fields) merged[k] = v;  // the person's value wins over a default
  // What the person sends is always the general queue's.
  sendPrinted(send, p.Name, "general", channel, merged, p.J);
  changed();
  return {};
}

// An unknown number touches no file and still calls changed().
void VirtualPrinter::DiscardPrintJob(int64_t id) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      path = it->second.J.Path;
      pending_.erase(it);
    }
  }
  if (!path.empty()) {
    removeQuietly(path);
    removeQuietly(sideFile(path));
  }
  changed();
}

Error VirtualPrinter::SetPrinter(const Context& ctx, bool enabled, const std::string& default_channel,
                                 bool always_ask, const std::string& forward) {
  if (h_.Update) {
    // A failed save returns before the printer is started or stopped.
    if (Error err = h_.Update([&](Settings& s) {
          s.Enabled = enabled;
          s.DefaultChannel = default_channel;
          s.AlwaysAsk = always_ask;
          s.Forward = forward;
        }))
      return err;
  }
  // A running printer needs no restart for a new channel or AlwaysAsk, as printJob reads the
  // settings for each document. A start that fails is not returned here; View shows it.
  if (enabled) {
    startPrinter();  // without a session it starts with the next one
    changed();
    return {};
  }
  std::shared_ptr<Manager> m;
  {
    std::lock_guard lock(mu_);
    m = manager_;
  }
  // The OS printers are removed while the manager still exists, since stopPrinter by itself leaves
  // them registered. This reference is then dropped so that it does not keep the manager alive
  // past stopPrinter.
  if (m) m->RemoveAll(ctx);
  m.reset();
  stopPrinter();
  changed();
  return {};
}

void VirtualPrinter::RepairPrinter(const Context& ctx) {
  std::shared_ptr<Manager> m;
  {
    std::lock_guard lock(mu_);
    m = manager_;
  }
  if (m) m->Repair(ctx);
  m.reset();
  changed();
}

// physMu_ is held during the refresh, so callers arriving together share one reading. An empty
// list is cached like a full one, and with the default of 60 seconds a call at exactly 60 still
// gets the cached list.
std::vector<std::string> VirtualPrinter::physicalPrinters(const Context& ctx) {
  std::lock_guard lock(physMu_);
  const SteadyTime now = std::chrono::steady_clock::now();
  if (!physicalAt_ || now - *physicalAt_ > h_.PhysicalEvery) {
    physical_ = h_.OtherPrinters ? h_.OtherPrinters(ctx) : PhysicalPrinters(ctx);
    physicalAt_ = now;
  }
  return physical_;
}

PrinterView VirtualPrinter::View(const Context& ctx) {
  const Settings s = h_.Settings ? h_.Settings() : Settings{};
  PrinterView v{.Enabled = s.Enabled,
                .Running = false,
                .Port = s.Port,
                .Queues = {},
                .DefaultChannel = s.DefaultChannel,
                .AlwaysAsk = s.AlwaysAsk,
                .Forward = s.Forward,
                .Physical = {},
                .Pending = PrintJobs(),
                .Error = ""};
  std::shared_ptr<Manager> m;
  {
    std::lock_guard lock(mu_);
    // port_ is set once a start has succeeded; before that the view keeps the configured port and
    // Running stays false.
    if (port_ != 0) {
      m = manager_;
      v.Port = port_;
    }
    v.Error = err_;
  }
  if (m) {
    v.Running = true;
    // Asked through a reference of its own with mu_ released, so a slow Status does not hold up
    // arriving documents.
    v.Queues = m->Status(ctx);
  }
  m.reset();
  v.Physical = physicalPrinters(ctx);
  return v;
}

}  // namespace tarnel::printer
