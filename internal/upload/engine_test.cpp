// The engine against the in-process stand-in Tarnel, a real store in a
// temporary folder and real files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/history/sqlite.hpp"
#include "internal/history/store.hpp"
#include "internal/upload/upload.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stub::Response;

// Checks what becomes of a queued file: which requests go out, which state its row ends in, which
// event is reported and where the original lies afterwards. Tests queue rows with queue(), run the
// engine on its own thread and poll the store until the expected state appears. The engine writes
// a row before it reports the event, so events are awaited separately. Its clock is a number that
// tests move by hand, which makes retry times exact. What the fixture shares with that thread is
// locked, atomic, or changed while the engine is stopped.
constexpr const char* kChannel = "c0ffee00-0000-4000-8000-00000000c001";
constexpr const char* kFolder = "f01de700-0000-4000-8000-00000000f001";

// The same n and seed give the same bytes, so a test can rebuild what it wrote. Seed 'a' starts
// with a, h, o, v, c; without i / 13 the text would repeat after 26 bytes. A later seed such as
// 'k' runs past 'z', so the data is not plain text and files are opened as binary.
std::string content(size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 13) % 26);
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::tarnel::testing::MakeTempDir("tarnel-upload");
    fs::create_directories(dir_ / "in");
    // SetUp also runs between the cases of one test, so what the last case left behind must be
    // cleared here.
    events_.clear();
    disconnected_ = 0;
    folderKnown_ = true;
    stub::Seed seed;
    // The engine passes no piece size to SendChunked, so this value, not the engine's ChunkBytes,
    // decides how large files are cut.
    seed.ChunkBytes = 1000;
    seed.Config = {{"channels", {{{"uuid", kChannel}, {"slug", "facturas"}, {"name", "Facturas"}}}}};
    tarnel_ = std::make_unique<stub::Tarnel>(seed);
    client_ = api::New(tarnel_->URL(), {api::WithSession(tarnel_->TenantUUID(), tarnel_->Token())});
    // The client's own attempts follow one another without a pause; the waits under test are those
    // written to the row.
    client_.Backoff = [](int) { return Duration::zero(); };
    auto st = history::Store::Open((dir_ / "agent.db").string());
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
    folder_ = {.AccountID = "acct",
               .UUID = kFolder,
               .Name = "Entrada",
               .Path = (dir_ / "in").string(),
               .Channel = kChannel,
               .AfterSend = "move",
               .KeepDays = 30,
               .IsActive = true};
    // Whole seconds, because now_ counts seconds. After this the engine's clock stands still until
    // a test adds to it, so a due time such as now() + 5s can be compared for equality.
    now_ =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
    engine_ = std::make_unique<Uploader>(&client_, store_.get(), "acct", Logger());
    // The first worker is the one that polls, so with a single worker a row changed directly in
    // the store is found within 20 ms even without a kick. It also sends files one after another,
    // which keeps the order of jobs and events predictable.
    engine_->Workers = 1;
    engine_->IdleWait = 20ms;
    engine_->PausedWait = 20ms;
    engine_->Now = [this] { return SysTime(std::chrono::seconds(now_.load())); };
    engine_->Folders = [this](const std::string& uuid) {
      std::lock_guard lock(fmu_);
      // The folder is returned even when it counts as unknown; the engine goes by the second
      // value.
      return std::pair(folder_, uuid == folder_.UUID && folderKnown_);
    };
    engine_->OnEvent = [this](const Event& ev) {
      std::lock_guard lock(fmu_);
      events_.push_back(ev);
    };
    engine_->OnDisconnected = [this] { disconnected_++; };
  }
  void TearDown() override {
    // The thread must be joined before the engine it runs on is destroyed, and the engine goes
    // before the store and client because it holds plain pointers to them.
    stop();
    engine_.reset();
    if (store_) (void)store_->Close();
    tarnel_.reset();
    std::error_code ec;
    // The error code form keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  void start() {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    // The context is copied into the thread, which outlives this call. Call stop before starting
    // again: assigning to a std::thread that is still joinable ends the program.
    runner_ = std::thread([this, ctx = ctx] { engine_->Run(ctx); });
  }
  // Harmless before start or when called twice, which TearDown relies on. Once it returns, the
  // engine changes no more rows and reports no more events, so a test can read both without
  // waiting.
  void stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    cancel_ = nullptr;
  }

  // Writes a file into the folder and queues its row as the watcher would.
  history::Item queue(const std::string& name, const std::string& data) {
    fs::path p = dir_ / "in" / name;
    std::ofstream(p, std::ios::binary) << data;
    // The row must carry the file's own size and time: send compares both, the time in whole
    // milliseconds, and puts a row that differs back to seen instead of uploading it.
    SysTime mtime = std::chrono::floor<std::chrono::milliseconds>(fsutil::Lstat(p.string())->mtime);
    auto row = store_->Observe("acct", kFolder, p.string(), static_cast<int64_t>(data.size()), mtime);
    EXPECT_TRUE(row);
    std::string hash = crypto::Sha256Hex(data);
    // Queue returns an error value that is true on failure, so EXPECT_FALSE stands for success
    // here and in similar checks below.
    EXPECT_FALSE(store_->Queue(row->ID, hash, watch::ClientRef(hash, p.string())));
    engine_->Kick();
    // Read after the kick, so with a running engine the copy may already show a later state. Tests
    // take the ID, path and hash from it, not the state.
    return *store_->Get(row->ID);
  }

  // Waits until the row satisfies pred (or is gone, when pred takes none).
  template <typename Pred>
  bool waitRow(int64_t id, Pred pred, Duration limit = 10s) {
    // Real time, not now_: the limit has to run out even while the engine's clock stands still.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      Result<history::Item> r = store_->Get(id);
      // pred also receives a failed lookup, so it must test r before reading the row.
      if (pred(r)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool waitState(int64_t id, std::string_view state) {
    return waitRow(id, [&](const Result<history::Item>& r) { return r && r->State == state; });
  }
  bool waitGone(int64_t id) {
    return waitRow(id, [](const Result<history::Item>& r) { return !r; });
  }
  std::vector<Event> events() {
    // Returns a copy, because the engine's thread may append while the test looks at it.
    std::lock_guard lock(fmu_);
    return events_;
  }
  // An outcome is reported after its row is written: wait for the report too.
  std::vector<Event> eventsOnce(size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (events().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // After ten seconds this returns what there is, possibly fewer than n, and leaves the
    // judgement to the test.
    return events();
  }
  size_t countJobs(std::string_view status) {
    auto jobs = store_->Jobs("acct", 0);
    size_t n = 0;
    for (const auto& j : *jobs) n += j.Status == status;
    return n;
  }
  SysTime now() const { return SysTime(std::chrono::seconds(now_.load())); }
  // The month comes from the engine's clock, since the engine gives that same clock to Finalize.
  // Real time could name another month once a test has moved now_ on.
  fs::path sentDir() const { return dir_ / "in" / "Enviados" / timeutil::LocalYearMonthText(now()); }

  fs::path dir_;
  std::unique_ptr<stub::Tarnel> tarnel_;
  api::Client client_;
  std::unique_ptr<history::Store> store_;
  std::mutex fmu_;
  // The engine gets a copy at each send, so a change made between stop and start applies to the
  // next upload.
  watch::Folder folder_;
  bool folderKnown_ = true;
  std::vector<Event> events_;
  std::atomic<int> disconnected_{0};
  // Seconds since the epoch. Atomic because tests add to it while the worker reads it.
  std::atomic<int64_t> now_{0};
  std::unique_ptr<Uploader> engine_;
  // Empty while no run is on, which is how stop knows there is nothing to cancel.
  CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(EngineTest, SmallFilesGoWholeLargerOnesInPiecesAndTheOriginalsAreMoved) {
  // SetLimits ignores values that are not above zero, so ChunkBytes 0 leaves the default in place.
  // With a limit of 2000, the file of 2000 bytes goes whole and the one of 4500 is cut.
  engine_->SetLimits({.MaxUploadBytes = 2000, .ChunkBytes = 0});
  EXPECT_EQ(engine_->GetLimits().ChunkBytes, kDefaultChunkBytes);
  const std::string small = content(2000), large = content(4500, 'k');
  history::Item a = queue("a.pdf", small);
  history::Item b = queue("b.pdf", large);
  start();
  ASSERT_TRUE(waitState(a.ID, history::StateSent));
  ASSERT_TRUE(waitState(b.ID, history::StateSent));

  EXPECT_EQ(tarnel_->Http().Count("POST", "intake"), 1u);
  // 4500 bytes in pieces of 1000: four full ones and a last one of 500.
  EXPECT_EQ(tarnel_->Http().Count("PUT", "intake/chunks/{upload}/{number}"), 5u);
  auto jobs = tarnel_->Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& j : jobs) {
    EXPECT_EQ(j["source"], "folder");
    EXPECT_EQ(j["source_ref"], kFolder);
  }
  std::ifstream moved(sentDir() / "b.pdf", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), large);
  EXPECT_TRUE(fs::exists(sentDir() / "a.pdf"));
  EXPECT_FALSE(fs::exists(dir_ / "in" / "a.pdf"));

  auto mirrored = store_->Jobs("acct", 0);
  ASSERT_EQ(mirrored->size(), 2u);
  EXPECT_EQ((*mirrored)[0].ChannelName, "Facturas");
  EXPECT_EQ(store_->Get(b.ID)->JobUUID, jobs[1]["uuid"]);

  auto ev = eventsOnce(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Outcome, "sent");
  // The event carries the row as it was claimed: still sending, with the first attempt counted,
  // although the stored row already says sent.
  EXPECT_EQ(ev[0].Item.State, "sending");
  EXPECT_EQ(ev[0].Item.Attempts, 1);
  EXPECT_EQ(ev[0].NewPath, (sentDir() / ev[0].Item.Path.substr(ev[0].Item.Path.rfind('/') + 1)).string());
  json::Ordered j = ev[0].ToJson();
  EXPECT_EQ(j["Outcome"], "sent");
  EXPECT_TRUE(j["Item"].contains("Path"));
  EXPECT_TRUE(j["Job"].contains("uuid"));
}

TEST_F(EngineTest, AFileOfExactlyTheLimitGoesInOneRequest) {
  // The engine cuts a file only when its size is greater than the limit; 3000 is not greater than
  // 3000.
  engine_->SetLimits({.MaxUploadBytes = 3000, .ChunkBytes = 1000});
  history::Item a = queue("exact.bin", content(3000));
  start();
  ASSERT_TRUE(waitState(a.ID, history::StateSent));
  EXPECT_EQ(tarnel_->Http().Count("POST", "intake"), 1u);
  EXPECT_EQ(tarnel_->Http().Count("POST", "intake/chunks"), 0u);
}

TEST_F(EngineTest, FailuresAreHeldWaitedOrRetriedByTheTarnelsAnswer) {
  struct Case {
    int status;
    std::string state;
    Duration due;  // from the engine's clock; 0: no next time
    bool paused;
  };
  // 401 queues the row again without a next time and pauses the engine, since no other upload
  // would fare better. 403 waits a fixed ten minutes. 422 and 503 take the back-off for a first
  // attempt, 5 s; 422 would be held only after repeated rejections.
  const Case cases[] = {
      {401, "queued", 0s, true},
      {403, "error", 10min, false},
      {422, "error", 5s, false},
      {503, "error", 5s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The framework has already run SetUp once, so each case takes that down before building its
    // own; the last one is left to the framework.
    TearDown();
    SetUp();
    tarnel_->Http().Script("POST", "intake", {Response::Json(c.status, {{"message", "no"}})});
    history::Item a = queue("x-" + std::to_string(c.status) + ".pdf", content(100));
    start();
    ASSERT_TRUE(waitRow(a.ID, [&](const Result<history::Item>& r) { return r && r->State == c.state; }));
    // The engine reports the event last, after it has paused itself and called OnDisconnected, so
    // waiting for it keeps the checks below from running too early.
    ASSERT_TRUE(waitRow(a.ID, [&](const Result<history::Item>&) { return !events().empty(); }));
    stop();
    history::Item got = *store_->Get(a.ID);
    EXPECT_EQ(got.NextAt, c.due == 0s ? SysTime{} : now() + c.due);
    EXPECT_EQ(engine_->Paused(), c.paused);
    EXPECT_EQ(disconnected_.load(), c.paused ? 1 : 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Outcome, "error");
    EXPECT_FALSE(ev[0].Error.empty());
    // After a 401 the row keeps no error text, as it simply waits for the connection to be
    // restored; the event still carries the text.
    EXPECT_EQ(c.status == 401 ? "" : ev[0].Error, got.LastError);
    EXPECT_TRUE(fs::exists(a.Path));
  }
}

// The store refuses to write one state (as a full disk or a lock held by
// another process would) until the test lifts the refusal.
class RefusedState {
 public:
  // Opens a second connection to the same file and adds a trigger that aborts any update leaving a
  // row in the given state. The trigger lives in the database, not in this object, so Lift must
  // run before another RefusedState is made: both would use the same trigger name.
  RefusedState(const fs::path& db, std::string_view state) {
    auto d = history::Database::Open(db.string());
    EXPECT_TRUE(d) << d.error().Text();
    db_ = std::move(*d);
    EXPECT_FALSE(
        db_.Exec(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON queue WHEN NEW.state = '{}' "
                             "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                             state)));
  }
  void Lift() { EXPECT_FALSE(db_.Exec("DROP TRIGGER refuse")); }

 private:
  history::Database db_;
};

TEST_F(EngineTest, AStateTheStoreRefusesIsWrittenOnceItCanBeNotLost) {
  // Short pauses between save's attempts, so that the engine notices soon after the refusal is
  // lifted.
  engine_->StoreRetry = {.first = 10ms, .max = 20ms};
  {
    // The file went up and was moved: its row still gets the job.
    RefusedState refused(dir_ / "agent.db", history::StateSent);
    history::Item a = queue("a.pdf", content(100));
    start();
    auto moved = sentDir() / "a.pdf";
    // The original is moved before the row is written, so the moved file shows that the engine has
    // reached the write that is refused.
    ASSERT_TRUE(waitRow(a.ID, [&](const Result<history::Item>&) { return fs::exists(moved); }));
    std::this_thread::sleep_for(50ms);
    // With pauses of at most 20 ms, save has been refused more than once by now. It keeps the
    // worker and tries again, and the row stays sending meanwhile.
    EXPECT_EQ(store_->Get(a.ID)->State, history::StateSending);
    refused.Lift();
    ASSERT_TRUE(waitState(a.ID, history::StateSent));
    ASSERT_EQ(tarnel_->Jobs().size(), 1u);
    EXPECT_EQ(store_->Get(a.ID)->JobUUID, tarnel_->Jobs()[0]["uuid"]);
    stop();
    start();  // a restart finds it sent, not gone
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(store_->Get(a.ID)->State, history::StateSent);
    stop();
  }
  {
    // A failed upload whose wait cannot be written is not left sending.
    RefusedState refused(dir_ / "agent.db", history::StateError);
    tarnel_->Http().Script("POST", "intake", {Response::Json(503, {{"message", "busy"}})});
    history::Item b = queue("b.pdf", content(100, 'b'));
    start();
    // The count still includes the upload of a.pdf, so two means that the first request for b has
    // arrived.
    ASSERT_TRUE(waitRow(
        b.ID, [&](const Result<history::Item>&) { return tarnel_->Http().Count("POST", "intake") >= 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(store_->Get(b.ID)->State, history::StateSending);
    refused.Lift();
    ASSERT_TRUE(waitState(b.ID, history::StateError));
    // The wait is counted from the engine's clock, which has not moved, so the refused writes do
    // not push the due time back.
    EXPECT_EQ(store_->Get(b.ID)->NextAt, now() + 5s);
  }
}

TEST_F(EngineTest, ALongRetryAfterReschedulesTheRowAndFreesTheWorker) {
  // One worker: were the wait spent inside it, nothing else would go out.
  tarnel_->Http().Script("POST", "intake",
                         {Response::Json(429, {{"message", "slow down"}}).With("Retry-After", "120")});
  history::Item a = queue("a.pdf", content(100, 'a'));
  auto started = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(waitState(a.ID, history::StateError));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // not the 120 s asked for
  // The later of the two waits wins: 120 s from the answer against a back-off of 5 s for the first
  // attempt.
  EXPECT_EQ(store_->Get(a.ID)->NextAt, now() + 120s);
  EXPECT_EQ(tarnel_->Http().Count("POST", "intake"), 1u);  // not tried again in place

  tarnel_->Http().Unhandle("POST", "intake");
  history::Item b = queue("b.pdf", content(100, 'b'));
  ASSERT_TRUE(waitState(b.ID, history::StateSent));
  EXPECT_EQ(store_->Get(a.ID)->State, history::StateError);

  // A short one is still waited out inside the request.
  tarnel_->Http().Script("POST", "intake",
                         {Response::Json(503, {{"message", "busy"}}).With("Retry-After", "1"),
                          Response::Json(201, {{"job", tarnel_->Jobs()[0]}, {"duplicate_request", false}})});
  // The one-second wait is spent inside the client, so the second scripted answer is reached
  // within the same upload. Its body borrows b's job, since the 429 for a created none.
  history::Item c = queue("c.pdf", content(100, 'c'));
  ASSERT_TRUE(waitState(c.ID, history::StateSent));
}

TEST_F(EngineTest, ARowThatKeepsFailingIsDueAgainAfterADoublingBackOff) {
  tarnel_->Http().Script("POST", "intake", {Response::Json(503, {{"message", "busy"}})});
  history::Item a = queue("busy.pdf", content(100));
  start();
  const Duration want[] = {5s, 10s, 20s, 40s};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitRow(a.ID, [&](const Result<history::Item>& r) {
      return r && r->State == "error" && r->Attempts == i + 1;
    }));
    // The wait doubles with the attempts counted on the row: 5 s after the first, 40 s after the
    // fourth.
    EXPECT_EQ(store_->Get(a.ID)->NextAt, now() + want[i]);
    // Not due a moment before its time, due at it.
    now_ += std::chrono::duration_cast<std::chrono::seconds>(want[i]).count() - 1;
    engine_->Kick();
    // Long enough for several polls of 20 ms, so an early claim would show as a raised attempt
    // count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(store_->Get(a.ID)->Attempts, i + 1);
    now_ += 1;
    engine_->Kick();
  }
  ASSERT_TRUE(waitRow(
      a.ID, [](const Result<history::Item>& r) { return r && r->State == "error" && r->Attempts == 5; }));
  // Five claims of the row with four requests in each make 20.
  EXPECT_EQ(tarnel_->Http().Count("POST", "intake"), 5u * 4u);  // the client's own four attempts each
  // 5 s doubled five times is 160 s. The next doubling would give 320 s and is cut to 300 s, and a
  // high count such as 40 stays there.
  EXPECT_EQ(backoff(6), 160s);
  EXPECT_EQ(backoff(7), 300s);
  EXPECT_EQ(backoff(40), 300s);
}

TEST_F(EngineTest, ARequestRejectedFiveTimesIsHeldUntilTheFileChanges) {
  tarnel_->Http().Script("POST", "intake", {Response::Json(422, {{"message", "The file is not a PDF."}})});
  history::Item a = queue("bad.pdf", content(100));
  start();
  for (int i = 1; i < kMaxRejections; ++i) {
    ASSERT_TRUE(waitRow(
        a.ID, [&](const Result<history::Item>& r) { return r && r->State == "error" && r->Attempts == i; }));
    // More than the longest back-off of 300 s, so the row is due again whatever its attempt count.
    now_ += 400;
    engine_->Kick();
  }
  // The loop sees the attempts below kMaxRejections end in error; its last kick sets off the one
  // that reaches the limit and is held.
  ASSERT_TRUE(waitState(a.ID, history::StateRejected));
  history::Item held = *store_->Get(a.ID);
  EXPECT_EQ(held.Attempts, kMaxRejections);
  EXPECT_NE(held.LastError.find("The file is not a PDF."), std::string::npos);
  now_ += 3600;
  engine_->Kick();
  std::this_thread::sleep_for(100ms);
  // The client does not repeat a 422 by itself, so there is one request for each attempt, and the
  // hour that passed added none.
  EXPECT_EQ(tarnel_->Http().Count("POST", "intake"), static_cast<size_t>(kMaxRejections));
  // The watcher's next look at a changed file starts the row anew.
  std::ofstream(a.Path, std::ios::app) << "more";
  // 104 is the 100 bytes queued plus the four of "more". The different size is what tells the
  // store that this is a changed file.
  auto again = store_->Observe("acct", kFolder, a.Path, 104, SysTime(std::chrono::seconds(now_.load())));
  EXPECT_EQ(again->State, "seen");
  EXPECT_EQ(again->Attempts, 0);
}

TEST_F(EngineTest, FilesChangedOrGoneSinceHashingAreNotSent) {
  history::Item grown = queue("grown.pdf", content(100));
  history::Item touched = queue("touched.pdf", content(100));
  history::Item gone = queue("gone.pdf", content(100));
  std::ofstream(grown.Path, std::ios::app) << "x";
  // Three seconds is well above the milliseconds the engine compares, so the time alone gives this
  // file away.
  fs::last_write_time(touched.Path, fs::last_write_time(touched.Path) + 3s);  // same size, rewritten
  fs::remove(gone.Path);
  start();
  ASSERT_TRUE(waitGone(gone.ID));
  ASSERT_TRUE(waitState(grown.ID, history::StateSeen));
  ASSERT_TRUE(waitState(touched.ID, history::StateSeen));
  stop();
  EXPECT_EQ(tarnel_->Http().Count("POST", "intake"), 0u);
  // Changed files go back to seen without an event, as the watcher will queue them again; just the
  // missing one is reported.
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Outcome, "gone");
  EXPECT_EQ(ev[0].Item.ID, gone.ID);
}

TEST_F(EngineTest, AFileGrownWhileItIsSentIsNotFinalisedAndGoesAgainWhole) {
  // The stand-in Tarnel appends to the file as the request arrives, as a
  // scanner still writing would.
  fs::path path = dir_ / "in" / "scan.pdf";
  std::atomic<int> grown{0};
  stub::Server::Options opt;
  opt.OnRequest = [&](const stub::Request& r) {
    // Grows the file on the first request only, so that the second upload finds it settled and can
    // finish.
    if (r.Method == "POST" && r.Route == "intake" && grown++ == 0) {
      std::ofstream(path, std::ios::binary | std::ios::app) << content(300, 'q');
    }
  };
  stub::Seed seed;
  seed.Config = {{"channels", {{{"uuid", kChannel}, {"slug", "facturas"}, {"name", "Facturas"}}}}};
  tarnel_ = std::make_unique<stub::Tarnel>(seed, opt);
  client_ = api::New(tarnel_->URL(), {api::WithSession(tarnel_->TenantUUID(), tarnel_->Token())});
  client_.Backoff = [](int) { return Duration::zero(); };

  history::Item row = queue("scan.pdf", content(200));
  start();
  ASSERT_TRUE(waitState(row.ID, history::StateSeen));
  EXPECT_TRUE(fs::exists(path));
  // The engine looks at the file again after the upload and finds 500 bytes instead of 200. It
  // must not move it, or the rest of the scan would never be sent.
  EXPECT_FALSE(fs::exists(sentDir() / "scan.pdf"));
  ASSERT_EQ(eventsOnce(1).size(), 1u);
  EXPECT_EQ(events()[0].Outcome, "error");

  // The watcher settles and queues the whole file again.
  const std::string whole = content(200) + content(300, 'q');
  SysTime mtime = std::chrono::floor<std::chrono::milliseconds>(fsutil::Lstat(path.string())->mtime);
  auto again = store_->Observe("acct", kFolder, path.string(), static_cast<int64_t>(whole.size()), mtime);
  ASSERT_TRUE(again);
  std::string hash = crypto::Sha256Hex(whole);
  ASSERT_FALSE(store_->Queue(again->ID, hash, watch::ClientRef(hash, path.string())));
  engine_->Kick();
  ASSERT_TRUE(waitState(again->ID, history::StateSent));
  stop();

  auto intakes = tarnel_->Http().RequestsTo("POST", "intake");
  ASSERT_EQ(intakes.size(), 2u);
  const stub::Part* file = nullptr;
  for (const stub::Part& p : intakes[1].Parts) {
    // The request also has plain form fields; the part with a file name is the document.
    if (!p.FileName.empty()) file = &p;
  }
  ASSERT_NE(file, nullptr);
  // The hash is of what arrived, so it proves that the second request held all 500 bytes.
  EXPECT_EQ(file->SHA256, hash);
  std::ifstream moved(sentDir() / "scan.pdf", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), whole);
}

TEST_F(EngineTest, FoldersWithoutChannelOrInactiveHoldTheirRowsFiveMinutes) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    TearDown();
    SetUp();
    // Unknown, without a channel and inactive are three ways into the same branch, which runs
    // before the file is looked at.
    if (variant == 0) folderKnown_ = false;
    if (variant == 1) folder_.Channel.clear();
    if (variant == 2) folder_.IsActive = false;
    history::Item a = queue("held.pdf", content(100));
    start();
    ASSERT_TRUE(waitState(a.ID, history::StateError));
    stop();
    history::Item got = *store_->Get(a.ID);
    EXPECT_EQ(got.LastError, kNoChannel);
    // A fixed wait, not the back-off: the cause lies in the folder's settings, not in the upload.
    EXPECT_EQ(got.NextAt, now() + 5min);
    // A held row is a wait rather than an outcome, so send returns without reporting it.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(tarnel_->Http().Count("POST", "intake"), 0u);
  }
}

// A folder replaced after its file was queued (by a link, by another folder)
// is neither sent from nor finalised into; back in its place, it goes.
TEST_F(EngineTest, AReplacedFolderIsNotSentFrom) {
  auto id = watch::FolderIdentity(folder_.Path);
  ASSERT_TRUE(id) << id.error().Text();
  // The fixture leaves Identity empty, and the engine skips the check for an empty one, so it has
  // to be set here.
  folder_.Identity = *id;
  history::Item a = queue("carta.pdf", content(100));
  fs::rename(dir_ / "in", dir_ / "antes");
  fs::create_directories(dir_ / "ajena");
  std::ofstream(dir_ / "ajena" / "carta.pdf", std::ios::binary) << content(100);
  // The link gives the old path a file of the same name and content. The directory's identity is
  // checked before the file itself, so the row fails for that reason.
  fs::create_directory_symlink(dir_ / "ajena", dir_ / "in");
  start();
  ASSERT_TRUE(waitState(a.ID, history::StateError));
  stop();
  EXPECT_EQ(store_->Get(a.ID)->LastError, kReplacedFolder);
  EXPECT_EQ(tarnel_->Http().Count("POST", "intake"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "ajena" / "Enviados"));

  fs::remove(dir_ / "in");
  fs::rename(dir_ / "antes", dir_ / "in");
  // Queued by hand, so the test need not move the clock past the back-off. The directory put back
  // is the original one and matches the stored identity again.
  ASSERT_FALSE(store_->SetState(a.ID, history::StateQueued, "", SysTime{}));
  start();
  ASSERT_TRUE(waitState(a.ID, history::StateSent));
  EXPECT_TRUE(fs::exists(sentDir() / "carta.pdf"));
}

TEST_F(EngineTest, ARepeatIsNotedAsDuplicateAndARejectedJobSetsTheOriginalAside) {
  // 1500 bytes is above this limit, so the document takes the chunked way, where a repeat can be
  // answered at the start.
  engine_->SetLimits({.MaxUploadBytes = 500, .ChunkBytes = 0});
  const std::string data = content(1500);
  history::Item first = queue("doc.pdf", data);
  start();
  ASSERT_TRUE(waitState(first.ID, history::StateSent));
  // The same content under the same path again: the chunked start answers
  // with the job made the first time.
  std::this_thread::sleep_for(20ms);
  history::Item again = queue("doc.pdf", data);
  ASSERT_TRUE(waitRow(
      again.ID, [&](const Result<history::Item>& r) { return r && r->State == "sent" && r->Attempts == 1; }));
  EXPECT_EQ(tarnel_->Jobs().size(), 1u);
  EXPECT_EQ(tarnel_->Http().Count("POST", "intake/chunks"), 2u);
  // Both pieces, 1000 and 500 bytes, belong to the first upload. The second start was answered
  // with the existing job, so no piece followed it.
  EXPECT_EQ(tarnel_->Http().Count("PUT", "intake/chunks/{upload}/{number}"), 2u);
  auto notes = store_->Jobs("acct", 0);
  const history::Job* dup = nullptr;
  for (const auto& j : *notes)
    if (j.Status == "duplicate") dup = &j;
  ASSERT_NE(dup, nullptr);
  EXPECT_TRUE(dup->UUID.starts_with("dup-" + first.SHA256.substr(0, 16) + "-"));
  // Four for "dup-", sixteen of the hash, one dash and a tail of fourteen.
  EXPECT_EQ(dup->UUID.size(), 4 + 16 + 1 + 14);
  EXPECT_EQ(dup->Result.at("original_job"), tarnel_->Jobs()[0]["uuid"]);
  EXPECT_NE(dup->Message.find("Este equipo ya envió este mismo archivo el "), std::string::npos);
  EXPECT_NE(dup->Message.find("(estado: received); no se ha creado otro."), std::string::npos);
  // The repeat is finalised like any sent file; doc.pdf is already taken in that folder, so it
  // gets a number.
  EXPECT_TRUE(fs::exists(sentDir() / "doc (2).pdf"));

  // A real job serves as the pattern, so the scripted answer has the fields the client reads; just
  // its uuid and status are changed.
  nlohmann::json job = tarnel_->Jobs()[0];
  job["uuid"] = "rej-1";
  job["status"] = "rejected";
  tarnel_->Http().Script("POST", "intake",
                         {Response::Json(201, {{"job", job}, {"duplicate_request", false}})});
  history::Item bad = queue("small.pdf", content(50));
  // Here the request succeeded and the job itself is rejected. The engine treats that as final at
  // once and moves the original aside, unlike a 422, which is tried again.
  ASSERT_TRUE(waitState(bad.ID, history::StateRejected));
  EXPECT_TRUE(fs::exists(dir_ / "in" / "No enviados" / "small.pdf"));
  // Third in order, after the two uploads of doc.pdf.
  EXPECT_EQ(eventsOnce(3).back().Outcome, "rejected");
}

TEST_F(EngineTest, DeletedOriginalsForgetTheRowAndUnfinalisableOnesLeaveAWarning) {
  folder_.AfterSend = "delete";
  history::Item a = queue("del.pdf", content(100));
  start();
  // A deleted original leaves no new path, and the engine forgets a row whose file is nowhere.
  ASSERT_TRUE(waitGone(a.ID));
  EXPECT_FALSE(fs::exists(a.Path));
  ASSERT_EQ(eventsOnce(1).size(), 1u);
  EXPECT_EQ(events()[0].NewPath, "");
  stop();

  folder_.AfterSend = "move";
  // Moving fails by renaming and by copying, so the original has to stay. Set while the engine is
  // stopped, as its worker reads Files.
  engine_->Files.Rename = [](const std::string&, const std::string&) { return NewError("locked"); };
  engine_->Files.Copy = [](const std::string&, const std::string&) { return NewError("locked"); };
  engine_->Files.RetryStep = 0ms;
  history::Item b = queue("held.pdf", content(120));
  start();
  // The engine writes sent first and adds the text in a second step, so waiting for the state
  // alone could catch the row in between.
  ASSERT_TRUE(waitRow(
      b.ID, [](const Result<history::Item>& r) { return r && r->State == "sent" && !r->LastError.empty(); }));
  EXPECT_TRUE(fs::exists(b.Path));
  auto ev = eventsOnce(2).back();
  // NewPath is the old path here: the file went up but never left its place.
  EXPECT_EQ(ev.NewPath, b.Path);
  EXPECT_EQ(ev.Error, store_->Get(b.ID)->LastError);
  auto jobs = store_->Jobs("acct", 0);
  const history::Job* warn = nullptr;
  for (const auto& j : *jobs)
    if (j.Status == "warning") warn = &j;
  ASSERT_NE(warn, nullptr);
  EXPECT_TRUE(warn->UUID.starts_with("warn-"));
  EXPECT_EQ(warn->Message, "El Tarnel lo recibió, pero el original sigue en la carpeta: " + ev.Error);
  EXPECT_EQ(warn->SourceRef, kFolder);
  EXPECT_EQ(warn->Result.at("job"), ev.Job->UUID);
}

TEST_F(EngineTest, APausedEngineClaimsNothingAndRowsLeftSendingResume) {
  // Paused before the row exists, so neither the kick from queue nor the start can send it.
  engine_->SetPaused(true);
  history::Item a = queue("p.pdf", content(100));
  ASSERT_TRUE(store_->Claim("acct", now()));  // as a killed run left it
  start();
  std::this_thread::sleep_for(150ms);
  // Run puts rows left sending back in the queue before its workers start, so this happens even
  // while paused.
  EXPECT_EQ(store_->Get(a.ID)->State, "queued");
  engine_->SetPaused(false);
  ASSERT_TRUE(waitState(a.ID, history::StateSent));
}

TEST_F(EngineTest, SendFileAsNamesTheFileAndReferencesItBySource) {
  fs::path p = dir_ / "spool.bin";
  const std::string data = content(300);
  std::ofstream(p, std::ios::binary) << data;
  Context ctx = Background();
  // Runs in the test's own thread, without start: a direct send needs neither a queue row nor a
  // worker.
  auto res = engine_->SendFileAs(ctx, p.string(), "", kChannel, "printer", "q-1", std::nullopt, false);
  ASSERT_TRUE(res) << res.error().Text();
  auto posted = tarnel_->Http().RequestsTo("POST", "intake");
  ASSERT_EQ(posted.size(), 1u);
  // An empty shown name falls back to the last part of the path.
  EXPECT_EQ(posted[0].FormPart("file")->FileName, "spool.bin");
  // The reference is the source, a colon and the first 16 characters of the hash, so it does not
  // depend on where the file lies.
  EXPECT_EQ(posted[0].FormPart("client_ref")->Data, "printer:" + crypto::Sha256Hex(data).substr(0, 16));
  EXPECT_EQ(posted[0].FormPart("source_ref")->Data, "q-1");
  // The job is copied into the history although no row was queued for it.
  EXPECT_EQ((*store_->Jobs("acct", 0))[0].UUID, res->Job.UUID);
  // A direct send leaves the original alone; moving or deleting belongs to watched folders.
  EXPECT_TRUE(fs::exists(p));

  auto named = engine_->SendFile(ctx, p.string(), kChannel, "manual", std::nullopt, true);
  ASSERT_TRUE(named);
  // A missing file fails when it is looked up, before anything is hashed or requested.
  EXPECT_FALSE(engine_->SendFile(ctx, (dir_ / "none").string(), kChannel, "manual", std::nullopt, false));
}

TEST(MirrorTest, TakesTheJobsFieldsAndStepsAsHistoryKeepsThem) {
  api::Job job{.UUID = "j-1",
               .Status = "done",
               .FileName = "a.pdf",
               .Bytes = 10,
               .SHA256 = "ab",
               .Source = "folder",
               .ClientRef = "folder:x",
               .Channel = api::JobChannel{.UUID = "c-1", .Name = "Facturas"},
               .Result = {{"pages", 2}},
               .Steps = {{.Step = "ocr", .Outcome = "ok", .At = "2026-01-02T03:04:05Z"}},
               .ReceivedAt = SysTime(std::chrono::seconds(1700000000))};
  history::Job h = Mirror("acct", job);
  EXPECT_EQ(h.AccountID, "acct");
  EXPECT_EQ(h.ChannelName, "Facturas");
  // The job above sets no source reference and its step no detail; both arrive as empty texts
  // instead of being left out.
  EXPECT_EQ(h.SourceRef, "");
  EXPECT_EQ(h.Result.at("pages"), 2);
  ASSERT_EQ(h.Steps.size(), 1u);
  EXPECT_EQ(h.Steps[0].at("detail"), "");
  EXPECT_EQ(h.Steps[0].at("step"), "ocr");
  EXPECT_EQ(h.ReceivedAt, SysTime(std::chrono::seconds(1700000000)));
  // A job that has not finished gets the zero time, which readers must test for.
  EXPECT_TRUE(timeutil::IsZero(h.FinishedAt));
}

}  // namespace
}  // namespace tarnel::upload
