#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/proc.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/history/sqlite.hpp"
#include "internal/history/store.hpp"
#include "internal/watch/testdir_test.hpp"
#include "internal/watch/watch.hpp"

namespace tarnel::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::writeFile;

bool waitFor(const std::function<bool()>& pred, Duration timeout = 30s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(in());
    auto s = history::Store::Open(tmp.Utf8("db/agent.db"));
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    folder = {.AccountID = "acc",
              .UUID = "wf-1",
              .Name = "Escaner",
              .Path = in().string(),
              .Channel = "ch-1",
              .KeepDays = 30,
              .SettleSeconds = 0,
              .IsActive = true};
  }
  void TearDown() override { stop(); }

  fs::path in() const { return tmp.path / "in"; }
  std::string at(const std::string& rel) const { return (in() / rel).string(); }

  Watcher& make() {
    watcher = std::make_unique<Watcher>(store.get(), Logger({sink}, Level::Debug), folder);
    watcher->OnQueued = [this] { ++queued; };
    return *watcher;
  }
  void run() {
    auto [c, cancel] = WithCancel(Background());
    cancel_ = cancel;
    runner = std::thread([this, c = c] { watcher->Run(c); });
  }
  void stop() {
    if (cancel_) cancel_();
    if (runner.joinable()) runner.join();
  }

  std::vector<history::Item> rows() {
    auto r = store->InFolder(folder.UUID);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<history::Item>{};
  }
  std::optional<history::Item> row(const std::string& path) {
    for (auto& r : rows()) {
      if (r.Path == path) return r;
    }
    return std::nullopt;
  }
  std::string stateOf(const std::string& path) {
    auto r = row(path);
    return r ? r->State : "";
  }
  bool allQueued(size_t n) {
    auto rs = rows();
    return rs.size() == n &&
           std::all_of(rs.begin(), rs.end(), [](const auto& r) { return r.State == history::StateQueued; });
  }
  std::string dump() {
    std::string out;
    for (auto& r : rows()) out += r.String() + "\n";
    return out + sink->Text();
  }
  std::set<std::string> paths() {
    std::set<std::string> out;
    for (auto& r : rows()) out.insert(r.Path);
    return out;
  }

  testing::TempDir tmp;
  std::unique_ptr<history::Store> store;
  Folder folder;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::unique_ptr<Watcher> watcher;
  std::atomic<int> queued{0};
  std::thread runner;
  CancelFunc cancel_;
};

TEST_F(WatcherTest, AFileWrittenInTwoGoesIsQueuedOnceAfterItSettles) {
  folder.SettleSeconds = 1;
  make().Poll = 150ms;
  run();
  writeFile(in() / "escaneo.pdf", std::string(3000, 'a'));
  ASSERT_TRUE(waitFor([&] { return stateOf(at("escaneo.pdf")) == history::StateSettling; }));
  std::this_thread::sleep_for(500ms);
  writeFile(in() / "escaneo.pdf", std::string(2000, 'b'), true);
  auto last_write = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return queued.load() > 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - last_write, 900ms);

  auto r = row(at("escaneo.pdf"));
  ASSERT_TRUE(r);
  std::string hash = crypto::Sha256Hex(std::string(3000, 'a') + std::string(2000, 'b'));
  EXPECT_EQ(r->State, history::StateQueued);
  EXPECT_EQ(r->Size, 5000);
  EXPECT_EQ(r->SHA256, hash);
  EXPECT_EQ(r->ClientRef, ClientRef(hash, at("escaneo.pdf")));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(queued.load(), 1);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_NE(sink->Text().find("msg=queued"), std::string::npos) << sink->Text();
}

TEST_F(WatcherTest, AFileHeldOpenForWritingWaitsUntilItIsClosed) {
  make().Poll = 100ms;
  writeFile(in() / "largo.pdf", "escaneando...");
  std::string ready = tmp.Utf8("ready");
  std::thread child([&] {
    auto out = proc::Run(
        Background(), {.program = "sh",
                       .args = {"-c", R"(exec 3>>"$1"; : > "$2"; sleep 1.5)", "sh", at("largo.pdf"), ready}});
    EXPECT_TRUE(out && out->Success()) << (out ? out->output : out.error().Text());
  });
  ASSERT_TRUE(waitFor([&] { return fs::exists(ready); }));
  run();
  ASSERT_TRUE(waitFor([&] { return stateOf(at("largo.pdf")) == history::StateSettling; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(stateOf(at("largo.pdf")), history::StateSettling);
  EXPECT_EQ(queued.load(), 0);
  child.join();
  ASSERT_TRUE(waitFor([&] { return queued.load() == 1; }));
  EXPECT_EQ(row(at("largo.pdf"))->SHA256, crypto::Sha256Hex("escaneando..."));
}

TEST_F(WatcherTest, IgnoredNamesLinksAndFoldersAreNeverQueued) {
  folder.Recursive = true;
  for (const char* name : {"~$informe.docx", ".oculto", "copia~", "Thumbs.db", "escaneo.PDF.crdownload",
                           "a.Part", "escaneo.pdf", "Enviados/x.pdf", "No enviados/y.pdf", ".git/z.pdf",
                           "@EADIR/w.pdf", "enviados/v.pdf", "sub/hondo/u.pdf"}) {
    writeFile(in() / name, "datos");
  }
  writeFile(in() / "vacio.pdf", "");
  ASSERT_EQ(symlink(at("escaneo.pdf").c_str(), at("enlace.pdf").c_str()), 0);
  testing::TempDir outside;
  writeFile(outside.path / "fuera.pdf", "fuera");
  ASSERT_EQ(symlink(outside.Utf8().c_str(), at("carpeta-enlazada").c_str()), 0);
  ASSERT_EQ(mkfifo(at("tubo.pdf").c_str(), 0644), 0);

  make().PollOnce(Background());
  ASSERT_TRUE(waitFor([&] { return allQueued(3); })) << dump();
  EXPECT_EQ(paths(), (std::set<std::string>{at("escaneo.pdf"), at("enviados/v.pdf"), at("sub/hondo/u.pdf")}));

  // An empty file is not recorded until it has content, and says so once.
  watcher->PollOnce(Background());
  auto emptyLines = [&] {
    std::string text = sink->Text();
    size_t n = 0;
    for (size_t at = text.find("empty file skipped"); at != std::string::npos;
         at = text.find("empty file skipped", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(emptyLines(), 1u) << sink->Text();
  EXPECT_NE(sink->Text().find("path=" + at("vacio.pdf")), std::string::npos) << sink->Text();
  writeFile(in() / "vacio.pdf", "ya no");
  watcher->PollOnce(Background());
  ASSERT_TRUE(waitFor([&] { return allQueued(4); }));

  // Without recursion only the folder's own files count (a second account,
  // since one account keeps one row a path).
  folder.AccountID = "acc-2";
  folder.UUID = "wf-2";
  folder.Recursive = false;
  make().PollOnce(Background());
  ASSERT_TRUE(waitFor([&] { return allQueued(2); })) << dump();
  EXPECT_EQ(paths(), (std::set<std::string>{at("escaneo.pdf"), at("vacio.pdf")}));
}

TEST_F(WatcherTest, ChangeNotificationsDriveThePassesAndABurstCostsOneMore) {
  folder.Recursive = true;
  writeFile(in() / "sub" / "previo.pdf", "previo");
  make().Poll = std::chrono::hours(1);  // only change notifications bring a pass
  // Long enough for the whole burst to arrive within the wait, however busy the machine.
  watcher->KickDelay = 1s;
  run();
  ASSERT_TRUE(waitFor([&] { return allQueued(1); }));
  ASSERT_TRUE(waitFor([&] { return watcher->passes() >= 1; }));
  std::this_thread::sleep_for(400ms);  // the events of hashing and queueing are over
  const uint64_t before = watcher->passes();

  for (int i = 0; i < 100; ++i)
    writeFile(in() / ("lote-" + std::to_string(i) + ".pdf"), "hoja " + std::to_string(i));
  ASSERT_TRUE(waitFor([&] { return allQueued(101); })) << dump();
  std::this_thread::sleep_for(800ms);
  const uint64_t extra = watcher->passes() - before;
  EXPECT_GE(extra, 1u);
  EXPECT_LE(extra, 2u);
  EXPECT_EQ(queued.load(), 101);

  // A subfolder that existed at the start, and one made since, are watched too.
  writeFile(in() / "sub" / "nuevo.pdf", "nuevo");
  ASSERT_TRUE(waitFor([&] { return allQueued(102); }));
  uint64_t mark = watcher->passes();
  fs::create_directories(in() / "recien");
  ASSERT_TRUE(waitFor([&] { return watcher->passes() > mark; }));
  writeFile(in() / "recien" / "a.pdf", "a");
  ASSERT_TRUE(waitFor([&] { return allQueued(103); }));
  // The row turns queued just before the callback runs.
  EXPECT_TRUE(waitFor([&] { return queued.load() == 103; })) << queued.load();
}

TEST_F(WatcherTest, APassThatReadTheRowsBeforeAHashEndedDoesNotQueueTheFileAgain) {
  writeFile(in() / "grande.pdf", std::string(64 << 20, 'g'));
  Watcher& w = make();
  // The second pass reads the rows while the first pass's hash still runs,
  // and goes on to promote only once that hash has queued the file.
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> armed{false};
  w.Now = [&] {
    if (armed && std::this_thread::get_id() == main_thread) {
      EXPECT_TRUE(waitFor([&] { return queued.load() >= 1; }));
      std::this_thread::sleep_for(100ms);
    }
    return ::tarnel::Now();
  };
  w.PollOnce(Background());
  armed = true;
  w.PollOnce(Background());
  armed = false;
  ASSERT_TRUE(waitFor([&] { return allQueued(1); })) << dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(queued.load(), 1);
}

// A file that the store refuses in the middle of a batch (its recording or
// its queueing; the statement alone failing, or the whole transaction with
// it) holds back none of the others, is not told queued, and is queued once
// when the store takes it again.
TEST_F(WatcherTest, AFileRefusedInsideABatchIsNeitherLostNorQueuedTwice) {
  auto other = history::Database::Open(tmp.Utf8("db/agent.db"));
  ASSERT_TRUE(other) << other.error().Text();
  struct Case {
    const char* when;  // the trigger's event and condition
    const char* how;   // RAISE's kind
    const char* told;  // the log line of the refused file
  };
  const Case cases[] = {
      {"INSERT ON queue WHEN NEW.path LIKE '%/b-%'", "ABORT", "observe failed"},
      {"INSERT ON queue WHEN NEW.path LIKE '%/b-%'", "ROLLBACK", "observe failed"},
      {"UPDATE ON queue WHEN NEW.state = 'queued' AND NEW.path LIKE '%/b-%'", "ABORT", "queue failed"},
      {"UPDATE ON queue WHEN NEW.state = 'queued' AND NEW.path LIKE '%/b-%'", "ROLLBACK", "queue failed"},
  };
  Watcher& w = make();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.told) + " " + c.how);
    const std::string tag = std::to_string(n++);
    ASSERT_FALSE(other->Exec(std::string("CREATE TRIGGER refuse BEFORE ") + c.when + " BEGIN SELECT RAISE(" +
                             c.how + ", 'refused by the test'); END"));
    const int before = queued.load();
    for (const char* name : {"a-", "b-", "c-"}) writeFile(in() / (name + tag + ".pdf"), "contenido " + tag);
    const std::string a = at("a-" + tag + ".pdf"), b = at("b-" + tag + ".pdf"), c2 = at("c-" + tag + ".pdf");
    w.PollOnce(Background());
    ASSERT_TRUE(waitFor([&] {
      const std::string text = sink->Text();
      return stateOf(a) == history::StateQueued && stateOf(c2) == history::StateQueued &&
             text.find(c.told) != std::string::npos && text.find(b) != std::string::npos;
    })) << dump();
    EXPECT_NE(stateOf(b), history::StateQueued) << dump();
    // The row turns queued just before its callback runs.
    EXPECT_TRUE(waitFor([&] { return queued.load() - before >= 2; })) << dump();
    EXPECT_EQ(queued.load() - before, 2);

    ASSERT_FALSE(other->Exec("DROP TRIGGER refuse"));
    w.PollOnce(Background());
    ASSERT_TRUE(waitFor([&] { return stateOf(b) == history::StateQueued; })) << dump();
    EXPECT_TRUE(waitFor([&] { return queued.load() - before >= 3; })) << dump();
    // Another pass queues none of them again.
    w.PollOnce(Background());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(queued.load() - before, 3) << dump();
    EXPECT_EQ(rows().size(), static_cast<size_t>(3 * n)) << dump();
  }
  EXPECT_TRUE(allQueued(3 * n)) << dump();
}

TEST_F(WatcherTest, FilesThatGoLoseTheirRowsUnlessAnUploadHasThem) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) writeFile(in() / name, name);
  make().PollOnce(Background());
  ASSERT_TRUE(waitFor([&] { return allQueued(3); }));
  auto claimed = store->Claim("acc", Now());
  ASSERT_TRUE(claimed) << claimed.error().Text();
  ASSERT_EQ(claimed->Path, at("a.pdf"));
  ASSERT_FALSE(store->SetState(row(at("c.pdf"))->ID, history::StateError, "tarnel: HTTP 500", Now() + 1h));
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) fs::remove(in() / name);

  watcher->PollOnce(Background());
  auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Path, at("a.pdf"));
  EXPECT_EQ(left[0].State, history::StateSending);
  EXPECT_NE(sink->Text().find("file gone before sending"), std::string::npos);
}

TEST_F(WatcherTest, TheFolderStateFollowsThePathAndErrorsAreLoggedOnce) {
  Watcher& w = make();
  EXPECT_EQ(w.State().State, StatePaused);
  writeFile(in() / "a.pdf", "a");
  w.PollOnce(Background());
  EXPECT_EQ(w.State().State, StateActive);
  ASSERT_TRUE(waitFor([&] { return allQueued(1); }));
  ASSERT_FALSE(store->SetState(rows()[0].ID, history::StateSeen, "", {}));

  fs::rename(in(), tmp.path / "fuera");
  w.PollOnce(Background());
  w.PollOnce(Background());
  EXPECT_EQ(w.State().State, StateError);
  EXPECT_EQ(w.State().Error, "la carpeta no existe");
  // Nothing in the queue changes while the folder cannot be reached.
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].State, history::StateSeen);
  auto logged = [&] {
    std::string text = sink->Text();
    size_t n = 0;
    for (size_t at = text.find("folder in error"); at != std::string::npos;
         at = text.find("folder in error", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(logged(), 1u);

  fs::rename(tmp.path / "fuera", in());
  w.PollOnce(Background());
  EXPECT_EQ(w.State().State, StateActive);
  EXPECT_EQ(w.State().Error, "");

  writeFile(tmp.path / "archivo.txt", "x");
  Folder f = folder;
  f.Path = tmp.Utf8("archivo.txt");
  w.Update(f);
  w.PollOnce(Background());
  EXPECT_EQ(w.State().Error, "la ruta no es una carpeta");
  EXPECT_EQ(logged(), 2u);

  // An inactive folder is paused and its rows are left alone, even when its files go.
  f = folder;
  f.IsActive = false;
  w.Update(f);
  fs::remove(in() / "a.pdf");
  w.PollOnce(Background());
  EXPECT_EQ(w.State().State, StatePaused);
  EXPECT_EQ(w.State().Error, "");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(w.Folder(), f);
}

TEST_F(WatcherTest, AFolderReplacedByALinkOrAnotherFolderIsNotScanned) {
  Watcher& w = make();
  w.PollOnce(Background());
  ASSERT_EQ(w.State().State, StateActive);

  // Elsewhere, files that must not be sent.
  fs::create_directories(tmp.path / "ajena");
  writeFile(tmp.path / "ajena" / "secreto.pdf", "secreto");

  fs::rename(in(), tmp.path / "antes");
  fs::create_directory_symlink(tmp.path / "ajena", in());
  w.PollOnce(Background());
  EXPECT_EQ(w.State().State, StateError);
  EXPECT_EQ(w.State().Error, "la ruta es un enlace: no se sigue");

  // A real folder in its place is another directory all the same.
  fs::remove(in());
  fs::rename(tmp.path / "ajena", in());
  w.PollOnce(Background());
  EXPECT_EQ(w.State().Error, "la carpeta fue sustituida por otra: no se vigila");
  EXPECT_TRUE(rows().empty()) << dump();

  // The registered folder back: watched again.
  fs::rename(in(), tmp.path / "ajena");
  fs::rename(tmp.path / "antes", in());
  w.PollOnce(Background());
  EXPECT_EQ(w.State().State, StateActive);
}

// The identity saved at registration holds from the first pass of a new
// process: a folder put in the registered one's place before the agent
// started is not taken for it.
TEST_F(WatcherTest, TheRegisteredIdentityHoldsFromTheFirstPass) {
  auto id = FolderIdentity(in().string());
  ASSERT_TRUE(id) << id.error().Text();
  folder.Identity = *id;
  fs::rename(in(), tmp.path / "antes");
  fs::create_directories(in());
  writeFile(in() / "secreto.pdf", "secreto");

  Watcher& w = make();
  w.PollOnce(Background());
  EXPECT_EQ(w.State().State, StateError);
  EXPECT_EQ(w.State().Error, "la carpeta fue sustituida por otra: no se vigila");
  EXPECT_TRUE(rows().empty()) << dump();

  fs::remove_all(in());
  fs::rename(tmp.path / "antes", in());
  writeFile(in() / "nuestro.pdf", "nuestro");
  w.PollOnce(Background());
  EXPECT_EQ(w.State().State, StateActive);
  ASSERT_TRUE(waitFor([&] { return allQueued(1); })) << dump();
}

// A folder swapped between the pass that saw a file and the hashing of it,
// at the top or at a subfolder on the way, is not read from: the file is
// opened from the folder's own handle.
TEST_F(WatcherTest, AFolderSwappedBeforeTheHashIsNotReadFrom) {
  folder.Recursive = true;
  struct Case {
    const char* what;
    fs::path swapped;  // what is replaced, relative to the folder
  };
  for (const Case& c : {Case{"the folder", ""}, Case{"a subfolder", "sub"}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(in());
    fs::remove_all(tmp.path / "antes");
    fs::remove_all(tmp.path / "ajena");
    fs::create_directories(in());
    // One account keeps one row a path.
    folder.AccountID = std::string("acc-") + c.what;
    folder.UUID = std::string("wf-") + c.what;
    writeFile(in() / "sub" / "carta.pdf", "nuestra");
    fs::create_directories(tmp.path / "ajena" / "sub");
    writeFile(tmp.path / "ajena" / "sub" / "carta.pdf", "ajena!!");  // the same size
    const fs::path target = c.swapped.empty() ? in() : in() / c.swapped;
    const fs::path other = c.swapped.empty() ? tmp.path / "ajena" : tmp.path / "ajena" / c.swapped;

    Watcher& w = make();
    const auto main_thread = std::this_thread::get_id();
    std::atomic<bool> swapped{false};
    w.Now = [&] {
      // The hash worker asks the time before it opens the file.
      if (std::this_thread::get_id() != main_thread && !swapped.exchange(true)) {
        fs::rename(target, tmp.path / "antes");
        if (c.swapped.empty()) {
          fs::rename(other, target);
        } else {
          fs::create_directory_symlink(other, target);
        }
      }
      return ::tarnel::Now();
    };
    w.PollOnce(Background());
    ASSERT_TRUE(waitFor([&] { return swapped.load(); })) << dump();
    std::this_thread::sleep_for(300ms);
    auto r = row(at("sub/carta.pdf"));
    ASSERT_TRUE(r) << dump();
    EXPECT_NE(r->State, history::StateQueued) << dump();
    EXPECT_NE(r->SHA256, crypto::Sha256Hex("ajena!!"));
    stop();
    watcher.reset();
  }
}

// Another user's subfolder that this user may not read: the pass goes on
// without it and says so once, and the change notifications that cannot be
// had for it are told too. The watcher runs as nobody in a child process.
TEST_F(WatcherTest, ASubfolderThatCannotBeReadOrWatchedIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  fs::create_directories(in() / "privada");
  writeFile(in() / "visible.pdf", "%PDF");
  writeFile(in() / "privada" / "oculta.pdf", "%PDF");
  ::chmod(tmp.Utf8().c_str(), 0755);
  ::chmod(in().c_str(), 0777);
  ::chmod(at("privada").c_str(), 0700);  // root's own
  fs::create_directories(tmp.path / "nobody");
  ASSERT_EQ(::chown((tmp.path / "nobody").c_str(), nobody, nogroup), 0);
  const std::string log_path = tmp.Utf8("nobody.log");
  folder.Recursive = true;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    auto own = history::Store::Open(tmp.Utf8("nobody/agent.db"));
    if (!own) ::_exit(11);
    auto lines = std::make_shared<MemorySink>();
    Watcher w(own->get(), Logger({lines}, Level::Debug), folder);
    w.Poll = 50ms;
    auto [c, cancel] = WithCancel(Background());
    std::thread t([&w, c = c] { w.Run(c); });
    auto told = [&](const std::string& what) { return lines->Text().find(what) != std::string::npos; };
    bool ok = waitFor(
        [&] {
          return w.passes() >= 3 && told("msg=\"subfolder not readable: its files are not sent\"") &&
                 told("msg=\"subfolders not watched for changes; seen every poll instead\"");
        },
        30s);
    cancel();
    t.join();
    std::string text = lines->Text();
    std::ofstream(log_path) << text;
    size_t once = 0;
    for (size_t at = text.find("subfolder not readable"); at != std::string::npos;
         at = text.find("subfolder not readable", at + 1))
      ++once;
    ::_exit(!ok ? 1 : once != 1 ? 2 : text.find("privada") == std::string::npos ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::stringstream log;
  log << std::ifstream(log_path).rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log.str();
}

}  // namespace
}  // namespace tarnel::watch
