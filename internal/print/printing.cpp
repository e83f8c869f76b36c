/*
 * Takes the Tarnel's pending print jobs and output files in a loop, claims each by UUID in the
 * agent's in-hand set and gives it a task of its own. The task spools the content under the
 * agent's directory, prints it or writes it into its folder, reports the outcome, updates the
 * history entry and emits a view. The in-hand set and the loop's kick belong to the Printers
 * object, which must outlive the Printing that uses them. The remaining functions build the
 * window's views from that state and the stored history, and check and change the output folders.
 */
#include "internal/print/printing.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/history/activity.hpp"
#include "internal/history/store.hpp"
#include "internal/print/output.hpp"
#include "internal/print/print_file.hpp"
#include "internal/vetting/vetting.hpp"

namespace tarnel::print {

namespace {

// Goes through u8string because a path built from plain char is read in the platform's narrow
// encoding, which on Windows would spoil accented names.
std::filesystem::path pathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOf(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

// ---- views ----

json::Ordered TarnelPrintView::ToJson() const {
  json::Ordered o{{"uuid", UUID},   {"name", Name},     {"alias", Alias},
                  {"queue", Queue}, {"copies", Copies}, {"status", Status}};
  if (!Error.empty()) o["error"] = Error;
  o["at"] = timeutil::FormatRFC3339Nano(At);
  return o;
}

json::Ordered OutputWriteView::ToJson() const {
  json::Ordered o{{"uuid", UUID}, {"name", Name}, {"folder", Folder}};
  // Left out until there is a path: writeOne fills it in when a file is written or skipped, so a
  // view that is still writing or has failed has none.
  if (!Path.empty()) o["path"] = Path;
  o["status"] = Status;
  if (!Error.empty()) o["error"] = Error;
  o["at"] = timeutil::FormatRFC3339Nano(At);
  return o;
}

json::Ordered LocalPrinterView::ToJson() const {
  json::Ordered o = Queue.ToJson();
  // Added to the queue's own object, so the window finds the flag beside the queue's fields and
  // not one level up.
  o["Shared"] = Shared;
  return o;
}

json::Ordered PrintingView::ToJson() const {
  // The lists start as explicit arrays so that one without entries is sent as [] and not as null.
  json::Ordered published = json::Ordered::array(), local = json::Ordered::array(),
                outputs = json::Ordered::array(), recent = json::Ordered::array(),
                written = json::Ordered::array();
  for (const auto& p : Published)
    published.push_back({{"name", p.Name}, {"alias", p.Alias}, {"default", p.Default}});
  for (const auto& l : Local) local.push_back(l.ToJson());
  for (const auto& f : Outputs) outputs.push_back(api::ToJson(f));
  for (const auto& r : Recent) recent.push_back(r.ToJson());
  for (const auto& w : Written) written.push_back(w.ToJson());
  return json::Ordered{{"published", published},
                       {"local", local},
                       {"outputs", outputs},
                       {"recent", recent},
                       {"written", written}};
}

// Reads back what printOne noted, so the detail keys must match there. The queue comes from the
// detail because the event's Target holds the alias whenever the job has one.
TarnelPrintView tarnelPrintFrom(const history::Event& e) {
  return {.UUID = e.Ref,
          .Name = e.Title,
          .Alias = e.Str("alias"),
          .Queue = e.Str("queue"),
          .Copies = e.Num("copies"),
          .Status = e.State,
          .Error = e.Error,
          .At = e.At};
}

// The path is a detail that writeOne adds with its closing mark; the event is first noted without
// it.
OutputWriteView outputWriteFrom(const history::Event& e) {
  return {.UUID = e.Ref,
          .Name = e.Title,
          .Folder = e.Target,
          .Path = e.Str("path"),
          .Status = e.State,
          .Error = e.Error,
          .At = e.At};
}

PrintingView printingView(Printers& printers, const std::shared_ptr<const api::Config>& remote,
                          history::Store* store, const std::string& account_id, const Logger& log) {
  PrintingView v;
  // Asked for before st.mu is taken, so the lock below covers no more than the copying of the
  // list.
  SharedSet shared = printers.sharedPrinters().value_or(SharedSet{});
  if (remote) {
    v.Published = remote->Printers;
    v.Outputs = remote->Outputs;
  }
  {
    printingState& st = printers.State();
    std::lock_guard lock(st.mu);
    for (const Info& q : st.local) {
      Info shown = q;
      // Fills in the capabilities of the last read for a queue that has none of its own. It works
      // on a copy, so the kept list stays as it was.
      shown.Capabilities = printers.capsFor(q);
      auto it = shared.find(q.Name);
      // A queue missing from the shared set counts as not shared.
      v.Local.push_back({.Queue = std::move(shown), .Shared = it != shared.end() && it->second});
    }
  }
  if (store) {
    history::ActivityLog activity(*store, log);
    for (const auto& e : activity.recentEvents(account_id, 30, {"print"}))
      v.Recent.push_back(tarnelPrintFrom(e));
    for (const auto& e : activity.recentEvents(account_id, 30, {"output"}))
      v.Written.push_back(outputWriteFrom(e));
  }
  auto lower = [](std::string s) {
    // The unsigned char matters: std::tolower is undefined for negative values, which the bytes of
    // accented UTF-8 letters are where char is signed. Working byte by byte, it does not fold such
    // letters reliably.
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  std::ranges::sort(v.Local, [&](const LocalPrinterView& a, const LocalPrinterView& b) {
    return lower(a.Queue.Name) < lower(b.Queue.Name);
  });
  return v;
}

// Gives one notice at most, and the lack of queues comes first: with 0 queues and no Sumatra, the
// missing printers alone are named.
std::vector<notice::Notice> serviceNotices(size_t queues, bool sumatra_found) {
  if (queues == 0) return {{.Key = std::string(notice::ServiceNoPrinters)}};
  if (!sumatra_found) return {{.Key = std::string(notice::ServiceNoSumatra)}};
  return {};
}

// ---- the pass ----

Result<std::string> spoolName(std::string_view uuid, std::string_view file_name) {
  // The uuid becomes the start of a file name in the spool folder, so a separator or a dot name,
  // which could lead out of that folder, is refused and not repaired.
  if (uuid.empty() || uuid == "." || uuid == ".." || uuid.find_first_of("/\\") != std::string_view::npos)
    return Fail(Errorf("%q is not a file name", std::string(uuid)));
  std::string ext = ".bin";
  size_t dot = file_name.rfind('.');
  // A dot counts when no separator follows it: "invoice.v2.pdf" gives ".pdf", while "a.b/report"
  // keeps ".bin". So does an empty name, which writeOne passes.
  if (dot != std::string_view::npos && file_name.find_first_of("/\\", dot) == std::string_view::npos)
    ext = std::string(file_name.substr(dot));
  std::string name = std::string(uuid) + ext;
  // An extension that would not be a plain file's (a stream, a device name)
  // is not the Tarnel's to choose.
  if (CheckFileName(name)) name = std::string(uuid) + ".bin";
  // Reached with the plain ".bin" name as well, so a failure here lies in the uuid itself and no
  // other extension is tried.
  if (CheckFileName(name)) return Fail(Errorf("%q is not a file name", std::string(uuid)));
  return name;
}

// Copies the pointer under the lock and sends after it. The copy keeps the kick alive if Run drops
// its own meanwhile; with no loop running nothing happens.
void KickPrinting(printingState& st) {
  std::shared_ptr<Kick> k;
  {
    std::lock_guard lock(st.mu);
    k = st.kick;
  }
  if (k) k->Send();
}

Printing::Printing(Params p) : p_(std::move(p)) {}

Printing::~Printing() {
  // The tasks hold this, so the object may not go before they have ended.
  Wait();
}

void Printing::Wait() {
  tasks_.Wait();
}

// Returns when the loop ends, without waiting for the tasks it started; Wait or the destructor
// does that. The interval is asked for once, at the start, and is 60 seconds when nobody supplies
// it.
void Printing::Run(const Context& ctx) {
  printingState& st = p_.Queues->State();
  auto kick = std::make_shared<Kick>();
  {
    std::lock_guard lock(st.mu);
    st.kick = kick;
  }
  Duration every = p_.HeartbeatEvery ? p_.HeartbeatEvery() : std::chrono::seconds(60);
  RunLoop(ctx, {.every = every, .kick = kick.get()}, [&] { pass(ctx); });
  std::lock_guard lock(st.mu);
  // Cleared only if it is still this run's kick: a later Run on the same state may have put its
  // own there, and that one must stay.
  if (st.kick == kick) st.kick.reset();
}

// The two pulls start tasks and return, so a slow printer or a large file does not keep the pass
// from reaching the steps after it.
void Printing::pass(const Context& ctx) {
  p_.Queues->maybeReadCaps(false);
  pullPrintJobs(ctx);
  pullOutputFiles(ctx);
  if (p_.PullDataRuns) p_.PullDataRuns(ctx, p_.Queues->State());
  if (p_.PullDataWrites) p_.PullDataWrites(ctx, p_.Queues->State());
}

void Printing::pullPrintJobs(const Context& ctx) {
  Result<api::PrintJobsReply> pending = api::PendingPrintJobs(ctx, *p_.Client);
  if (!pending) {
    // Other failures end this pull quietly; the next pass asks again.
    if (Is(pending.error(), api::ErrDisconnected) && p_.Disconnected) p_.Disconnected();
    return;
  }
  printingState& st = p_.Queues->State();
  for (const api::PrintJob& job : pending->Jobs) {
    // The Tarnel may still list a job that an earlier pass took and has not finished. Without the
    // claim it would be printed a second time.
    if (!st.claim(job.UUID)) continue;
    // The task runs under the session's context; the in-hand set is the
    // agent's, so the claim outlives the session until the task ends.
    tasks_.Go([this, ctx, job, &st](const Context&) {
      printOne(ctx, job);
      // Released after success and failure alike, so a job that the Tarnel lists again can be
      // taken again.
      st.release(job.UUID);
    });
  }
}

int64_t Printing::note(history::Event e) const {
  // The 0 is harmless as an id, because mark also does nothing without a store.
  if (!p_.Store) return 0;
  return history::ActivityLog(*p_.Store, p_.Log, p_.Changed).note(std::move(e));
}

void Printing::mark(int64_t id, std::string_view state, std::string_view error,
                    const std::optional<std::map<std::string, json::Value>>& detail) const {
  if (!p_.Store) return;
  history::ActivityLog(*p_.Store, p_.Log, p_.Changed).mark(id, state, error, detail);
}

void Printing::emit(const std::string& kind, const std::any& payload) const {
  if (p_.Emit) p_.Emit(kind, payload);
}

// Carries one job from claim to report. The history entry is made before anything can fail, so a
// job without a queue also leaves a trace, and every later mark refers to its id.
void Printing::printOne(const Context& ctx, const api::PrintJob& job) {
  std::string queue = job.Printer.value_or("");
  history::Event ev;
  ev.AccountID = p_.AccountID;
  ev.Kind = "print";
  ev.Ref = job.UUID;
  ev.Title = job.FileName;
  ev.Target = job.Alias.empty() ? queue : job.Alias;
  ev.State = "printing";
  ev.Detail = {{"copies", job.Copies}, {"queue", queue}, {"alias", job.Alias}};
  int64_t id = note(std::move(ev));
  TarnelPrintView view{.UUID = job.UUID,
                       .Name = job.FileName,
                       .Alias = job.Alias,
                       .Queue = queue,
                       .Copies = job.Copies,
                       .Status = "printing",
                       .At = Now()};
  // A report that does not get through is logged and no more; the history entry and the window
  // still show the error. It does not return from printOne, so callers must do so themselves.
  auto fail = [&](const std::string& text) {
    p_.Log.Warn("print: failed", {{"job", job.UUID}, {"queue", queue}, {"error", text}});
    if (auto r = api::ReportPrintJob(ctx, *p_.Client, job.UUID, "error", text); !r)
      p_.Log.Warn("print: could not report", {{"job", job.UUID}, {"error", r.error()}});
    view.Status = "error";
    view.Error = text;
    mark(id, "error", text);
    emit("tarnel-print", view);
  };

  if (queue.empty()) return fail(std::string(TextNoQueue));
  // Any other failure to report does not stop the job: it is downloaded and printed, and the final
  // report is tried on its own.
  if (auto r = api::ReportPrintJob(ctx, *p_.Client, job.UUID, "printing", ""); !r) {
    // Gone from the Tarnel, or this computer is: nothing more to say.
    if (Is(r.error(), api::ErrNotFound) || Is(r.error(), api::ErrDisconnected)) return;
  }
  Result<std::filesystem::path> file =
      download(ctx, "print", job.UUID, job.FileName,
               [&](const api::Sink& sink) { return api::DownloadPrintJob(ctx, *p_.Client, job.UUID, sink); });
  if (!file) return fail(std::string(TextNoDownload) + file.error().Text());

  Options o = OptionsFrom(job.Copies, job.Options);
  // The queue list the agent keeps: printing a job lists nothing of its own.
  Error err = p_.Print ? p_.Print(queue, *file, o) : Print(queue, *file, o, p_.Queues->localPrinters(false));
  std::error_code ec;
  if (err) {
    // The kept list named a queue that is gone, or lacked the one asked for. The forced
    // enumeration renews it for later jobs; this one still fails.
    if (Is(err, ErrNotOnComputer)) p_.Queues->localPrinters(true);
    fail(err.Text());
    std::filesystem::remove(*file, ec);
    return;
  }
  // The job is already printed, so a lost report changes neither the history nor the window: both
  // say done.
  if (auto r = api::ReportPrintJob(ctx, *p_.Client, job.UUID, "done", ""); !r)
    p_.Log.Warn("print: could not report done", {{"job", job.UUID}, {"error", r.error()}});
  view.Status = "done";
  mark(id, "done", "");
  emit("tarnel-print", view);
  std::filesystem::remove(*file, ec);
}

Result<std::filesystem::path> Printing::download(const Context& /*ctx: the opening operation carries it*/,
                                                 std::string_view kind, std::string_view uuid,
                                                 std::string_view file_name,
                                                 const std::function<Error(const api::Sink&)>& open) {
  // One folder for each kind keeps a print job and an output file apart even under the same uuid,
  // as in spool/print and spool/output.
  std::filesystem::path folder = p_.Dir / "spool" / pathOf(kind);
  if (Error err = fsutil::MkdirAll(folder, 0755)) return Fail(err);
  Result<std::string> name = spoolName(uuid, file_name);
  if (!name) return Fail(name.error());
  std::filesystem::path path = folder / pathOf(*name);
  // Truncates, so what an interrupted attempt left under the same name does not end up behind the
  // new content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Errorf("create %s: %s", textOf(path), std::generic_category().message(errno)));
  Error err = open([&](std::string_view chunk) -> Error {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) return Errorf("write %s failed", textOf(path));
    return {};
  });
  // Closed before the check because buffered bytes are written out here, and a full disk may show
  // only now. An error from the download itself is kept in preference.
  out.close();
  if (!err && out.fail()) err = Errorf("close %s failed", textOf(path));
  // A partial file does not stay behind. On success the file belongs to the caller, who removes
  // it.
  if (err) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return Fail(err);
  }
  return path;
}

// ---- output files ----

std::optional<api::OutputFolder> Printing::outputFolder(const std::string& uuid) const {
  // The local pointer keeps this configuration alive while it is searched, and the folder is
  // returned as a copy that does not depend on it.
  std::shared_ptr<const api::Config> remote = p_.Remote ? p_.Remote() : nullptr;
  if (!remote) return std::nullopt;
  for (const api::OutputFolder& f : remote->Outputs) {
    if (f.UUID == uuid) return f;
  }
  return std::nullopt;
}

void Printing::pullOutputFiles(const Context& ctx) {
  Result<api::OutputFilesReply> pending = api::PendingOutputFiles(ctx, *p_.Client);
  if (!pending) {
    if (Is(pending.error(), api::ErrDisconnected) && p_.Disconnected) p_.Disconnected();
    return;
  }
  printingState& st = p_.Queues->State();
  for (const api::OutputFile& file : pending->Files) {
    // Output files and print jobs share one in-hand set, keyed by UUID alone.
    if (!st.claim(file.UUID)) continue;
    tasks_.Go([this, ctx, file, &st](const Context&) {
      writeOne(ctx, file);
      st.release(file.UUID);
    });
  }
}

void Printing::writeOne(const Context& ctx, const api::OutputFile& file) {
  std::optional<api::OutputFolder> folder = outputFolder(file.Folder);
  if (!folder && p_.RefreshConfig) {
    // A folder the Tarnel added since the last pull: ask for all of it now.
    if (Error err = p_.RefreshConfig(true))
      p_.Log.Debug("output: the configuration could not be pulled", {{"error", err}});
    // Looked up again even if the pull failed; when the folder is still unknown, the file is
    // reported as failed below.
    folder = outputFolder(file.Folder);
  }
  OutputWriteView view{.UUID = file.UUID,
                       .Name = file.FileName,
                       .Folder = folder ? folder->Name : "",
                       .Status = "writing",
                       .At = Now()};
  history::Event ev;
  ev.AccountID = p_.AccountID;
  ev.Kind = "output";
  ev.Ref = file.UUID;
  ev.Title = file.FileName;
  ev.Target = view.Folder;
  ev.State = "writing";
  int64_t id = note(std::move(ev));
  auto fail = [&](const std::string& text) {
    p_.Log.Warn("output: failed", {{"file", file.UUID}, {"error", text}});
    // Dropped: the Tarnel lists the file as pending again.
    if (Error e = api::ReportOutputFile(ctx, *p_.Client, file.UUID, "error", "", text)) {
    }
    view.Status = "error";
    view.Error = text;
    mark(id, "error", text);
    emit("tarnel-output", view);
  };
  if (!folder) return fail(std::string(TextUnknownFolder));
  if (!folder->IsActive) return fail(std::string(TextFolderOff));

  // The content is spooled first, so that a broken download never reaches
  // the folder; the writer then gives it its final name in one step.
  Result<std::filesystem::path> spooled = download(ctx, "output", file.UUID, "", [&](const api::Sink& sink) {
    return api::DownloadOutputFile(ctx, *p_.Client, file.UUID, sink);
  });
  if (!spooled) return fail(std::string(TextNoDownload) + spooled.error().Text());
  std::error_code ec;
  // The lambda ends the life of the input stream before the spooled file is removed; Windows does
  // not normally delete a file that is still open.
  Result<std::filesystem::path> written = [&]() -> Result<std::filesystem::path> {
    std::ifstream in(*spooled, std::ios::binary);
    if (!in) return Fail(Errorf("open %s failed", textOf(*spooled)));
    // The directory registered at the path, and none put in its place, is
    // written into; a folder registered before identities were kept has its
    // directory recorded at its first write.
    std::optional<config::LocalFolder> entry =
        p_.Cfg ? p_.Cfg->AllowedFolder(vetting::KindOutput, folder->Path) : std::nullopt;
    std::string opened;
    auto out = WriteOutput(pathOf(folder->Path), file.FileName, folder->OnExists, in,
                           entry ? entry->Identity : "", &opened);
    // An identity is recorded only after a successful write into a folder registered without one.
    // An identity already kept is not replaced here.
    if (out && entry && entry->Identity.empty() && !opened.empty()) {
      entry->Identity = opened;
      p_.Log.Info("folder identity recorded", {{"path", entry->Path}, {"identity", opened}});
      // The entry is moved from, so the log line that reads its path has to come first. A failed
      // save is a warning, since the file is already in place.
      p_.Cfg->AllowFolder(std::move(*entry));
      if (Error e = p_.Cfg->Save()) p_.Log.Warn("folder identities could not be saved", {{"error", e}});
    }
    return out;
  }();
  // Removed before the result is looked at, so a failed write leaves no spooled copy either.
  std::filesystem::remove(*spooled, ec);
  if (!written) return fail(written.error().Text());

  std::string status = "written";
  std::string path = textOf(*written);
  // An empty path is a success in which nothing was written. The path is then put together from
  // the folder and the file name, so the views can still show where the file belongs.
  if (written->empty()) {
    status = "skipped";
    path = textOf(pathOf(folder->Path) / pathOf(file.FileName));
  }
  // The Tarnel is told "written" for a skipped file too; the difference is kept in the local
  // history and the emitted view.
  if (Error e = api::ReportOutputFile(ctx, *p_.Client, file.UUID, "written", path, ""))
    p_.Log.Warn("output: could not report", {{"file", file.UUID}, {"error", e}});
  mark(id, status, "", std::map<std::string, json::Value>{{"path", path}});
  view.Path = path;
  view.Status = status;
  emit("tarnel-output", view);
}

// ---- the window's output folders ----

Error CheckOutputPattern(std::string_view pattern) {
  static constexpr std::string_view kWords =
      "el nombre del archivo, la extensión, la fecha, la hora, el programa o el documento";
  size_t at = 0;
  while (at < pattern.size()) {
    size_t open = pattern.find_first_of("{}", at);
    if (open == std::string_view::npos) break;
    // From an opening brace the next brace of either kind must be a closing one, so "{a" and
    // "{a{b}" both fail. A closing brace met first gets npos directly and fails the same way.
    size_t close = pattern[open] == '{' ? pattern.find_first_of("{}", open + 1) : std::string_view::npos;
    if (close == std::string_view::npos || pattern[close] != '}') {
      return Errorf("el nombre de los archivos tiene una llave sin pareja («%s»); puede llevar %s",
                    pattern.substr(open), kWords);
    }
    // For "x{ab}y" open is 1 and close is 4, so the word is the 2 characters "ab". If it is known,
    // the search resumes at 5, finds no brace and the pattern passes.
    std::string_view word = pattern.substr(open + 1, close - open - 1);
    if (std::find(std::begin(OutputPatternTokens), std::end(OutputPatternTokens), word) ==
        std::end(OutputPatternTokens))
      return Errorf("el nombre de los archivos lleva «%s», que no es ningún dato conocido; puede llevar %s",
                    pattern.substr(open, close - open + 1), kWords);
    at = close + 1;
  }
  return {};
}

Result<api::OutputFolder> AddOutputFolder(const Context& ctx, const api::Client* client, config::File& cfg,
                                          const api::OutputFolderInput& in, const Logger& log) {
  if (!client) return Fail(api::ErrNotConnected);
  // The pattern and the path are checked before the Tarnel is asked, so a bad input leaves no
  // folder registered there.
  if (Error e = CheckOutputPattern(in.Pattern)) return Fail(e);
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as no folder and does not throw.
  if (!std::filesystem::is_directory(pathOf(in.Path), ec))
    return Fail(Errorf("«%s» no es una carpeta de este equipo", in.Path));
  Result<api::OutputFolder> created =
      api::CreateOutputFolder(ctx, *client, in.Name, in.Path, in.Pattern, in.OnExists);
  if (!created) return created;
  // Comes after the creation because the entry needs the UUID the Tarnel gave. An identity that
  // cannot be read is stored empty, and writeOne then records it at the first write.
  vetting::allowFolder(cfg,
                       {.Kind = std::string(vetting::KindOutput),
                        .UUID = created->UUID,
                        .Path = in.Path,
                        .AllowDelete = false,
                        .Identity = OutputFolderIdentity(pathOf(in.Path)).value_or("")},
                       log);
  return created;
}

Error UpdateOutputFolder(const Context& ctx, const api::Client* client, const std::string& uuid,
                         const api::OutputFolderPatch& patch) {
  if (!client) return api::ErrNotConnected;
  // A patch without a pattern leaves that field alone, so there is nothing to check. The local
  // list of allowed folders is not touched by an update.
  if (patch.Pattern) {
    if (Error e = CheckOutputPattern(*patch.Pattern)) return e;
  }
  Result<api::OutputFolder> updated = api::UpdateOutputFolder(ctx, *client, uuid, patch);
  return updated ? Error() : updated.error();
}

Error RemoveOutputFolder(const Context& ctx, const api::Client* client, config::File& cfg,
                         const std::string& uuid, const Logger& log) {
  if (!client) return api::ErrNotConnected;
  // The Tarnel goes first: if it refuses, the local entry stays, and a folder that is still
  // registered there keeps its permission here.
  if (Error e = api::DeleteOutputFolder(ctx, *client, uuid)) return e;
  vetting::forgetFolder(cfg, vetting::KindOutput, uuid, log);
  return {};
}

}  // namespace tarnel::print
