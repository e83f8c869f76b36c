// The window's view and operations of the agent, against the stand-in Tarnel
// on loopback with a real config.json, agent.db and secrets file.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/api/api.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/history/activity.hpp"
#include "internal/history/item.hpp"
#include "internal/print/helper_result.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "internal/upload/upload.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::tarnel::testing::eventually;

// A file that cannot be opened reads as an empty string rather than failing, so a comparison of
// two missing files would pass.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A watcher that only shows the state it was given and counts its kicks.
class ShownWatcher : public FolderWatcher {
 public:
  ShownWatcher(WatchFolder f, WatcherState st, std::atomic<int>* kicks)
      : f_(std::move(f)), st_(std::move(st)), kicks_(kicks) {}
  void Run(const Context& ctx) override { ctx.Wait(); }
  void Update(const WatchFolder& f) override { f_ = f; }
  WatchFolder Folder() const override { return f_; }
  WatcherState State() const override { return st_; }
  // Reports zero rows purged, so the rows a test puts in the store keep their counts.
  Result<int64_t> PurgeSent(SysTime) override { return int64_t{0}; }
  void Kick() override { ++*kicks_; }

 private:
  WatchFolder f_;
  WatcherState st_;
  std::atomic<int>* kicks_;
};

// An engine that sends nothing and records what it was told.
class RecordingEngine : public UploadEngine {
 public:
  // The note function is called on whichever thread drives the engine, so one that writes shared
  // data has to lock for itself.
  explicit RecordingEngine(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
  void Run(const Context& ctx) override { ctx.Wait(); }
  // The limits are dropped without a note; a test that looks at the recorded calls sees pause,
  // resume and kick alone.
  void SetLimits(int64_t, int64_t) override {}
  void Pause() override { note_("pause"); }
  void Resume() override { note_("resume"); }
  void Kick() override { note_("kick"); }

 private:
  std::function<void(const std::string&)> note_;
};

// Refuses every token it is given to keep.
class ReadOnlySecrets : public config::Secrets {
 public:
  // Reads and deletions pass through to the inner store and only Set fails, so a test can still
  // look at what the real store holds.
  explicit ReadOnlySecrets(std::shared_ptr<config::Secrets> inner) : inner_(std::move(inner)) {}
  Error Delete(const Context& ctx, std::string_view key) override { return inner_->Delete(ctx, key); }
  Result<std::string> Get(const Context& ctx, std::string_view key) override { return inner_->Get(ctx, key); }
  Error Set(const Context&, std::string_view, std::string_view) override {
    return NewError("the store is read-only");
  }

 private:
  std::shared_ptr<config::Secrets> inner_;
};

// Changes environment variables for one test and puts them back in its destructor. An absent
// optional stands for a variable that is not set, both in what Set is given and in what is
// remembered, so unset and empty stay apart.
class Env {
 public:
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // Only the value found before the first change is remembered. TARNEL_LOCAL_TARNEL is cleared
    // in SetUp and set again in serve(); the second call must not save the cleared state over the
    // one the process started with.
    if (!saved_.contains(name)) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The closing tzset() makes the C library take up the restored TZ, which a test may have changed
  // for its own local midnight.
  ~Env() {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs a real agent over a temporary folder. A test that needs a paired agent calls serve(),
// pair(), make() and start() in that order: pair() needs the server's address and token, and
// writes the files before make() opens the folder, while start() needs the agent. Options are set
// before make(), which passes them on.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::tarnel::testing::MakeTempDir("tarnel-window");
    // Start with the session and the "Send to" entry land in the test's folder.
    env.Set("HOME", dir.string());
    env.Set("XDG_CONFIG_HOME", (dir / "xdg-config").string());
    env.Set("XDG_DATA_HOME", (dir / "xdg-data").string());
    env.Set("TARNEL_LOCAL_TARNEL", std::nullopt);
    cfgDir = dir / "cfg";
    fs::create_directories(cfgDir);
    secrets = std::make_shared<config::FileSecrets>(cfgDir / "secrets.json", false);
  }
  void TearDown() override {
    // The runner thread uses the agent, so it is joined before the agent is closed and destroyed.
    stop();
    if (agent) {
      // An Error converts to true when it holds a failure, so EXPECT_FALSE on one, here and in the
      // tests below, means the call succeeded.
      EXPECT_FALSE(agent->Close());
    }
    agent.reset();
    SetClock(nullptr);
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, so a leftover file
    // cannot hide the test's own result.
    fs::remove_all(dir, ec);
  }

  void serve(stub::Seed seed = {}) {
    // Added to the limits the seed may already hold, so a test's own upload and chunk sizes stay
    // beside it. One second is above zero, so State::HeartbeatEvery uses it instead of its
    // fallback.
    seed.Config["limits"]["heartbeat_seconds"] = 1;
    tarnel = std::make_unique<stub::Tarnel>(seed);
    env.Set("TARNEL_LOCAL_TARNEL", tarnel->URL());
  }

  // Puts an account straight into config.json and its token into the secrets file, without a
  // pairing call. It has to run after serve() and before make(), with any folders already in
  // registered.
  config::Account pair() {
    auto file = config::Load(cfgDir);
    // EXPECT rather than ASSERT, here and below: a fatal assertion returns from its function
    // without a value, which one returning an account cannot do.
    EXPECT_TRUE(file);
    config::Account a;
    a.Tarnel = tarnel->URL();
    a.Tenant = tarnel->TenantUUID();
    a.TenantName = "Oficina Central";
    a.UserName = "Ana Pérez";
    a.UserEmail = "ana@example.test";
    a.DeviceName = "PC-RECEPCION";
    // The returned account is kept because its ID is the key under which the token is stored a few
    // lines further down.
    a = (*file)->Upsert(a);
    for (const config::LocalFolder& f : registered) (*file)->AllowFolder(f);
    EXPECT_FALSE((*file)->Save());
    EXPECT_FALSE(secrets->Set(Background(), a.ID, tarnel->Token()));
    return a;
  }

  void make() {
    opts.Log = Logger({log}, Level::Debug);
    // A store the test chose itself is kept, as the one that refuses every token is.
    if (!opts.Secrets) opts.Secrets = secrets;
    opts.Timing.FirstPullPause = 50ms;
    // No printers are listed here, nor by the hook below, so the expected views do not depend on
    // the queues of the computer that runs the tests.
    opts.Enumerate = [] { return std::vector<print::Info>{}; };
    opts.OtherPrinters = [](const Context&) { return std::vector<std::string>{}; };
    // Changes may be signalled from the runner thread while the test reads the count, hence an
    // atomic.
    opts.OnChange = [this] { ++changes; };
    // The machine-wide status folder may hold another process's service status.
    if (opts.StatusDir.empty()) opts.StatusDir = (dir / "status").string();
    auto a = Agent::New(cfgDir, opts);
    ASSERT_TRUE(a) << a.error().Text();
    agent = std::move(*a);
  }

  void start() {
    auto [c, cancel] = WithCancel(Background());
    // Kept for stop(), which ends Run by cancelling this context and then joins the thread.
    runCancel = cancel;
    // The context is copied into the thread under its own name, so it does not refer to a local of
    // this function, which returns at once.
    runner = std::thread([this, c = c] { agent->Run(c); });
  }

  void stop() {
    // A thread that was never started or is already joined is not joinable, so a test may stop the
    // agent itself and TearDown may call this again.
    if (!runner.joinable()) return;
    runCancel();
    runner.join();
  }

  // Waits for both the online state and a held configuration, since most tests go on to read what
  // came with the configuration.
  bool online() {
    return eventually(
        [&] { return agent->Held().Connection().State == StateOnline && agent->Held().Remote(); });
  }

  // The file's bytes: what a change would have to have written.
  std::string configFile() { return slurp(cfgDir / "config.json"); }
  // The atomic save writes a temporary file first: a folder in its place
  // makes every save fail (permissions would not stop root).
  void breakSaves() {
    // A save under way may hold the name for a moment.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      // Clears a plain file left by a save, which would keep the folder from being created. The
      // error code is ignored because the check that follows decides whether another attempt is
      // needed.
      fs::remove(cfgDir / "config.json.tmp", ec);
      fs::create_directory(cfgDir / "config.json.tmp", ec);
      return fs::is_directory(cfgDir / "config.json.tmp");
    }));
  }
  void mendSaves() { fs::remove_all(cfgDir / "config.json.tmp"); }

  fs::path dir, cfgDir;
  Env env;
  std::unique_ptr<stub::Tarnel> tarnel;
  std::shared_ptr<config::Secrets> secrets;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::vector<config::LocalFolder> registered;
  // Changes made after make() do not reach the agent through this copy, so tests fill it
  // beforehand.
  Agent::Options opts;
  std::unique_ptr<Agent> agent;
  std::atomic<int> changes{0};
  CancelFunc runCancel;
  std::thread runner;
};

// ---- the view ----

TEST_F(Window, SnapshotOfAComputerNeverPaired) {
  // Neither serve() nor pair() ran, so there is no account and no session, and the held
  // configuration is absent. That is why account, channels and folders are null rather than empty.
  make();
  json::Ordered got = agent->Snapshot().ToJson();
  json::Ordered want = json::Ordered::parse(R"({
    "version": "", "connection": "not_paired", "realtime": "disconnected", "last_error": "",
    "account": null, "accounts": null, "paused_tarnel": false, "paused_local": false,
    "channels": null, "folders": null, "queue": {}, "today": {},
    "limits": {"MaxUploadBytes": 0, "ChunkBytes": 0},
    "config_at": "0001-01-01T00:00:00Z", "update": null, "tarnel": "", "tarnel_editable": false,
    "printer": {"enabled": false, "running": false, "port": 0, "queues": [], "default_channel": "",
                "always_ask": false, "forward": "", "physical": [], "pending": []},
    "printing": {"published": [], "local": [], "outputs": [], "recent": [], "written": []},
    "edits": [], "send_to": false, "local_data": {"connections": [], "queries": [], "recent": []}, "autostart": false, "notices": null,
    "pending_installs": [], "pending_operations": [],
    "maintenance": {"pending": [], "fixed_this_week": 0, "recent": [], "queues": [],
                    "scanned_at": "0001-01-01T00:00:00Z", "service_here": false, "held": []},
    "analysis": {"state": "idle", "target": "", "checks": null, "at": "0001-01-01T00:00:00Z",
                 "help_at": "0001-01-01T00:00:00Z", "service": false}})");
  // The version and the built-in address belong to the build, so they are filled in from the
  // program's own values instead of being written into the text.
  want["version"] = std::string(api::kProgramVersion);
  want["tarnel"] = config::NormaliseTarnel(config::BuiltInTarnel());
  // Only a lower bound is checked, as the number depends on how many snapshots were taken; the
  // field is then removed so the rest can be compared whole.
  EXPECT_GE(got["seq"].get<uint64_t>(), 1u);
  got.erase("seq");
  // Comparing the printed text checks the order of the keys as well as their values, and shows
  // readable lines when they differ.
  EXPECT_EQ(got.dump(2), want.dump(2));
}

// A service that wrote its status lately leaves the queues to it; an old
// status file does not.
TEST_F(Window, TheMaintenanceViewTellsWhetherAServiceRunsHere) {
  make();
  const fs::path status = dir / "status";
  // One minute and twenty minutes lie on either side of the age at which a status stops counting;
  // the exact limit is not fixed by this test.
  for (auto [age, want] : {std::pair{Duration(1min), true}, std::pair{Duration(20min), false}}) {
    fs::create_directories(status);
    svcstatus::Status st;
    st.Paired = true;
    // Both files are really written moments apart, so this recorded time is what tells them apart.
    st.WrittenAt = Now() - age;
    ASSERT_FALSE(svcstatus::Write(status, st));
    ASSERT_TRUE(agent->Snapshot().Maintenance);
    EXPECT_EQ(agent->Snapshot().Maintenance->ServiceHere, want) << age.count();
  }
}

TEST_F(Window, SnapshotTarnelFollowsTheEnvironment) {
  make();
  const std::string built_in = config::NormaliseTarnel(config::BuiltInTarnel());
  struct Case {
    std::optional<std::string> env;
    std::string tarnel;
    bool editable;
  } cases[] = {
      {std::nullopt, built_in, false},
      {"https://pruebas.example.test/ ", "https://pruebas.example.test", true},
      {"https://pruebas.example.test//", "https://pruebas.example.test", true},
      {"   ", built_in, true},
  };
  for (const Case& c : cases) {
    // Changed while the same agent lives, so the snapshot has to read the variable anew and not a
    // value kept from when the agent was made.
    env.Set("TARNEL_LOCAL_TARNEL", c.env);
    agent::Snapshot s = agent->Snapshot();
    EXPECT_EQ(s.Tarnel, c.tarnel) << c.env.value_or("(unset)");
    EXPECT_EQ(s.TarnelEditable, c.editable) << c.env.value_or("(unset)");
  }
}

TEST_F(Window, TheUpdateOnOfferIsShownUntilItIsCleared) {
  make();
  agent->Features().Desk().SetUpdate(
      std::make_shared<UpdateView>(UpdateView{.Version = "1.6.0",
                                              .URL = "https://example.test/tarnel-1.6.0.msi",
                                              .Ready = true,
                                              .Path = "C:\\Temp\\tarnel-1.6.0.msi",
                                              .Error = "",
                                              .ByService = false,
                                              .Restart = false}));
  // Checked without waiting, so the signal comes before SetUpdate returns. The agent is not
  // running, so no session adds to the count.
  EXPECT_EQ(changes, 1);
  // The short form fixes the key names and their order, and shows each backslash of the path
  // escaped once for JSON.
  EXPECT_EQ(agent->Snapshot().ToJson()["update"].dump(),
            R"({"version":"1.6.0","url":"https://example.test/tarnel-1.6.0.msi","ready":true,)"
            R"("path":"C:\\Temp\\tarnel-1.6.0.msi","error":"","by_service":false,"restart":false})");
  // A null pointer withdraws the offer and counts as one more change.
  agent->Features().Desk().SetUpdate(nullptr);
  EXPECT_TRUE(agent->Snapshot().ToJson()["update"].is_null());
  EXPECT_EQ(changes, 2);
}

TEST_F(Window, SnapshotOfAPairedComputerWithTwoFoldersAroundMidnight) {
  // 10:00 in Madrid (UTC+1 in December): local midnight is 23:00 UTC the day before.
  env.Set("TZ", "Europe/Madrid");
  ::tzset();
  // The same instant is 09:00 UTC, which is what config_at shows further down.
  const SysTime now = *timeutil::ParseRFC3339("2026-12-15T10:00:00+01:00");
  const SysTime midnight = *timeutil::ParseRFC3339("2026-12-15T00:00:00+01:00");
  FakeClock clock(now);
  // Set before the agent is made and started, because State::Hold takes ConfigAt from Now() and
  // the expected text names that time exactly.
  SetClock(&clock);

  const fs::path facturas = dir / "Facturas", albaranes = dir / "Albaranes";
  fs::create_directories(facturas);
  fs::create_directories(albaranes);
  registered = {{.Kind = "watch", .UUID = "f-1", .Path = facturas.string(), .AllowDelete = true},
                {.Kind = "watch", .UUID = "f-2", .Path = albaranes.string()}};
  stub::Seed seed;
  // The second folder names "ch-gone", which is not among the channels, so its channel_name is
  // expected to be empty while the folder itself is still shown.
  seed.Config = {{"channels", {{{"uuid", "ch-1"}, {"name", "Facturas proveedores"}, {"slug", "facturas"}}}},
                 {"watched_folders",
                  {{{"uuid", "f-1"},
                    {"name", "Facturas"},
                    {"path", facturas.string()},
                    {"channel", "ch-1"},
                    {"after_send", "delete"},
                    {"settle_seconds", 5},
                    {"is_active", true}},
                   {{"uuid", "f-2"},
                    {"name", "Albaranes"},
                    {"path", albaranes.string()},
                    {"channel", "ch-gone"},
                    {"after_send", "move"},
                    {"settle_seconds", 5},
                    {"is_active", true}}}},
                 {"limits", {{"max_upload_bytes", 1048576}, {"chunk_bytes", 262144}}}};
  serve(seed);
  config::Account acct = pair();

  std::atomic<int> kicks{0};
  opts.NewWatcher = [&](const WatcherParams& p) -> std::unique_ptr<FolderWatcher> {
    // The two folders get different states, so a view that mixed up its watchers would show.
    WatcherState st =
        p.Folder.UUID == "f-1" ? WatcherState{"active", ""} : WatcherState{"error", "sin acceso"};
    return std::make_unique<ShownWatcher>(p.Folder, st, &kicks);
  };
  // An engine that really sent would move the queued row on, and the queue counts below would no
  // longer hold.
  opts.NewUploader = [](const UploaderParams&) {
    return std::make_unique<RecordingEngine>([](const std::string&) {});
  };
  make();
  // Jobs and rows are written before start(), so the first snapshot of the running session already
  // finds them.
  history::Store& store = *agent->Store();
  // Folder f-1 deletes its originals: its sent rows are gone, its jobs stay.
  auto job = [&](const std::string& uuid, const std::string& folder, SysTime at, const std::string& status) {
    history::Job j;
    j.UUID = uuid;
    j.AccountID = acct.ID;
    j.Status = status;
    j.FileName = uuid + ".pdf";
    j.Source = "folder";
    j.SourceRef = folder;
    j.ReceivedAt = at;
    j.UpdatedAt = at;
    ASSERT_FALSE(store.SaveJob(j));
  };
  // An hour before midnight in Madrid, so it must stay out of today's counts. The done jobs of
  // today are then j-midnight, j-after and j-other, which gives the 3 expected under "today".
  job("j-yesterday", "f-1", midnight - 1h, "done");
  // Midnight itself belongs to the new day: without this job today's done count would be 2.
  job("j-midnight", "f-1", midnight, "done");
  job("j-after", "f-1", midnight + 1s, "done");
  job("j-morning", "f-1", midnight + 9h, "processing");
  job("j-received", "f-1", midnight + 8h, "received");
  // Failed or refused by the Tarnel: not sent.
  job("j-failed", "f-1", midnight + 3h, "error");
  job("j-refused", "f-1", midnight + 4h, "rejected");
  // The one job of the second folder, which gives its sent_today of 1 and shows that jobs are
  // counted by folder.
  job("j-other", "f-2", midnight + 2h, "done");
  // Observe creates the row and SetState then moves it to the state wanted, since Observe takes no
  // state.
  auto row = [&](const std::string& folder, const std::string& name, std::string_view state) {
    Result<history::Item> it = store.Observe(acct.ID, folder, (dir / name).string(), 10, SysTime{});
    ASSERT_TRUE(it);
    ASSERT_FALSE(store.SetState(it->ID, state, "", SysTime{}));
  };
  row("f-1", "a.pdf", history::StateQueued);
  // A row in error still counts as pending. The second folder therefore has 2 pending, this one
  // and the settling one, and its sent row is left out; the first folder has 1.
  row("f-2", "b.pdf", history::StateError);
  row("f-2", "c.pdf", history::StateSettling);
  row("f-2", "d.pdf", history::StateSent);

  start();
  ASSERT_TRUE(online()) << log->Text();
  // Being online does not mean that the watchers are running yet, so the test waits until the
  // second folder shows the state its watcher was given.
  ASSERT_TRUE(eventually([&] { return agent->Snapshot().Folders->at(1).State == "error"; }));
  json::Ordered got = agent->Snapshot().ToJson();
  // A later snapshot is numbered higher, so the page can drop one that arrives late.
  EXPECT_GT(agent->Snapshot().Seq, got["seq"].get<uint64_t>());
  // Only the parts this record builds; the feature views have goldens of their own.
  for (const char* k : {"printer", "printing", "seq"}) got.erase(k);

  // "ID", "URL" and the upper-case paths are placeholders: the account, the port and the temporary
  // folder differ from run to run and are put in below.
  std::string want_text = R"({
    "version": "", "connection": "online", "realtime": "disconnected", "last_error": "",
    "account": {"id": "ID", "tarnel": "URL", "tenant": "7f1c0d2e-0000-4000-8000-00000000a001",
                "tenant_name": "Oficina Central", "user_name": "Ana Pérez", "user_email": "ana@example.test",
                "device_name": "PC-RECEPCION", "active": true},
    "accounts": [{"id": "ID", "tarnel": "URL", "tenant": "7f1c0d2e-0000-4000-8000-00000000a001",
                  "tenant_name": "Oficina Central", "user_name": "Ana Pérez",
                  "user_email": "ana@example.test", "device_name": "PC-RECEPCION", "active": true}],
    "paused_tarnel": false, "paused_local": false,
    "channels": [{"uuid": "ch-1", "name": "Facturas proveedores", "slug": "facturas", "description": "",
                  "accepts": {"extensions": [], "max_bytes": 0}, "ask": [], "dedicated_printer": false}],
    "folders": [
      {"uuid": "f-1", "name": "Facturas", "path": "FACTURAS", "channel": "ch-1", "recursive": false,
       "after_send": "delete", "keep_days": 30, "settle_seconds": 5, "is_active": true,
       "channel_name": "Facturas proveedores", "state": "active", "state_error": "",
       "pending": 1, "sent_today": 3},
      {"uuid": "f-2", "name": "Albaranes", "path": "ALBARANES", "channel": "ch-gone", "recursive": false,
       "after_send": "move", "keep_days": 30, "settle_seconds": 5, "is_active": true,
       "channel_name": "", "state": "error", "state_error": "sin acceso",
       "pending": 2, "sent_today": 1}],
    "queue": {"error": 1, "queued": 1, "sent": 1, "settling": 1},
    "today": {"done": 3, "error": 1, "processing": 1, "received": 1, "rejected": 1},
    "limits": {"MaxUploadBytes": 1048576, "ChunkBytes": 262144},
    "config_at": "2026-12-15T09:00:00Z", "update": null, "tarnel": "URL", "tarnel_editable": true,
    "edits": [], "send_to": true, "local_data": {"connections": [], "queries": [], "recent": []}, "autostart": true, "notices": null,
    "pending_installs": [], "pending_operations": [],
    "maintenance": {"pending": [], "fixed_this_week": 0, "recent": [], "queues": [],
                    "scanned_at": "0001-01-01T00:00:00Z", "service_here": false, "held": []},
    "analysis": {"state": "idle", "target": "", "checks": null, "at": "0001-01-01T00:00:00Z",
                 "help_at": "0001-01-01T00:00:00Z", "service": false}})";
  json::Ordered want = json::Ordered::parse(want_text);
  want["version"] = std::string(api::kProgramVersion);
  // The active account appears twice, alone and in the list, so both places are filled in the same
  // way.
  for (json::Ordered* a : {&want["account"], &want["accounts"][0]}) {
    (*a)["id"] = acct.ID;
    (*a)["tarnel"] = acct.Tarnel;
  }
  want["tarnel"] = acct.Tarnel;
  want["folders"][0]["path"] = facturas.string();
  want["folders"][1]["path"] = albaranes.string();
  want["channels"] = got["channels"];  // the Tarnel's record as published: its own golden is api's
  EXPECT_EQ(got.dump(2), want.dump(2));
  // The channels were copied from the result, so the comparison above cannot fail on them; the
  // channel is checked here instead.
  ASSERT_EQ(got["channels"].size(), 1u);
  EXPECT_EQ(got["channels"][0]["uuid"], "ch-1");

  // Between two sessions the counts stay and the watchers' states go.
  stop();
  agent::Snapshot between = agent->Snapshot();
  // The held configuration outlives the session, so the folders are still listed although no
  // watcher runs.
  ASSERT_TRUE(between.Folders);
  EXPECT_EQ(between.Folders->at(0).State, "");
  EXPECT_EQ(between.Folders->at(1).StateError, "");
  EXPECT_EQ(between.Folders->at(0).SentToday, 3);
  EXPECT_EQ(between.Folders->at(1).Pending, 2);
}

// ---- pairing ----

TEST_F(Window, ConnectPairsAndTheViewShowsTheAccount) {
  serve();
  make();
  // Run starts with no account at all, so going online further down shows that it picks up a
  // pairing made while it is running.
  start();
  // The code is given in lower case and still pairs. The empty argument is the typed address, left
  // out here so that the pinned variable decides.
  Result<api::Pairing> p = agent->Accounts().Connect(Background(), "abcd-1234", "", "PC-1");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Device.Name, "PC-1");
  auto active = agent->Cfg().Active();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->DeviceName, "PC-1");
  EXPECT_EQ(active->Tarnel, tarnel->URL());
  // The token is looked up under the account's ID, the same key pair() uses when it writes one
  // directly.
  Result<std::string> token = secrets->Get(Background(), active->ID);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, tarnel->Token());
  ASSERT_TRUE(online()) << log->Text();
  agent::Snapshot s = agent->Snapshot();
  ASSERT_TRUE(s.Account);
  EXPECT_EQ(s.Account->TenantName, "Oficina Central");
  EXPECT_EQ(s.Account->UserEmail, "ana@example.test");
  // Saved to the file, not only held.
  auto reread = config::Load(cfgDir);
  // Loaded afresh from the folder, so it cannot be answered from the running agent's memory.
  ASSERT_TRUE(reread);
  ASSERT_TRUE((*reread)->Active());
  EXPECT_EQ((*reread)->Active()->ID, active->ID);
}

TEST_F(Window, APairingThatFailsChangesNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void(const Error&)> check;
  } cases[] = {
      {"a rejected code", [] {}, [](const Error& e) { EXPECT_TRUE(As<api::Error>(e)) << e.Text(); }},
      {"a code that pairs a service",
       [&] {
         tarnel->Http().Handle("POST", "auth/connect", [](const stub::Request&) {
           return stub::Response::Json(409, {{"error", "service_code"},
                                             {"tenant", "Oficina Central"},
                                             {"message", "Este código es para el servicio"}});
         });
       },
       [](const Error& e) { EXPECT_TRUE(As<api::ServiceCodeError>(e)) << e.Text(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve();
    config::Account first = pair();
    make();
    // Read after make(), so that anything the agent writes while it is being created is not taken
    // for a change made by the pairing.
    const std::string before = configFile();
    c.arrange();
    Result<api::Pairing> p = agent->Accounts().Connect(Background(), "WRONG-0000", "", "");
    ASSERT_FALSE(p);
    c.check(p.error());
    EXPECT_EQ(configFile(), before);
    EXPECT_EQ(agent->Cfg().Active()->ID, first.ID);
    // The account is there but Run was never started, so the state is offline and not
    // "not_paired".
    EXPECT_EQ(agent->Held().Connection().State, StateOffline);
    // The first account's token must survive too, not only its entry in the file.
    EXPECT_EQ(*secrets->Get(Background(), first.ID), tarnel->Token());
    // The next pass opens the same folder, so this agent is closed and released before another is
    // made on it.
    EXPECT_FALSE(agent->Close());
    agent.reset();
  }
}

TEST_F(Window, APairingWhoseSaveFailsPutsTheAccountsBack) {
  stub::Seed seed;
  seed.Tenant = {{"uuid", "7f1c0d2e-0000-4000-8000-00000000a002"}, {"name", "Sucursal"}};
  seed.Token = "new-token";
  serve(seed);
  // The working account is of another tenant of the same Tarnel.
  auto file = config::Load(cfgDir);
  ASSERT_TRUE(file);
  config::Account working;
  working.Tarnel = tarnel->URL();
  working.Tenant = "7f1c0d2e-0000-4000-8000-00000000a001";
  working = (*file)->Upsert(working);
  ASSERT_FALSE((*file)->Save());
  ASSERT_FALSE(secrets->Set(Background(), working.ID, "working-token"));
  make();
  // A copy taken before the attempt; the whole list is compared, so a changed field would show as
  // well as an added account.
  const std::vector<config::Account> accounts = agent->Cfg().Accounts();

  // Done only now, because the save above had to succeed and the agent had to be made on a working
  // folder.
  breakSaves();
  Result<api::Pairing> p = agent->Accounts().Connect(Background(), "ABCD-1234", "", "PC-1");
  ASSERT_FALSE(p);
  EXPECT_EQ(agent->Cfg().Accounts(), accounts);
  // A failed pairing returns no account, so the ID its token would have been stored under is
  // worked out from the same address and tenant.
  const std::string paired_id = config::AccountID(tarnel->URL(), "7f1c0d2e-0000-4000-8000-00000000a002");
  Result<std::string> token = secrets->Get(Background(), paired_id);
  ASSERT_FALSE(token) << "the new token is still stored";
  // The kind of error matters: a store that could not be read would fail too, without showing that
  // the token was removed.
  EXPECT_TRUE(Is(token.error(), config::ErrNoToken));

  // A later save keeps the working account active, with its token.
  mendSaves();
  // This save writes what the agent holds in memory. Finding one account in the file afterwards
  // shows that the new one was taken out of memory as well, and not merely never written.
  ASSERT_FALSE(agent->Cfg().Save());
  auto reread = config::Load(cfgDir);
  ASSERT_TRUE(reread);
  ASSERT_EQ((*reread)->Accounts().size(), 1u);
  EXPECT_EQ((*reread)->Active()->ID, working.ID);
  EXPECT_EQ(*secrets->Get(Background(), working.ID), "working-token");
}

TEST_F(Window, APairingWhoseTokenCannotBeKeptStoresNoAccount) {
  serve();
  // Set before make(), which puts in the ordinary store only when none was chosen.
  opts.Secrets = std::make_shared<ReadOnlySecrets>(secrets);
  make();
  const std::string before = configFile();
  Result<api::Pairing> p = agent->Accounts().Connect(Background(), "ABCD-1234", "", "");
  ASSERT_FALSE(p);
  // The prefix tells which step failed; a refused code or a failed save would also give an error
  // here.
  EXPECT_TRUE(p.error().Text().starts_with("the token could not be stored: ")) << p.error().Text();
  EXPECT_TRUE(agent->Cfg().Accounts().empty());
  EXPECT_EQ(configFile(), before);
}

TEST_F(Window, WithoutThePinnedVariableTheBuiltInAddressIsUsedAndTheTypedOneLogged) {
  // The call itself ends at once (its context has ended): only the choice
  // of address and its log line matter, and nothing goes out to the network.
  make();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<api::Pairing> p = agent->Accounts().Connect(ctx, "ABCD-1234", "https://otro.example.test", "");
  // The call must fail, but an error alone would not show which address was chosen, so the log is
  // read for the one that was ignored.
  ASSERT_FALSE(p);
  EXPECT_NE(log->Text().find("connect: tarnel address ignored"), std::string::npos) << log->Text();
  EXPECT_NE(log->Text().find("given=https://otro.example.test"), std::string::npos) << log->Text();
  EXPECT_TRUE(agent->Cfg().Accounts().empty());
}

// ---- unpairing and switching ----

TEST_F(Window, DisconnectWithTheTarnelDownStillForgets) {
  serve();
  config::Account a = pair();
  make();
  start();
  ASSERT_TRUE(online());
  // Stopped after the session is online, so the agent has a live session and a server that no
  // longer answers when it is told to disconnect.
  tarnel->Stop();
  auto [ctx, cancel] = WithTimeout(Background(), 1s);  // the window waits longer; the outcome is the same
  // Failing to reach the Tarnel is not reported as an error: the account and its token are removed
  // here all the same.
  EXPECT_FALSE(agent->Accounts().Disconnect(ctx));
  cancel();
  EXPECT_TRUE(agent->Cfg().Accounts().empty());
  Result<std::string> token = secrets->Get(Background(), a.ID);
  ASSERT_FALSE(token) << "the token is still stored";
  EXPECT_TRUE(Is(token.error(), config::ErrNoToken));
  // The state is set as the running session ends, on another thread, so it is waited for.
  EXPECT_TRUE(eventually([&] { return agent->Held().Connection().State == StateNotPaired; }));
  // Folders come from the held configuration, so once that is forgotten the list is absent, not
  // empty.
  EXPECT_FALSE(agent->Snapshot().Folders);
  // And with nothing active it does nothing at all.
  EXPECT_FALSE(agent->Accounts().Disconnect(Background()));
}

TEST_F(Window, DisconnectTellsTheTarnelWhenASessionRuns) {
  serve();
  pair();
  make();
  start();
  ASSERT_TRUE(online());
  EXPECT_FALSE(agent->Accounts().Disconnect(Background()));
  // Counted without waiting, so the request has been made by the time Disconnect returns.
  EXPECT_EQ(tarnel->Http().Count("DELETE", "auth/device"), 1u);
}

TEST_F(Window, DisconnectWhoseSaveFailsStillStopsTheSessionBeforeReturning) {
  serve();
  pair();
  make();
  start();
  ASSERT_TRUE(online());
  // Holding the session keeps it alive after the agent lets go of it, so it can still be asked
  // whether it is done.
  std::shared_ptr<Session> session = agent->CurrentSession();
  ASSERT_TRUE(session);
  int changes_before = changes;
  // The account was saved by pair() and the session is up, so the disconnect's own save is the one
  // that meets the folder.
  breakSaves();
  Error err = agent->Accounts().Disconnect(Background());
  EXPECT_TRUE(err);
  // Told before the error came back: nothing held, a change signalled, the session ending.
  EXPECT_FALSE(agent->Held().Remote());
  EXPECT_GT(changes, changes_before);
  // The session winds down on its own thread, so its end is polled for, unlike the two checks
  // above.
  EXPECT_TRUE(eventually([&] { return session->Done(); }));
  EXPECT_TRUE(eventually([&] { return agent->Held().Connection().State == StateNotPaired; }));
}

TEST_F(Window, SwitchingToTheActiveAccountPullsAgainInANewSession) {
  serve();
  config::Account a = pair();
  make();
  start();
  ASSERT_TRUE(online());
  // Kept for the comparison below. While it is held its address cannot be used again, so a
  // different pointer really means a new session.
  std::shared_ptr<Session> first = agent->CurrentSession();
  // The number of pulls so far is also the zero-based index of the next one: after two pulls,
  // gets[2] is the first that follows them.
  size_t pulls = tarnel->Http().Count("GET", "config");
  EXPECT_FALSE(agent->Accounts().Switch(a.ID));
  EXPECT_TRUE(eventually([&] {
    std::shared_ptr<Session> s = agent->CurrentSession();
    return s && s != first && agent->Held().Remote();
  }));
  auto gets = tarnel->Http().RequestsTo("GET", "config");
  // Fatal on purpose, because the next line indexes the list at pulls.
  ASSERT_GT(gets.size(), pulls);
  // An ETag sent here could be answered with "not modified", leaving the new session without a
  // configuration after the old one was dropped.
  EXPECT_EQ(gets[pulls].Header("If-None-Match"), "") << "the held configuration was forgotten";

  Error unknown = agent->Accounts().Switch("nadie|0000");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Text(), "no such account");
}

// ---- sending and pausing ----

TEST_F(Window, ClearingTheLocalPauseLeavesTheTarnelsPauseInForce) {
  stub::Seed seed;
  // The configuration itself pauses the device, apart from the local pause the test sets and
  // clears.
  seed.Device["paused"] = true;
  serve(seed);
  pair();
  std::mutex mu;
  std::vector<std::string> calls;
  opts.NewUploader = [&](const UploaderParams&) {
    return std::make_unique<RecordingEngine>([&](const std::string& c) {
      // The engine is told things by the session's threads as well as by the test's own calls.
      std::lock_guard lock(mu);
      calls.push_back(c);
    });
  };
  std::atomic<int> kicks{0};
  opts.NewWatcher = [&](const WatcherParams& p) -> std::unique_ptr<FolderWatcher> {
    return std::make_unique<ShownWatcher>(p.Folder, WatcherState{"active", ""}, &kicks);
  };
  make();
  EXPECT_FALSE(agent->CurrentSession());  // no session yet: nothing to poll
  start();
  ASSERT_TRUE(online());
  ASSERT_TRUE(agent->Snapshot().PausedTarnel);
  // Gives the last pause or resume. Kicks are left out because they can come at other moments and
  // would hide the call under test.
  auto last = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> told;
    for (const auto& c : calls)
      if (c != "kick") told.push_back(c);
    return told.empty() ? std::string() : told.back();
  };
  agent->Features().Desk().SetPaused(true);
  EXPECT_EQ(last(), "pause");
  agent->Features().Desk().SetPaused(false);
  // State::SetPausedLocally returns the pause of the held configuration, which is true here, so
  // clearing the local one must not lead to a resume.
  EXPECT_EQ(last(), "pause");
  EXPECT_FALSE(agent->Snapshot().PausedLocal);
}

TEST_F(Window, SendFileNeedsASessionAndSendsAsManual) {
  serve();
  config::Account acct = pair();
  std::mutex told_mu;
  std::vector<std::string> told;  // the upload events' outcomes
  opts.OnEvent = [&](const std::string& kind, const std::any& payload) {
    // The pointer form of any_cast gives null for a payload of another type instead of throwing,
    // so other kinds of event are passed over.
    const auto* ev = std::any_cast<upload::Event>(&payload);
    if (kind != "upload" || !ev) return;
    std::lock_guard lock(told_mu);
    told.push_back(ev->Outcome + " " + ev->Item.Path);
  };
  make();
  const fs::path file = dir / "carta.pdf";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // it is sent.
  std::ofstream(file) << "%PDF-1.7\n%%EOF\n";
  // The agent is not started yet, so there is no session to lend and the send never begins.
  Result<api::IntakeResult> none = agent->WithSession(
      [&](Session& s) { return s.SendFile(Background(), file.string(), "ch-1", std::nullopt, false); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "not connected");
  // A send that never began leaves no trace in the history, and the list of outcomes at the end
  // shows no event for it either.
  EXPECT_TRUE(agent->Store()->Jobs(acct.ID, 200)->empty());

  start();
  ASSERT_TRUE(online());
  Result<api::IntakeResult> sent = agent->WithSession(
      [&](Session& s) { return s.SendFile(Background(), file.string(), "ch-1", std::nullopt, false); });
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_EQ(tarnel->Jobs().size(), 1u);
  // Session::SendFile passes "manual" as the source, which sets the job apart from those of a
  // watched folder.
  EXPECT_EQ(tarnel->Jobs()[0]["source"], "manual");
  std::vector<history::Job> jobs = *agent->Store()->Jobs(acct.ID, 200);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].UUID, sent->Job.UUID);
  // The file went out directly, so no row is left waiting in the queue.
  EXPECT_TRUE(agent->Store()->Pending(acct.ID)->empty());

  // A send that fails is kept in the history and told, as a queued one is:
  // the window may be closed by then.
  const std::string gone = (dir / "perdida.pdf").string();
  // This path was never created, so the send fails while the session is up. That is neither a
  // cancelled send nor a missing connection, the two failures SendFile keeps quiet about.
  Result<api::IntakeResult> failed = agent->WithSession(
      [&](Session& s) { return s.SendFile(Background(), gone, "ch-1", std::nullopt, false); });
  ASSERT_FALSE(failed);
  std::vector<history::Event> events =
      history::ActivityLog(*agent->Store(), Logger{}).Events(acct.ID, {"intake"}, "perdida", 10);
  ASSERT_EQ(events.size(), 1u);
  // SendFile keeps what follows the last slash as the title, while the event it emits carries the
  // whole path.
  EXPECT_EQ(events[0].Title, "perdida.pdf");
  EXPECT_EQ(events[0].State, "error");
  EXPECT_EQ(events[0].Error, failed.error().Text());
  std::lock_guard lock(told_mu);
  // One entry in all: the event for the lost file. Neither the attempt without a session nor the
  // successful send added an outcome.
  EXPECT_EQ(told, (std::vector<std::string>{"error " + gone}));
}

// ---- the person's installs, through the agent's holder ----

TEST_F(Window, AnOfficePrinterAskedForFromTheWindowIsInstalledThroughTheElevationHook) {
  serve();
  // One printer, unit 7, offered as installable and not yet installed here, so the order below can
  // be placed for it.
  stub::SetOfficePrinters(*tarnel, {{"id", 3}, {"name", "Sede"}},
                          {{{"unit", 7},
                            {"name", "Sótano"},
                            {"model", "M404"},
                            {"vendor", "HP"},
                            {"ip", "192.0.2.7"},
                            {"site", "Sede"},
                            {"installed_here", ""},
                            {"driver", nullptr},
                            {"installable", true},
                            {"reason", ""}}});
  config::Account acct = pair();
  std::atomic<int> elevations{0};
  // Refusing in place of the real prompt sends the install down its failure path without changing
  // the computer that runs the test.
  opts.Elevate = [&](const Context&, const std::vector<std::string>& args) {
    ++elevations;
    EXPECT_FALSE(args.empty());
    return print::ErrAdminDeclined;  // the person said no
  };
  make();
  // One deadline covers both the listing and the install, which has to wait for a later
  // configuration to arrive.
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  Lent<print::Installs>& installs = agent->Features().Installs();
  // The same request is made before and after start(), so the session is the only thing that
  // differs between the two answers.
  auto office_printers = [&](print::Installs& in) { return in.OfficePrinters(ctx); };
  Result<api::OfficePrinters> none = installs.With(office_printers);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "not connected");
  // With no session there is nothing to lend, so the holder is empty as well as answering with an
  // error.
  EXPECT_FALSE(installs.Get());

  start();
  ASSERT_TRUE(online());
  Result<api::OfficePrinters> office = installs.With(office_printers);
  ASSERT_TRUE(office) << office.error().Text();
  ASSERT_EQ(office->Printers.size(), 1u);

  // The order reaches this computer with a later configuration, which the
  // install waits for by pulling.
  auto [reply, err] =
      installs.With([&](print::Installs& in) { return in.InstallOffice(ctx, 7, {.Queue = "Sótano"}); });
  cancel();
  // The reply is present although an error came with it: the Tarnel had already taken the order
  // when the elevation was declined.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Via, "window");
  EXPECT_TRUE(Is(err, print::ErrAdminDeclined)) << err.Text();
  // A refusal is final for this attempt; asking again would raise the count to 2.
  EXPECT_EQ(elevations, 1);
  std::optional<nlohmann::json> order = stub::InstallOrder(*tarnel, reply->Install.UUID);
  ASSERT_TRUE(order);
  // The failure was also reported to the Tarnel, so the order does not stay open there.
  EXPECT_EQ((*order)["status"], "failed") << order->dump();

  std::vector<print::PendingInstallView> shown = agent->Snapshot().PendingInstalls;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Queue, "Sótano");
  EXPECT_EQ(shown[0].State, "failed");
  // The window is shown the same text the caller was given.
  EXPECT_EQ(shown[0].Error, err.Text());
  // An order that is not waiting is refused with a fixed text, compared here as a whole.
  EXPECT_EQ(
      installs.With([](print::Installs& in) { return in.RunPendingInstall(Background(), "no-such-order"); })
          .Text(),
      print::kNotPendingText);

  // The failure outlives the session it happened in.
  std::shared_ptr<Session> first = agent->CurrentSession();
  // Switching to the account already in use starts a new session, which is enough to put the old
  // one behind.
  ASSERT_FALSE(agent->Accounts().Switch(acct.ID));
  ASSERT_TRUE(eventually([&] {
    std::shared_ptr<Session> s = agent->CurrentSession();
    // The new session alone is not enough: the test also waits until the pending installs are
    // shown again before it reads them.
    return s && s != first && !agent->Snapshot().PendingInstalls.empty();
  }));
  shown = agent->Snapshot().PendingInstalls;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].State, "failed");
  EXPECT_EQ(shown[0].Error, err.Text());
}

}  // namespace
}  // namespace tarnel::agent
