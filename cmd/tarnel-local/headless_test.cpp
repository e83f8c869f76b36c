// The headless run as a child process against the stand-in Tarnel, with the
// token in a real Secret Service of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/platform/credstore_testing.hpp"
#include "internal/sysinfo/sysinfo.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

// POSIX leaves it to the program to declare this variable. Child copies it so that its processes
// inherit the test's environment.
extern char** environ;

namespace tarnel {
namespace {

using namespace std::chrono_literals;

// Polls every 20 ms on the steady clock, which a change of the system time does not affect. The
// long default limit costs time only when the condition never comes true.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 120s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return cond();
}

// A file that does not exist yet reads as empty, so a log can be polled before the child has
// written to it.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// tarnel-local as a child process, its standard error going to a file.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::filesystem::path& err_file,
        const std::vector<std::string>& extra_env = {}, const std::string& program = TARNEL_LOCAL_BIN) {
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_text, which must not grow once they are taken and must live
    // until the spawn. The same holds for env_text below.
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The file is truncated on every start, so two children alive at once need separate logs.
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The extra variables go first: when a name occurs twice, getenv in the child finds the first
    // one, so they win over the inherited value.
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e; e++) env_text.push_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so the program must be given as a path. It returns an
    // error number instead of setting errno.
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // After a failed start the pid has no defined value. With -1, Started() is false and the
    // destructor leaves it alone.
    if (rc != 0) pid_ = -1;
  }
  // A test that stops early at a failed assertion still leaves no process behind. A child already
  // reaped is skipped, because its pid may by then belong to another process.
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Call this only after Started() has been checked: kill with a pid of -1 addresses every process
  // the test may signal.
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally within the limit.
  int Wait(std::chrono::milliseconds limit) {
    // The child is polled without blocking, so the limit holds even when it hangs.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Set only once the child is reaped. After a timeout it stays false, so the destructor
        // still kills the child.
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // The deadline is checked after the poll, so Wait(0ms) asks exactly once whether the child
      // has ended.
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

class HeadlessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& keyring = platform::testing::KeyringSession::Get();
    if (!keyring.Ok()) {
      // Without a Secret Service the tests are skipped on a person's machine but fail in CI, where
      // a silent skip would hide that they no longer run.
      if (platform::testing::InCI()) FAIL() << "no Secret Service for the test: " << keyring.Why();
      GTEST_SKIP() << "no Secret Service for the test: " << keyring.Why();
    }
    dir = ::tarnel::testing::MakeTempDir("tarnel-headless");
    stub::Seed seed;
    // One heartbeat a second lets the tests see several of them without long waits.
    seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}};
    tarnel = std::make_unique<stub::Tarnel>(seed);

    auto file = config::Load(dir);
    ASSERT_TRUE(file);
    config::Account a;
    a.Tarnel = tarnel->URL();
    a.Tenant = tarnel->TenantUUID();
    a.Active = true;
    account = (*file)->Upsert(a);
    ASSERT_FALSE((*file)->Save());
    // The token is stored under the ID that Upsert returned, the same one the child reads from
    // config.json.
    ASSERT_FALSE(keyring_store.Set(Background(), account.ID, tarnel->Token()));
  }
  void TearDown() override {
    // Removing the folder does not remove the token, so it is deleted by itself. TearDown also
    // runs after a skipped SetUp, when the ID and the folder are still empty, hence both checks.
    if (!account.ID.empty()) (void)keyring_store.Delete(Background(), account.ID);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  std::string log() { return readFile(dir / "stderr.log"); }
  size_t heartbeats() { return tarnel->Http().Count("POST", "devices/heartbeat"); }

  std::filesystem::path dir;
  std::unique_ptr<stub::Tarnel> tarnel;
  config::Account account;
  config::Keyring keyring_store;
};

TEST_F(HeadlessRun, PullsBeatsFollowsTheVersionAndEndsCleanlyOnSIGTERM) {
  Child child({"run", "--headless", "--config-dir", dir.string()}, dir / "stderr.log");
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << log();

  std::vector<stub::Request> pulls = tarnel->Http().RequestsTo("GET", "config");
  ASSERT_EQ(pulls.size(), 1u);
  // A fresh agent holds no config yet and so has no ETag to send.
  EXPECT_FALSE(pulls[0].HasHeader("If-None-Match"));

  // The body is compared as text, so the keys must be set here in the order in which the agent
  // writes them.
  json::Ordered want = json::Ordered::object();
  want["agent_version"] = "1.5.0";
  // The system's version and machine id are expected only where this machine can supply them, as
  // an empty value is left out of the heartbeat.
  if (!sysinfo::OSVersion().empty()) want["os_version"] = sysinfo::OSVersion();
  if (!sysinfo::MachineID().empty()) want["machine_id"] = sysinfo::MachineID();
  want["paused"] = false;
  want["queue"] = 0;
  want["sent_today"] = 0;
  want["errors"] = 0;
  // No printer published: the person's choice is seeded empty.
  want["printers"] = json::Ordered::array();
  EXPECT_EQ(tarnel->Http().RequestsTo("POST", "devices/heartbeat")[0].Body, json::DumpCompact(want));

  // The Tarnel names another version: the next pull sends the held ETag and
  // is told that nothing changed.
  tarnel->Http().Script(
      "POST", "devices/heartbeat",
      {stub::Response::Json(200, {{"config_version", "2"}, {"server_time", stub::Tarnel::now()}})});
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "config") >= 2; })) << log();
  // Index 1 is the second pull, the one that the changed version brought about.
  EXPECT_EQ(tarnel->Http().RequestsTo("GET", "config")[1].Header("If-None-Match"), tarnel->ETag());
  tarnel->Http().Unhandle("POST", "devices/heartbeat");

  std::string text = log();
  EXPECT_NE(
      text.find("level=INFO msg=\"tarnel-local running headless\" config=" + dir.string() + " service=false"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"config applied\" version=1 channels=0 folders=0"), std::string::npos) << text;
  // Without --debug no line of that level may appear.
  EXPECT_EQ(text.find("level=DEBUG"), std::string::npos) << text;

  child.Signal(SIGTERM);
  // The limit only catches a hang: under the sanitizers on a loaded machine
  // the exit itself is slow, while the stop path waits for nothing long.
  EXPECT_EQ(child.Wait(120s), 0) << log();
}

// A library's thread that takes the signal must not end the process
// before the agent has stopped.
TEST_F(HeadlessRun, EndsCleanlyOnSIGTERMWhateverThreadTakesIt) {
  // The preloaded library supplies the extra thread. The sanitizer option is needed because
  // AddressSanitizer otherwise refuses to start when another library is loaded ahead of its
  // runtime.
  Child child({"run", "--headless", "--config-dir", dir.string()}, dir / "stderr.log",
              {std::string("LD_PRELOAD=") + THREAD_AT_LOAD_LIB, "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << log();
  // Signals that arrive while the agent is already stopping must not cut the stop short either.
  // The system may merge several that are pending, so no exact number of deliveries is assumed.
  for (int i = 0; i < 3; i++) child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(120s), 0) << log();
  EXPECT_NE(log().find("tarnel-local running headless"), std::string::npos) << log();
}

TEST_F(HeadlessRun, ASecondAgentOnTheSameConfigFolderExitsAndTheFirstRunsOn) {
  Child first({"run", "--headless", "--config-dir", dir.string()}, dir / "stderr.log");
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << log();

  // It writes to a log of its own, since opening the first agent's file again would truncate it.
  Child second({"run", "--headless", "--config-dir", dir.string()}, dir / "second.log");
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.Wait(120s), 1);
  EXPECT_EQ(readFile(dir / "second.log"),
            "run: another tarnel-local is already running with the config folder " + dir.string() + "\n");
  EXPECT_EQ(tarnel->Http().Count("GET", "config"), 1u);  // the second never started a session

  // A heartbeat beyond those already counted shows that the first agent is still at work after the
  // second was turned away.
  size_t beats = heartbeats();
  ASSERT_TRUE(eventually([&] { return heartbeats() > beats; })) << log();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(120s), 0) << log();

  // The lock goes with its process.
  Child third({"run", "--headless", "--config-dir", dir.string()}, dir / "third.log");
  ASSERT_TRUE(third.Started());
  ASSERT_TRUE(eventually([&] { return tarnel->Http().Count("GET", "config") >= 2; }))
      << readFile(dir / "third.log");
  third.Signal(SIGTERM);
  EXPECT_EQ(third.Wait(120s), 0) << readFile(dir / "third.log");
}

TEST_F(HeadlessRun, ARefusedTokenDisconnectsAndDeletesIt) {
  // The single dash must work as well as the double one. --debug is needed for the "loop started"
  // line checked further down.
  Child child({"run", "-headless", "--debug", "--config-dir", dir.string()}, dir / "stderr.log");
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << log();
  tarnel->RevokeToken();
  ASSERT_TRUE(eventually([&] {
    // The event carries no payload, which the log writes as "<nil>".
    return log().find("msg=event kind=disconnected payload=<nil>") != std::string::npos;
  })) << log();
  // The token may go a little after the event is logged, so this polls. ErrNoToken tells a deleted
  // token from a keyring that could not be read.
  EXPECT_TRUE(eventually([&] {
    auto got = keyring_store.Get(Background(), account.ID);
    return !got && Is(got.error(), config::ErrNoToken);
  }));
  // The account stays paired and active.
  auto file = config::Load(dir);
  // Loaded again from disk, to see what the child left there and not what SetUp wrote from memory.
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Active());
  EXPECT_EQ((*file)->Active()->ID, account.ID);
  // Nothing more goes to the Tarnel once the token is gone: counted from the
  // session's end, when every request it had under way has been answered (on
  // a loaded machine one sent just before the refusal can arrive after it).
  ASSERT_TRUE(eventually([&] { return log().find("msg=\"session ended\"") != std::string::npos; })) << log();
  size_t n = tarnel->Http().Requests().size();
  // Longer than the heartbeat interval of one second, so an agent still sending would show at
  // least one more request.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(tarnel->Http().Requests().size(), n);
  EXPECT_NE(log().find("level=DEBUG msg=\"loop started\" loop=printing"), std::string::npos);

  // The interrupt is the other signal that must end the run with status 0; the other tests use
  // SIGTERM.
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(120s), 0) << log();
}

TEST_F(HeadlessRun, ADamagedDatabaseIsMovedAsideAndTheAgentRunsOnAFreshOne) {
  // Written before the child starts, so the agent meets the damaged file when it first opens its
  // store.
  std::ofstream(dir / "agent.db", std::ios::binary) << std::string(4096, '\x5a') << "no es una base de datos";
  Child child({"run", "--headless", "--config-dir", dir.string()}, dir / "stderr.log");
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << log();
  EXPECT_NE(log().find("level=ERROR msg=\"the history database was damaged"), std::string::npos) << log();
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The name goes on after this prefix with a part the test does not fix, so the folder is
    // searched instead of asking for one file.
    aside |= e.path().filename().string().starts_with("agent.db.damaged-");
  }
  EXPECT_TRUE(aside);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(120s), 0) << log();
}

TEST_F(HeadlessRun, ADamagedConfigIsMovedAsideAndTheAgentRunsUnpaired) {
  // The text breaks off inside a string, as after an interrupted write. It replaces the config
  // that SetUp saved, so the agent has no account left.
  std::ofstream(dir / "config.json", std::ios::binary) << R"({"version":2,"accounts":[{"tarnel":"http)";
  Child child({"run", "--headless", "--config-dir", dir.string()}, dir / "stderr.log");
  ASSERT_TRUE(child.Started());
  // An unpaired agent sends no heartbeat, so the log line is what shows that it is up.
  ASSERT_TRUE(eventually([&] { return log().find("running headless") != std::string::npos; })) << log();
  EXPECT_NE(log().find("level=ERROR msg=\"config.json was damaged"), std::string::npos) << log();
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("config.json.damaged-")) aside = e.path().string();
  }
  ASSERT_FALSE(aside.empty());
  // The damaged file must keep its exact content, so that whatever is in it can still be
  // recovered.
  EXPECT_EQ(readFile(aside), R"({"version":2,"accounts":[{"tarnel":"http)");
  std::this_thread::sleep_for(500ms);
  // A wait of zero polls once, and -1 here means that the agent is still running half a second
  // later.
  EXPECT_EQ(child.Wait(0ms), -1) << "the agent ended: " << log();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(120s), 0) << log();
}

// The window's libraries, and the libraries only they bring.
constexpr std::string_view kWindowLibraries[] = {"libgtk-3.so",          "libgdk-3.so", "libwebkit2gtk",
                                                 "libjavascriptcoregtk", "libayatana",  "libnotify.so"};

// Returns the name it found instead of a yes or no, so a failed comparison with "" says which
// library was loaded. The names are matched as parts of the text, so version suffixes do not
// matter.
std::string windowLibraryIn(const std::string& text) {
  for (auto lib : kWindowLibraries)
    if (text.find(lib) != std::string::npos) return std::string(lib);
  return "";
}

TEST_F(HeadlessRun, MapsNoneOfTheWindowsLibraries) {
  Child child({"run", "--headless", "--config-dir", dir.string()}, dir / "stderr.log");
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << log();
  // The maps exist only while the process lives, so they are read before the signal is sent.
  std::string maps = readFile("/proc/" + std::to_string(child.Pid()) + "/maps");
  // Guards the next check: an empty or unreadable map would contain no window library either and
  // would pass for the wrong reason.
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  EXPECT_EQ(windowLibraryIn(maps), "") << maps;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(60s), 0) << log();
}

// A command ends before its maps can be read: the dynamic loader names every
// library it loads instead.
TEST(WindowLibraries, ACommandLoadsNoneOfThem) {
  const testing::TempDir tmp("tarnel-libs");
  const std::filesystem::path& dir = tmp.path;
  // With this variable the glibc loader reports on standard error each file it handles, and that
  // goes into the log.
  Child child({"version"}, dir / "stderr.log", {"LD_DEBUG=files"});
  ASSERT_TRUE(child.Started());
  // Waiting for the exit first means that the loader's report is complete when it is read.
  EXPECT_EQ(child.Wait(60s), 0);
  std::string loaded = readFile(dir / "stderr.log");
  ASSERT_NE(loaded.find("file=libc.so.6"), std::string::npos) << loaded;
  EXPECT_EQ(windowLibraryIn(loaded), "") << loaded;
}

// A program installed without its window module: the window says what is
// missing, in the person's language, and the headless run is whole.
TEST_F(HeadlessRun, WithoutTheWindowModuleTheWindowSaysSoAndTheHeadlessRunRuns) {
  // Only the program is copied, into a folder where no window module lies beside it.
  std::filesystem::path alone = dir / "bin";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(TARNEL_LOCAL_BIN, alone / "tarnel-local");
  std::string program = (alone / "tarnel-local").string();
  std::filesystem::create_directories(dir / "rt");
  // The runtime folder must belong to its user alone, as the XDG convention asks.
  std::filesystem::permissions(dir / "rt", std::filesystem::perms::owner_all);

  Child window({"run"}, dir / "window.log",
               {"TARNEL_LOCAL_CONFIG_DIR=" + dir.string(), "DISPLAY=:7357",
                "XDG_RUNTIME_DIR=" + (dir / "rt").string()},
               program);
  ASSERT_TRUE(window.Started());
  EXPECT_EQ(window.Wait(60s), 1);
  // The message names the path where the module was looked for, next to the copied program and not
  // next to the built one.
  EXPECT_EQ(readFile(dir / "window.log"), "run: falta el módulo de la ventana (" +
                                              (alone / "tarnel-local-window.so").string() +
                                              "): vuelve a instalar Tarnel Local o usa run --headless\n");

  // The same lone copy of the program, now headless: it must reach its first heartbeat without the
  // module.
  Child child({"run", "--headless", "--config-dir", dir.string()}, dir / "stderr.log", {}, program);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(eventually([&] { return heartbeats() >= 1; })) << log();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(60s), 0) << log();
}

// This one uses no fixture: it needs no keyring, because --service takes the token from the config
// folder, and no Tarnel, because the agent must fail before it runs.
TEST(HeadlessOptions, ABadFolderIsReportedBeforeTheAgentRuns) {
  const testing::TempDir tmp("tarnel-headless");
  const std::filesystem::path& dir = tmp.path;
  // JSON of another shape (another version's file, perhaps) is reported,
  // not moved aside.
  std::ofstream(dir / "config.json") << R"({"accounts": "many"})";
  // Both spellings of the flag must lead to the headless run. The second round truncates the log,
  // so each is judged by its own output.
  for (std::string form : {"--headless", "-headless"}) {
    Child child({"run", form, "--service", "--debug", "--config-dir", dir.string()}, dir / "stderr.log");
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(120s), 1) << form;
    std::string err = readFile(dir / "stderr.log");
    // The error stands at the very start of the log, so not even the "running headless" line came
    // before it.
    EXPECT_TRUE(err.starts_with("run: config: ")) << err;
    EXPECT_NE(err.find("is not valid"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tarnel
