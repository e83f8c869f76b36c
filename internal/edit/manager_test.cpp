/*
 * Runs the edit manager against a stub Tarnel and a temporary folder, with its timers shortened to
 * milliseconds. A typical test registers a document with the stub, starts a session that downloads
 * and opens it, writes to the copy and waits for the watch task to send it or to end in error. The
 * callbacks record what was asked, opened and reported in vectors shared under one mutex. Results
 * are checked from two sides: the requests and versions the stub received, and the state the
 * manager gives for the session.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/edit/edit.hpp"
#include "internal/platform/shell.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace tarnel::edit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stub::Response;

// The route pattern under which the stub counts and scripts requests, so one string covers the
// uploads of whatever reference a test uses.
const char* kVersions = "edit/{scheme}/{ref}/versions";

// A child process that holds the file open for reading until it is stopped.
class Holder {
 public:
  // The file becomes the child's standard input, so the open descriptor belongs to another process
  // and lives exactly as long as that process does.
  explicit Holder(const fs::path& file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, file.c_str(), O_RDONLY, 0);
    // argv takes pointers to writable characters, hence arrays instead of string literals.
    char sleep[] = "sleep";
    char secs[] = "60";
    char* argv[] = {sleep, secs, nullptr};
    ok_ = ::posix_spawnp(&pid_, "sleep", &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Holder() { Stop(); }
  bool ok() const { return ok_; }
  // Waiting for the child matters as much as killing it: once waitpid returns, its descriptors are
  // closed and the file is free. Clearing ok_ makes a second call, such as the destructor's, do
  // nothing instead of signalling a process id that may have been given to another process.
  void Stop() {
    if (!ok_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ok_ = false;
  }

 private:
  pid_t pid_ = 0;
  bool ok_ = false;
};

class EditManager : public ::testing::Test {
 protected:
  stub::Tarnel tarnel;
  fs::path root;
  // Guards opened, asked and states, which callbacks fill while the test thread may be reading
  // them.
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<Request> asked;
  std::vector<std::string> states;  // every state reported, in order
  // Last, so that its watch tasks end before what their callbacks use.
  Manager m;

  void SetUp() override {
    root = ::tarnel::testing::MakeTempDir("tarnel-edit");
    m.Dir = root / "spool";
    m.Tarnel = tarnel.URL();
    // Settle is three polls long. A pause of 300ms in a test therefore covers about 15 polls and 5
    // settle times, enough for an unwanted upload to show.
    m.Poll = 20ms;
    m.Settle = 60ms;
    m.Confirm = [this](const Request& r) {
      std::lock_guard lock(mu);
      asked.push_back(r);
      return true;
    };
    m.OnChange = [this](const Session& s) {
      std::lock_guard lock(mu);
      states.push_back(s.State);
    };
    // The opener of the platform, recording instead of starting a program.
    platform::SetShellOpenHook([this](const std::string& path) {
      std::lock_guard lock(mu);
      opened.push_back(path);
      return Error();
    });
  }
  void TearDown() override {
    // The hook captures this fixture, so it has to go before the fixture does; a later opening
    // would otherwise write to a destroyed vector.
    platform::SetShellOpenHook(nullptr);
    fs::remove_all(root);
  }

  api::Client client() {
    api::Client c = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
    // Removes the wait between attempts, so scripted failures cost no real time.
    c.Backoff = [](int) { return Duration::zero(); };
    return c;
  }
  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. After
  // a failure the caller gets an empty session and the test carries on.
  Session start(const std::string& ref) {
    auto r = m.Start(Background(), client(), ref);
    EXPECT_FALSE(r.Err) << r.Err.Text();
    EXPECT_TRUE(r.Session.has_value());
    return r.Session.value_or(Session{});
  }
  // Writes new content with a time clearly after the download's.
  static void save(const Session& s, const std::string& content) {
    fs::path p = s.Path;
    // The new time is counted from the old one, not from the clock. A copy stamped 10:00:00
    // becomes 10:00:02 on the first save and 10:00:04 on the second, so two quick saves never
    // share a time.
    auto before = fs::last_write_time(p);
    // The temporary stream closes at the end of this statement, so its last write cannot overwrite
    // the time set next.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    fs::last_write_time(p, before + 2s);
  }
  // Asks the manager afresh on each call, since a Session already held by a test does not follow
  // later changes. Empty once the session is finished or discarded.
  std::optional<Session> find(const std::string& id) {
    for (auto& s : m.Sessions()) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }
  template <typename F>
  static bool waitFor(F pred, Duration timeout = 10s) {
    // The steady clock keeps the timeout right even if the system time is changed during the wait.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return pred();
  }
  // Searches the history instead of the current state, because short states such as uploading can
  // pass between two looks.
  bool saw(std::string_view state) {
    std::lock_guard lock(mu);
    return std::find(states.begin(), states.end(), state) != states.end();
  }
};

TEST_F(EditManager, AnUntouchedCopyIsNeverSentAndFinishRemovesItsFolder) {
  std::string ref = stub::AddEditable(
      tarnel, {{"ref", "doc:4711/Acta final"}, {"title", "Acta"}, {"file_name", "dir\\Acta.docx"}},
      "original");
  Session s = start(ref);
  EXPECT_EQ(s.State, StateEditing);
  EXPECT_EQ(s.FileName, "Acta.docx");
  // The colon, the slash and the space of the reference each become an underscore, and a suffix
  // follows the hyphen. Searching backwards from position 0 is a prefix test, so the suffix may be
  // anything.
  EXPECT_EQ(s.ID.rfind("doc_4711_Acta_final-", 0), 0u) << s.ID;
  EXPECT_EQ(fs::path(s.Path), m.Dir / "edit" / s.ID / "Acta.docx");
  EXPECT_EQ(fsutil::ReadFile(s.Path).value_or(""), "original");
  char mark[256] = {};
  ssize_t n = ::getxattr(s.Path.c_str(), "user.xdg.origin.url", mark, sizeof(mark));
  // getxattr returns -1 on failure. Taking that as length 0 gives an empty string and a plain
  // mismatch instead of a huge length.
  EXPECT_EQ(std::string(mark, n > 0 ? n : 0), tarnel.URL());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(opened, std::vector<std::string>{s.Path});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].FileName, "Acta.docx");
    // "original" is 8 bytes long.
    EXPECT_EQ(asked[0].Bytes, 8);
  }

  std::this_thread::sleep_for(300ms);  // many polls and settle times
  EXPECT_EQ(tarnel.Http().Count("POST", kVersions), 0u);
  EXPECT_EQ(find(s.ID)->State, StateEditing);

  ASSERT_FALSE(m.Finish(Background(), client(), s.ID));
  EXPECT_EQ(tarnel.Http().Count("POST", kVersions), 0u);
  EXPECT_FALSE(fs::exists(fs::path(s.Path).parent_path()));
  EXPECT_TRUE(m.Sessions().empty());
  // The session has already left the list, so its last state can only be found in the recorded
  // history.
  EXPECT_TRUE(saw(StateDone));
}

TEST_F(EditManager, AChangedCopyIsSentOnceAfterItSettles) {
  std::string ref =
      stub::AddEditable(tarnel, {{"ref", "doc:1"}, {"file_name", "notas.txt"}, {"version", 3}}, "v3");
  Session s = start(ref);
  save(s, "mi cambio");
  ASSERT_TRUE(waitFor([&] { return stub::EditVersions(tarnel, ref).size() == 1; }));
  // The stub can hold the new version before the manager has handled the reply, so the local state
  // needs its own wait.
  ASSERT_TRUE(waitFor([&] { return find(s.ID)->State == StateUploaded; }));
  // Leaves time for a second, unwanted upload of the same content to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stub::EditVersions(tarnel, ref), std::vector<std::string>{"mi cambio"});
  Session now = *find(s.ID);
  EXPECT_EQ(now.Version, 4);
  EXPECT_NE(now.UploadedAt, SysTime{});
  EXPECT_NE(now.SavedAt, SysTime{});
  EXPECT_TRUE(saw(StateSaved));
  EXPECT_TRUE(saw(StateUploading));
  auto reqs = tarnel.Http().RequestsTo("POST", kVersions);
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].Parts.size(), 1u);
  EXPECT_EQ(reqs[0].Parts[0].FileName, "notas.txt");

  // A second save goes too, as the next version.
  save(now, "otro cambio");
  ASSERT_TRUE(waitFor([&] { return stub::EditVersions(tarnel, ref).size() == 2; }));
  ASSERT_TRUE(waitFor([&] { return find(s.ID)->Version == 5; }));
  // Everything saved has been sent by now, so Finish must not add a third version.
  ASSERT_FALSE(m.Finish(Background(), client(), s.ID));
  EXPECT_EQ(stub::EditVersions(tarnel, ref).size(), 2u);
}

TEST_F(EditManager, ACopyAnotherProcessHoldsOpenStaysSavedUntilItIsClosed) {
  std::string ref = stub::AddEditable(tarnel, {{"ref", "doc:2"}, {"file_name", "plano.dwg"}}, "v1");
  Session s = start(ref);
  save(s, "guardado con el programa abierto");
  Holder holder(s.Path);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(waitFor([&] { return find(s.ID)->State == StateSaved; }));
  // More than six settle times: what holds the upload back is the open descriptor, not a copy that
  // is still settling.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(find(s.ID)->State, StateSaved);
  EXPECT_EQ(tarnel.Http().Count("POST", kVersions), 0u);

  // No new save follows. Closing the file is enough for the content already there to be sent.
  holder.Stop();
  ASSERT_TRUE(waitFor([&] { return stub::EditVersions(tarnel, ref).size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return find(s.ID)->State == StateUploaded; }));
}

// can_save is false from the start, yet the document still opens. The refusal only matters once
// the copy changes, and then no request is sent at all.
TEST_F(EditManager, ADocumentThatTakesNoVersionsEndsInErrorWithTheReason) {
  std::string ref = stub::AddEditable(
      tarnel,
      {{"ref", "doc:3"}, {"file_name", "a.txt"}, {"can_save", false}, {"reason", "Ana lo está revisando"}},
      "v1");
  Session s = start(ref);
  EXPECT_EQ(s.Reason, "Ana lo está revisando");
  save(s, "cambio local");
  ASSERT_TRUE(waitFor([&] { return find(s.ID)->State == StateError; }));
  EXPECT_EQ(find(s.ID)->Error, "Ana lo está revisando");

  Error e = m.Finish(Background(), client(), s.ID);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Ana lo está revisando");
  // A failed Finish keeps both session and file, so local work is lost only through an explicit
  // Discard.
  ASSERT_TRUE(find(s.ID).has_value());
  EXPECT_TRUE(fs::exists(s.Path));
  EXPECT_EQ(tarnel.Http().Count("POST", kVersions), 0u);

  m.Discard(s.ID);
  EXPECT_FALSE(find(s.ID).has_value());
  EXPECT_FALSE(fs::exists(fs::path(s.Path).parent_path()));
  EXPECT_EQ(tarnel.Http().Count("POST", kVersions), 0u);
}

TEST_F(EditManager, AFailingSendLeavesErrorUntilRetriedAndFinished) {
  std::string ref = stub::AddEditable(tarnel, {{"ref", "doc:4"}, {"file_name", "b.csv"}}, "v1");
  Session s = start(ref);
  // Scripted before the save, because the watch task may send as soon as the copy settles.
  tarnel.Http().Script("POST", kVersions, {Response::Json(500, {{"message", "Fallo temporal del Tarnel"}})});
  save(s, "cambio");
  Error e = m.Finish(Background(), client(), s.ID);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "Fallo temporal del Tarnel");
  EXPECT_EQ(find(s.ID)->State, StateError);

  // The watch task has stopped: Retry only makes it "saved"; Finish sends.
  tarnel.Http().Unhandle("POST", kVersions);
  m.Retry(s.ID);
  EXPECT_EQ(find(s.ID)->State, StateSaved);
  // Retry also clears the old message, so a saved session does not carry a stale error.
  EXPECT_EQ(find(s.ID)->Error, "");
  ASSERT_FALSE(m.Finish(Background(), client(), s.ID));
  EXPECT_EQ(stub::EditVersions(tarnel, ref), std::vector<std::string>{"cambio"});
  EXPECT_FALSE(find(s.ID).has_value());

  // A session in error does not stand in the way of a new one.
  Session a = start(ref);
  tarnel.Http().Script("POST", kVersions, {Response::Json(500, {{"message", "otra vez"}})});
  save(a, "x");
  ASSERT_TRUE(m.Finish(Background(), client(), a.ID));
  Session b = start(ref);
  EXPECT_NE(a.ID, b.ID);
  // Both are listed: the new session neither replaces the failed one nor removes its copy.
  EXPECT_EQ(m.Sessions().size(), 2u);
}

TEST_F(EditManager, ALiveSessionIsReusedWithoutAskingAgain) {
  std::string ref = stub::AddEditable(tarnel, {{"ref", "doc:5"}, {"file_name", "c.pdf"}}, "v1");
  Session first = start(ref);
  // The spaces around the reference must not make it look like another document.
  Session again = start("  " + ref + " ");
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(tarnel.Http().Count("GET", "edit/{scheme}/{ref}"), 1u);
  EXPECT_EQ(tarnel.Http().Count("GET", "edit/{scheme}/{ref}/file"), 1u);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked.size(), 1u);
  // Reuse still opens the copy again, giving two openings for one question and one download.
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(EditManager, NothingIsMadeWhenThePolicyThePersonOrTheTarnelSaysNo) {
  api::Client c = client();
  std::string exe = stub::AddEditable(tarnel, {{"ref", "doc:6"}, {"file_name", "setup.exe"}}, "MZ");
  // Confirm still answers yes here, so this refusal can only come from the policy.
  auto refused = m.Start(Background(), c, exe);
  EXPECT_FALSE(refused.Session);
  EXPECT_EQ(refused.Err.Text(),
            "«setup.exe» es un ejecutable (.exe): este equipo no abre eso, venga de donde venga.");

  std::string doc = stub::AddEditable(tarnel, {{"ref", "doc:7"}, {"file_name", "d.txt"}}, "v1");
  m.Confirm = [](const Request&) { return false; };
  auto declined = m.Start(Background(), c, doc);
  EXPECT_FALSE(declined.Session);
  EXPECT_TRUE(Is(declined.Err, ErrDeclined));
  // With nobody to ask, Start refuses instead of taking silence for consent.
  m.Confirm = nullptr;
  EXPECT_TRUE(Is(m.Start(Background(), c, doc).Err, ErrNoConfirm));

  auto missing = m.Start(Background(), c, "doc:nada");
  EXPECT_TRUE(Is(missing.Err, api::ErrNotFound));
  EXPECT_EQ(m.Start(Background(), c, "   ").Err.Text(), "edit: empty reference");

  // Counted over all the attempts above: each was turned away before the content was downloaded.
  EXPECT_EQ(tarnel.Http().Count("GET", "edit/{scheme}/{ref}/file"), 0u);
  // An empty edit folder is accepted; a session folder left inside it is not.
  EXPECT_FALSE(fs::exists(m.Dir / "edit") && !fs::is_empty(m.Dir / "edit"));
  EXPECT_TRUE(m.Sessions().empty());
  EXPECT_EQ(m.Finish(Background(), c, "nope").Text(), "edit: unknown session");
}

TEST_F(EditManager, AnOpenerThatFailsLeavesTheSessionInErrorUntilDiscarded) {
  std::string ref = stub::AddEditable(tarnel, {{"ref", "doc:8"}, {"file_name", "e.txt"}}, "v1");
  m.Open = [](const std::string&) { return NewError("xdg-open is missing"); };
  // Calls Start directly, since the start helper expects no error. Here the result carries both an
  // error and a session, because the copy was already downloaded when opening failed.
  auto r = m.Start(Background(), client(), ref);
  ASSERT_TRUE(r.Session);
  EXPECT_EQ(r.Err.Text(), "no se pudo abrir «e.txt»: xdg-open is missing");
  EXPECT_EQ(r.Session->State, StateError);
  EXPECT_EQ(r.Session->Error, "no se pudo abrir «e.txt»: xdg-open is missing");
  m.Discard(r.Session->ID);
  EXPECT_TRUE(m.Sessions().empty());
}

}  // namespace
}  // namespace tarnel::edit
