// The printing pass against the stand-in Tarnel: print jobs and output files
// claimed once, reported, recorded in a real history and shown to the window.
#include "internal/print/printing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/config/config.hpp"
#include "internal/history/store.hpp"
#include "internal/print/print_file.hpp"
#include "internal/vetting/vetting.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::print {
namespace {

using stub::Response;
namespace fs = std::filesystem;

// The one-argument form leaves Kind empty; the other fields of Info keep their defaults.
Info passQueue(std::string name, std::string kind = "") {
  Info q;
  q.Name = std::move(name);
  q.Kind = std::move(kind);
  return q;
}

api::OutputFolder folder(std::string uuid, std::string name, std::string path, std::string on_exists,
                         bool active) {
  api::OutputFolder f;
  f.UUID = std::move(uuid);
  f.Name = std::move(name);
  f.Path = std::move(path);
  f.OnExists = std::move(on_exists);
  f.IsActive = active;
  return f;
}

// A gate a print operation waits at until the test opens it.
class Gate {
 public:
  // The predicate is checked under the lock before sleeping, so a gate opened earlier lets the
  // caller straight through and a spurious wake-up does not.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Opening is final: nothing sets open_ back to false, so later prints in the same test pass
  // without waiting. All waiters are woken, not just one.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs a real Printing over a real configuration file, history store and API client, with the stub
// Tarnel as the server. Only the queue listing and the print operation are replaced by lambdas,
// which record what they are given. Tests prepare the stub, call pass() and then Wait(), and look
// at the recorded members once the tasks are joined.
class PrintingPass : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "out");
    cfg_ = *config::Load(dir_);
    store_ = std::move(*history::Store::Open((dir_ / "agent.db").string()));
    client_ = std::make_unique<api::Client>(
        api::New(tarnel_.URL(), {api::WithSession(tarnel_.TenantUUID(), tarnel_.Token())}));
    // Retries of the client follow each other without a pause, so a failing request does not slow
    // the test.
    client_->Backoff = [](int) { return Duration::zero(); };
    // An empty configuration, not a null one; the output tests fill in Outputs before their first
    // pass.
    remote_ = std::make_shared<api::Config>();
    queues_ = std::make_unique<Printers>(Printers::Params{.Log = Logger::Stderr(Level::Error),
                                                          .Cfg = cfg_.get(),
                                                          .Remote = [this] { return remote(); },
                                                          .Enumerate =
                                                              [this] {
                                                                // Counted so that a test can tell whether a failed
                                                                // print caused the queues to be listed again.
                                                                ++enumerations_;
                                                                return std::vector<Info>{
                                                                    passQueue("Recepción", "laser")};
                                                              }});
  }
  // The loop goes first because its destructor joins tasks that use gate_, printed_, prints_ and
  // the counters. These are declared after loop_, so by member order they would be destroyed
  // before it, under the feet of a running task.
  void TearDown() override { loop_.reset(); }

  std::shared_ptr<const api::Config> remote() {
    std::lock_guard lock(mu_);
    return remote_;
  }
  // Built at the first call and kept, so successive passes share the same task group. The creation
  // takes no lock: only one thread may make that first call, as in the kick test, where the
  // running thread alone calls loop().
  Printing& loop() {
    if (!loop_) {
      // The heartbeat of one hour keeps periodic passes out of the tests, so in Run only the first
      // pass and the kicks count.
      loop_ = std::make_unique<Printing>(Printing::Params{
          .Log = Logger::Stderr(Level::Error),
          .Queues = queues_.get(),
          .Client = client_.get(),
          .Store = store_.get(),
          .AccountID = "acct",
          .Dir = dir_,
          .HeartbeatEvery = [] { return std::chrono::hours(1); },
          .Disconnected = [this] { ++disconnects_; },
          .RefreshConfig =
              [this](bool force) {
                // The printing pass is expected to ask for a forced pull whenever it asks for one.
                EXPECT_TRUE(force);
                ++refreshes_;
                return Error();
              },
          .Remote = [this] { return remote(); },
          .Emit =
              [this](const std::string& kind, const std::any& payload) {
                // Emit is called from task threads, hence the lock. Each kind has one payload
                // type: any_cast throws bad_any_cast if the loop sends another under that name.
                std::lock_guard lock(mu_);
                if (kind == "tarnel-print") prints_.push_back(std::any_cast<TarnelPrintView>(payload));
                if (kind == "tarnel-output") writes_.push_back(std::any_cast<OutputWriteView>(payload));
              },
          .Print = [this](std::string_view queue, const fs::path& file, const Options& o) -> Error {
            {
              // The lock covers only the push and is released before the gate. Held across the
              // wait, it would block remote() and Emit, which take the same mutex, until the test
              // opened the gate.
              std::lock_guard lock(mu_);
              printed_.push_back({std::string(queue), file, o});
            }
            // A task stopped here still holds its claim and its spool file, which is what lets a
            // test overlap a second pass with it.
            gate_.Wait();
            // The bytes are read inside the print operation because the spool file is removed once
            // the job ends; afterwards there would be nothing to compare.
            std::ifstream in(file);
            std::stringstream s;
            s << in.rdbuf();
            contents_ = s.str();
            return printError_;
          }});
    }
    return *loop_;
  }
  // A failed read becomes an empty list, so it shows up as a wrong size in the test.
  std::vector<history::Event> events(const std::string& kind) {
    return store_->Events("acct", {kind}, "", 10).value_or(std::vector<history::Event>{});
  }
  // The route is a template such as "print-jobs/{uuid}/status", so the count covers the reports of
  // all jobs together.
  size_t reports(const std::string& route) { return tarnel_.Http().Count("POST", route); }

  struct Printed {
    std::string queue;
    fs::path file;
    Options options;
  };
  stub::Tarnel tarnel_;
  const ::tarnel::testing::TempDir tmp_{"tarnel-printing"};
  const fs::path dir_ = tmp_.path;
  std::shared_ptr<config::File> cfg_;
  std::unique_ptr<history::Store> store_;
  std::unique_ptr<api::Client> client_;
  std::mutex mu_;
  std::shared_ptr<api::Config> remote_;
  std::unique_ptr<Printers> queues_;
  std::unique_ptr<Printing> loop_;
  Gate gate_;
  // Default-constructed it means success; a test sets it to make the print operation fail.
  Error printError_;
  std::string contents_;
  std::vector<Printed> printed_;
  std::vector<TarnelPrintView> prints_;
  std::vector<OutputWriteView> writes_;
  // Atomic because the callbacks that raise them may run on task threads while the test thread
  // reads.
  std::atomic<int> disconnects_{0}, refreshes_{0}, enumerations_{0};
};

// The gate stays shut during both passes, so the job of the first cannot finish before the second
// asks for pending jobs. The second pass then meets a uuid already in hand and must leave it
// alone, which the single entry in printed_ shows.
TEST_F(PrintingPass, AJobSeenByTwoOverlappingPassesIsPrintedOnceAndReportedDone) {
  std::string uuid = stub::AddPrintJob(tarnel_,
                                       {{"alias", "recepcion"},
                                        {"printer", "Recepción"},
                                        {"file_name", "Informe.final.PDF"},
                                        {"copies", 2},
                                        {"options", {{"duplex", true}}}},
                                       "%PDF-1.4 informe");
  loop().pass(Background());
  loop().pass(Background());
  gate_.Open();
  loop().Wait();

  ASSERT_EQ(printed_.size(), 1u);
  EXPECT_EQ(printed_[0].queue, "Recepción");
  // The extension is what follows the last dot, with its case kept: "Informe.final.PDF" gives
  // ".PDF", not ".final.PDF" or ".pdf".
  EXPECT_EQ(printed_[0].file.filename().string(), uuid + ".PDF");
  EXPECT_EQ(printed_[0].options.Copies, 2);
  EXPECT_EQ(printed_[0].options.Duplex, true);
  EXPECT_EQ(contents_, "%PDF-1.4 informe");
  EXPECT_FALSE(fs::exists(printed_[0].file)) << "the spool file is removed";

  auto job = stub::PrintJob(tarnel_, uuid);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["status"], "done");
  auto bodies = tarnel_.Http().RequestsTo("POST", "print-jobs/{uuid}/status");
  // Exactly two reports, in this order: one before the print and one after it. A second task for
  // the same job would add more.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].Body, R"({"status":"printing"})");
  EXPECT_EQ(bodies[1].Body, R"({"status":"done"})");

  auto ev = events("print");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].State, "done");
  // The event's target is the alias; the queue's own name is recovered from the event by
  // tarnelPrintFrom.
  EXPECT_EQ(ev[0].Target, "recepcion");
  TarnelPrintView shown = tarnelPrintFrom(ev[0]);
  EXPECT_EQ(shown.Copies, 2);
  EXPECT_EQ(shown.Queue, "Recepción");
  ASSERT_EQ(prints_.size(), 1u);
  EXPECT_EQ(prints_[0].Status, "done");
  // claim succeeds only for a uuid not in hand, so true here proves the finished task gave it
  // back.
  EXPECT_TRUE(queues_->State().claim(uuid)) << "released once done";
}

// A 404 to the "printing" report stops the job there: no download, no print, no second report and
// nothing shown in the window. The history event was already noted and stays at "printing".
TEST_F(PrintingPass, AJobTheTarnelNoLongerKnowsEndsQuietlyAtItsPrintingReport) {
  gate_.Open();
  stub::AddPrintJob(tarnel_, {{"printer", "Recepción"}, {"file_name", "a.pdf"}}, "x");
  tarnel_.Http().Script("POST", "print-jobs/{uuid}/status", {Response::Json(404, {{"message", "gone"}})});
  loop().pass(Background());
  loop().Wait();
  EXPECT_TRUE(printed_.empty());
  EXPECT_EQ(reports("print-jobs/{uuid}/status"), 1u);
  EXPECT_EQ(tarnel_.Http().Count("GET", "print-jobs/{uuid}/file"), 0u);
  auto ev = events("print");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].State, "printing");
  EXPECT_TRUE(prints_.empty());
}

// Takes a job through three points of failure: no queue named, the download, and the print itself.
// Each must reach the Tarnel as "error", be recorded in the history and be emitted to the window.
TEST_F(PrintingPass, FailuresAreReportedRecordedAndShown) {
  gate_.Open();
  struct Case {
    nlohmann::json job;
    Error print_error;
    std::string want;
    bool downloaded;
  };
  // The first job fails before any download since it names no printer. The second carries its own
  // uuid, which the loop takes as the sign to delete its bytes from the stub. The third downloads
  // well and fails with an error that wraps ErrNotOnComputer.
  std::vector<Case> cases = {
      {{{"file_name", "a.pdf"}}, {}, std::string(TextNoQueue), false},
      {{{"printer", "Recepción"}, {"file_name", "a.pdf"}, {"uuid", "no-bytes"}},
       {},
       "no se pudo descargar: ",
       true},
      {{{"printer", "Otra"}, {"file_name", "a.pdf"}},
       Errorf("print on %s: %w", "Otra", ErrNotOnComputer),
       "print on Otra: that printer is not on this computer",
       true},
  };
  for (const Case& c : cases) {
    std::string uuid = stub::AddPrintJob(tarnel_, c.job, "bytes");
    if (c.job.contains("uuid")) {
      // The stub's state is shared with its server, so it is changed under its mutex; the scope
      // ends before the pass, whose requests the stub has to answer.
      std::lock_guard lock(tarnel_.state().mu);
      stub::FeaturesOf(tarnel_).print_bytes.erase(uuid);
    }
    // No task can be reading this now: Wait() at the end of the previous round joined them all.
    printError_ = c.print_error;
    // Counters run on through all cases, so each round compares with its own starting values. The
    // later check asks for more than before, not for exactly one more, since a failing download
    // may be retried.
    size_t downloads = tarnel_.Http().Count("GET", "print-jobs/{uuid}/file");
    int before = enumerations_;
    loop().pass(Background());
    loop().Wait();
    auto job = stub::PrintJob(tarnel_, uuid);
    ASSERT_TRUE(job);
    EXPECT_EQ((*job)["status"], "error") << c.want;
    // Only the beginning is compared, as a failed download adds its cause after "no se pudo
    // descargar: ".
    EXPECT_TRUE((*job)["error"].get<std::string>().starts_with(c.want)) << (*job)["error"];
    EXPECT_EQ(tarnel_.Http().Count("GET", "print-jobs/{uuid}/file") > downloads, c.downloaded) << c.want;
    // Only the third case sets print_error, and it must list the queues exactly once more; the
    // other two failures say nothing about the queues and must not.
    EXPECT_EQ(enumerations_ - before, c.print_error ? 1 : 0) << "a missing queue refreshes the list";
    ASSERT_FALSE(prints_.empty());
    EXPECT_EQ(prints_.back().Status, "error");
    EXPECT_EQ(prints_.back().UUID, uuid);
    auto ev = events("print");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].State, "error");
  }
  auto first = tarnel_.Http().RequestsTo("POST", "print-jobs/{uuid}/status");
  ASSERT_FALSE(first.empty());
  // The first request of the whole test belongs to the job without a printer. Its body is already
  // the error, so a job that cannot be printed is never announced as printing.
  EXPECT_EQ(first[0].Body, R"({"error":"el Tarnel no ha dicho en qué impresora","status":"error"})")
      << "nothing reported as printing first";
  // Any entry found is a spool file that a failure left behind. The iterator throws if the folder
  // does not exist, so the downloads must have created it.
  for (const auto& f : fs::directory_iterator(dir_ / "spool" / "print")) ADD_FAILURE() << "left " << f.path();
}

// A refused token on one fetch calls Disconnected once but does not end the pass: the output files
// are still asked for.
TEST_F(PrintingPass, A401OnTheJobListDisconnectsAndStillFetchesTheOutputFiles) {
  tarnel_.Http().Script("GET", "print-jobs/pending",
                        {Response::Json(401, {{"message", "Unauthenticated."}})});
  loop().pass(Background());
  loop().Wait();
  EXPECT_EQ(disconnects_, 1);
  EXPECT_EQ(tarnel_.Http().Count("GET", "output-files/pending"), 1u);
}

TEST_F(PrintingPass, AnOutputFileLandsInItsRegisteredFolderAndIsReportedWritten) {
  std::string out = (dir_ / "out").string();
  remote_->Outputs = {folder("f1", "Facturas", out, "skip", true)};
  std::string uuid =
      stub::AddOutputFile(tarnel_, {{"folder", "f1"}, {"file_name", "factura.pdf"}}, "FACTURA");
  loop().pass(Background());
  loop().Wait();
  std::ifstream in(dir_ / "out" / "factura.pdf");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "FACTURA");
  std::string written = (dir_ / "out" / "factura.pdf").string();
  {
    std::lock_guard lock(tarnel_.state().mu);
    auto& r = stub::FeaturesOf(tarnel_).output_reports[uuid];
    EXPECT_EQ(r.value("status", ""), "written");
    // The Tarnel is told the full path of the file, the same one the history event yields.
    EXPECT_EQ(r.value("written_path", ""), written);
  }
  auto ev = events("output");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].State, "written");
  EXPECT_EQ(outputWriteFrom(ev[0]).Path, written);
  ASSERT_EQ(writes_.size(), 1u);
  EXPECT_EQ(writes_[0].Folder, "Facturas");
  // The folder was found in the configuration already held, so no pull was needed.
  EXPECT_EQ(refreshes_, 0);

  // Again, with "skip": the Tarnel hears "written", the history says skipped.
  {
    std::lock_guard lock(tarnel_.state().mu);
    // Back to "pending", the same uuid is handed out again by the next pass, which can take it
    // only because the first task released its claim.
    for (auto& f : stub::FeaturesOf(tarnel_).output_files) f["status"] = "pending";
  }
  loop().pass(Background());
  loop().Wait();
  // The file from the first round is still there, and the folder's "skip" rule leaves it in place.
  EXPECT_EQ(events("output")[0].State, "skipped");
  std::lock_guard lock(tarnel_.state().mu);
  EXPECT_EQ(stub::FeaturesOf(tarnel_).output_reports[uuid].value("status", ""), "written");
  // A default-constructed directory_iterator is the end iterator, so equality means the spool
  // folder holds nothing.
  EXPECT_EQ(fs::directory_iterator(dir_ / "spool" / "output") == fs::directory_iterator(), true);
}

// Two refusals side by side: a folder absent from the configuration and one present but inactive.
// Absence alone is worth a pull, since a fresh configuration might contain the folder.
TEST_F(PrintingPass, AFolderNotRegisteredHereIsRefusedAfterOneForcedPull) {
  // The Tarnel lists it, but vetting left it out of the held configuration.
  std::string uuid = stub::AddOutputFile(tarnel_, {{"folder", "elsewhere"}, {"file_name", "x.pdf"}}, "X");
  remote_->Outputs = {folder("off", "Apagada", (dir_ / "out").string(), "", false)};
  std::string off = stub::AddOutputFile(tarnel_, {{"folder", "off"}, {"file_name", "y.pdf"}}, "Y");
  loop().pass(Background());
  loop().Wait();
  // The fixture's RefreshConfig leaves remote_ as it was, so the folder is still unknown after the
  // pull and the file is refused. The inactive folder adds no second pull.
  EXPECT_EQ(refreshes_, 1);
  std::lock_guard lock(tarnel_.state().mu);
  auto& reports = stub::FeaturesOf(tarnel_).output_reports;
  EXPECT_EQ(reports[uuid].value("error", ""), TextUnknownFolder);
  EXPECT_EQ(reports[off].value("error", ""), TextFolderOff);
  // Both files are refused before their bytes are fetched.
  EXPECT_EQ(tarnel_.Http().Count("GET", "output-files/{uuid}/file"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "y.pdf"));
}

// Holds the first pass inside its job fetch while three kicks arrive. They must merge into a
// single pending one, giving two passes in all.
TEST_F(PrintingPass, ThreeKicksDuringAPassGiveOneMorePass) {
  std::atomic<int> passes{0};
  Gate first;
  // passes++ yields the old value, so only the first request sees 0 and waits at the gate; later
  // ones answer at once with an empty list.
  tarnel_.Http().Handle("GET", "print-jobs/pending", [&](const stub::Request&) {
    if (passes++ == 0) first.Wait();
    return Response::Json(200, {{"jobs", nlohmann::json::array()}});
  });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread run([&, c = ctx] { loop().Run(c); });
  while (passes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop is already in its first pass, so each kick finds a running loop to wake.
  for (int i = 0; i < 3; ++i) KickPrinting(queues_->State());
  first.Open();
  // Waits up to 5 seconds (500 steps of 10 ms), leaving early once the second pass has begun.
  for (int i = 0; i < 500 && passes < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Time for a wrongly kept second kick to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(passes, 2);
  cancel();
  // Run must have returned before the state is inspected, otherwise kick could still be set.
  run.join();
  std::lock_guard lock(queues_->State().mu);
  EXPECT_FALSE(queues_->State().kick) << "no loop runs: a kick goes nowhere";
}

TEST(SpoolName, TakesTheExtensionAfterTheLastDotAndRefusesUuidsThatAreNoFileName) {
  struct Case {
    std::string uuid, name, want;
  };
  // In "a.b/c" the text after the last dot is "b/c", and in "a.pdf:stream" it is "pdf:stream";
  // neither can be part of a plain file name, so both fall back to ".bin", like "LEEME", which has
  // no dot.
  for (const Case& c : std::vector<Case>{{"u", "Informe.final.PDF", "u.PDF"},
                                         {"u", "LEEME", "u.bin"},
                                         {"u", "a.b/c", "u.bin"},
                                         {"u", "a.pdf:stream", "u.bin"},
                                         {"u", "scan.pdf", "u.pdf"}}) {
    auto got = spoolName(c.uuid, c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The uuid becomes the stem of a path, so an empty one, the two dot names and either kind of
  // slash give an error, not a repaired name.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(spoolName(bad, "x.pdf")) << bad;
}

TEST(PrintingViews, EmptyListsAreListsQueuesSortByNameAndCopiesCome) {
  const ::tarnel::testing::TempDir dir("tarnel-view");
  auto cfg = *config::Load(dir.path);
  Printers none({.Cfg = cfg.get(), .Enumerate = [] { return std::vector<Info>{}; }});
  // Null configuration, null store and empty account are all accepted, and each list is written as
  // [] and not as null. The text also fixes the order of the keys.
  EXPECT_EQ(printingView(none, nullptr, nullptr, "", Logger::Stderr(Level::Error)).ToJson().dump(),
            R"({"published":[],"local":[],"outputs":[],"recent":[],"written":[]})");

  Printers some({.Cfg = cfg.get(), .Enumerate = [] {
                   return std::vector<Info>{passQueue("b"), passQueue("A"), passQueue("c")};
                 }});
  some.localPrinters(false);
  auto v = printingView(some, nullptr, nullptr, "", Logger::Stderr(Level::Error));
  ASSERT_EQ(v.Local.size(), 3u);
  EXPECT_EQ(v.Local[0].Queue.Name, "A");
  EXPECT_EQ(v.Local[1].Queue.Name, "b");
  EXPECT_EQ(v.Local[2].Queue.Name, "c");

  history::Event e;
  e.Ref = "j";
  e.State = "done";
  // The count may come back from the history as a floating-point number: 2.0 must read as 2, and a
  // missing key as 0.
  e.Detail = {{"copies", 2.0}};
  EXPECT_EQ(tarnelPrintFrom(e).Copies, 2);
  e.Detail.clear();
  EXPECT_EQ(tarnelPrintFrom(e).Copies, 0);
}

TEST(ServiceNotices, NoQueuesOrNoPdfProgramGiveOneNotice) {
  EXPECT_EQ(serviceNotices(0, true).at(0).Key, "service.no_printers");
  // With both lacking, the missing queues win and the PDF program is not mentioned.
  EXPECT_EQ(serviceNotices(0, false).size(), 1u);
  EXPECT_EQ(serviceNotices(2, false).at(0).Key, "service.no_sumatra");
  EXPECT_TRUE(serviceNotices(2, true).empty());
}

TEST(OutputPattern, KnownWordsPassAndAnUnknownOrUnclosedOneIsNamedWithTheWordsAllowed) {
  for (std::string_view good :
       {"", "{name}", "{date}-{name}", "{document} {time}.{ext}", "{process}_copia", "sin datos"})
    EXPECT_FALSE(CheckOutputPattern(good)) << good;
  struct Case {
    std::string_view pattern, named;
  };
  // Words are matched with their case, so "{Name}" fails. A word runs from its opening brace to
  // the next closing one: "{date {name}" is one unknown word, "date {name". An unclosed word is
  // quoted to the end of the pattern, and a lone "}" is quoted by itself.
  for (const Case& c :
       {Case{"{nombre}", "«{nombre}»"}, Case{"{date}-{Name}", "«{Name}»"}, Case{"{}", "«{}»"},
        Case{"{name", "«{name»"}, Case{"{date {name}", "«{date {name}»"}, Case{"name}", "«}»"}}) {
    Error e = CheckOutputPattern(c.pattern);
    ASSERT_TRUE(e) << c.pattern;
    EXPECT_NE(e.Text().find(c.named), std::string::npos) << e.Text();
    EXPECT_NE(e.Text().find("el nombre del archivo, la extensión, la fecha"), std::string::npos) << e.Text();
    // The refused word is quoted with its braces earlier in the message, so only the part from
    // "puede llevar" on is searched for them. If that phrase were missing, substr would throw and
    // the test would fail.
    std::string allowed = e.Text().substr(e.Text().find("puede llevar"));
    EXPECT_EQ(allowed.find('{'), std::string::npos) << "the words allowed are words: " << e.Text();
  }
}

// The client works and the stub is listening, so the zero counts show that the pattern is checked
// before anything is sent, both when adding and when updating.
TEST_F(PrintingPass, AnOutputFolderWithAnUnknownWordInItsPatternIsNotSent) {
  api::OutputFolderInput in{
      .Name = "Salida", .Path = (dir_ / "out").string(), .Pattern = "{nombre}", .OnExists = ""};
  Result<api::OutputFolder> added =
      AddOutputFolder(Background(), client_.get(), *cfg_, in, Logger::Stderr(Level::Error));
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().Text().find("«{nombre}»"), std::string::npos) << added.error().Text();
  Error updated = UpdateOutputFolder(Background(), client_.get(), "o1", {.Pattern = "{fecha}"});
  EXPECT_NE(updated.Text().find("«{fecha}»"), std::string::npos) << updated.Text();
  EXPECT_EQ(tarnel_.Http().Count("POST", "output-folders"), 0u);
  EXPECT_EQ(tarnel_.Http().Count("PATCH", "output-folders/{uuid}"), 0u);
}

}  // namespace
}  // namespace tarnel::print
