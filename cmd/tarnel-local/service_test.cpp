// The service and update-apply commands as child processes: the usage and
// the verbs without a service manager, an install that pairs with the
// stand-in Tarnel from a code file and records every attempt in install.log,
// and `service run` from a console until an interrupt.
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
#include <sstream>
#include <thread>

#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/credstore_testing.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

extern char** environ;

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist gives an empty string, so callers can poll for one that has yet to be
// written.
std::string readOutput(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool serviceEventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 120s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the limit, for a condition that came true during the last sleep.
  return cond();
}

// tarnel-local as a child with its own environment additions; standard
// output and error go to files.
class ServiceChild {
 public:
  // posix_spawn wants arrays of char pointers that end in null. Each list of strings is completed
  // before pointers into it are taken, since a later push_back could move the strings.
  ServiceChild(const std::vector<std::string>& args, const fs::path& dir,
               const std::vector<std::pair<std::string, std::string>>& env)
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    std::vector<std::string> argv_text = {TARNEL_LOCAL_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      bool replaced = false;
      // Compared with the "=" included, so an override of PATH would leave PATHEXT alone. The
      // inherited entry is left out, as with two entries of one name the child might read the old
      // one.
      for (const auto& [k, v] : env) replaced |= kv.starts_with(k + "=");
      if (!replaced) env_text.push_back(kv);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With no input to read, the child cannot stop to wait for the terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns the error number itself, so anything but 0 means no child; -1 then keeps
    // the destructor from killing or waiting.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServiceChild() {
    // Only a child that has not been reaped is killed: after waitpid the system may give its pid
    // to another process. The wait that follows the kill leaves no zombie.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Polls with WNOHANG so that the limit can be kept. -1 stands for both a death by signal and a
  // timeout; after a timeout exited_ stays false, and the destructor ends the child.
  int Wait(std::chrono::milliseconds limit = 240s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::string Out() const { return readOutput(out_); }
  std::string Err() const { return readOutput(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class ServiceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pairing in service mode also clears the credential store's copy.
    TARNEL_NEED_KEYRING();
    tmp = ::tarnel::testing::MakeTempDir("tarnel-svccmd");
    // Only named here, not created: the command has to make it, which lets a test check the
    // permissions it gets.
    dir = tmp / "service";
    stub::Seed seed;
    // A heartbeat each second lets the run test see two of them soon.
    seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}};
    tarnel = std::make_unique<stub::Tarnel>(seed);
    // PROGRAMDATA puts the published status folder under tmp, away from the machine's own.
    env = {{"TARNEL_LOCAL_TARNEL", tarnel->URL()}, {"PROGRAMDATA", tmp.string()}};
  }
  void TearDown() override {
    std::error_code ec;
    // tmp is still empty if SetUp stopped before making it. The error_code keeps a failed removal
    // from throwing.
    if (!tmp.empty()) fs::remove_all(tmp, ec);
  }
  // Runs to its end: the exit status, and the child for its output.
  std::unique_ptr<ServiceChild> run(const std::vector<std::string>& args, int& rc) {
    auto c = std::make_unique<ServiceChild>(args, tmp, env);
    rc = c->Wait();
    return c;
  }
  // One element for each attempt, oldest first; no log file gives an empty list.
  std::vector<std::string> installLog() {
    std::vector<std::string> lines;
    std::istringstream in(readOutput(dir / "install.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  fs::path tmp, dir;
  std::unique_ptr<stub::Tarnel> tarnel;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(ServiceCommand, UsageAndVerbsWithoutAServiceManager) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The expected text is the whole of standard error, so an extra line or a log record there fails
  // the case.
  const Case cases[] = {
      {{"service"},
       "service install [--code … | --code-file … ] [--tarnel …] | uninstall | start | stop | restart | "
       "status | "
       "run\n"},
      {{"service", "pause"}, "service: install | uninstall | start | stop | restart | status\n"},
      // The first argument is the verb, whatever it looks like.
      {{"service", "--config-dir", "x", "status"},
       "service: install | uninstall | start | stop | restart | status\n"},
      {{"service", "status", "--config-dir", "/nowhere"},
       "this computer cannot run the agent as a service from here\n"},
      {{"update-apply"}, "update-apply: update-apply --installer <file.msi>\n"},
      {{"update-apply", "--installer", "/tmp/setup.exe", "--result", "/nowhere/r.json"},
       "update-apply: /tmp/setup.exe is not an .msi\n"},
  };
  for (const Case& c : cases) {
    int rc = 0;
    auto child = run(c.args, rc);
    EXPECT_EQ(rc, 1) << c.args.back();
    EXPECT_EQ(child->Err(), c.err);
  }
  int rc = 0;
  // The flag is refused while parsing, before the verb is acted on, so the message is about the
  // flag and not about the service.
  auto child = run({"service", "start", "--bogus"}, rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(child->Err().find("flag provided but not defined: -bogus"), std::string::npos) << child->Err();
}

TEST_F(ServiceCommand, InstallPairsFromACodeFileAndRecordsTheAttempt) {
  fs::path code = tmp / "code";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // child starts. It has no newline here; the next test's file ends in one.
  std::ofstream(code) << "ABCD-1234";
  int rc = 0;
  auto child = run({"service", "install", "--code-file", code.string(), "--config-dir", dir.string(),
                    "--name", "PC-RECEPCION (servicio)"},
                   rc);
  // Paired; the install itself needs the platform's service manager.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(child->Err(), "this computer cannot run the agent as a service from here\n");
  // Pairing reported success although the command failed, which shows that it comes before the
  // service manager's part.
  EXPECT_NE(child->Out().find("Conectado: "), std::string::npos) << child->Out();
  // The code file is gone even though the install as a whole failed.
  EXPECT_FALSE(fs::exists(code));
  auto file = config::Load(dir);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Active());
  EXPECT_EQ((*file)->Active()->Tarnel, tarnel->URL());
  EXPECT_TRUE(fs::exists(dir / "secrets.json"));
  // Exactly 0700: the mask leaves the nine permission bits, and any right for group or others
  // would fail.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  std::vector<std::string> lines = installLog();
  ASSERT_EQ(lines.size(), 1u);
  // The line begins with the time of the attempt, so only its end can be compared.
  EXPECT_TRUE(lines[0].ends_with(
      " service install: FAILED: this computer cannot run the agent as a service from here"))
      << lines[0];
  EXPECT_EQ(fs::status(dir / "install.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServiceCommand, AFailedPairingInstallsNothingAndNeverLogsTheCode) {
  fs::path code = tmp / "code";
  std::ofstream(code) << "WXYZ-9876\n";
  int rc = 0;
  // Two different codes are given, so that the request shows which one was used.
  auto child = run({"service", "install", "--code", "OTHER-0000", "--code-file", code.string(),
                    "--config-dir", dir.string()},
                   rc);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(child->Err().starts_with("connect: ")) << child->Err();
  EXPECT_FALSE(fs::exists(code));  // the file wins, and is removed
  // The code the Tarnel saw is the file's.
  auto pairs = tarnel->Http().RequestsTo("POST", "auth/connect");
  // Exactly one request: after the file's code is refused, the one from --code is not tried.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_NE(pairs[0].Body.find("WXYZ-9876"), std::string::npos);

  std::vector<std::string> lines = installLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" service install: FAILED: connect: "), std::string::npos) << lines[0];
  std::string log = readOutput(dir / "install.log");
  // Looks through the whole log, not just the one line, for the code that was really sent.
  EXPECT_EQ(log.find("WXYZ-9876"), std::string::npos) << log;
  auto file = config::Load(dir);
  ASSERT_TRUE(file);
  // The config still loads after the refusal, but without an active account.
  EXPECT_FALSE((*file)->Active());

  // An address without a code pairs nothing; a second line.
  child = run({"service", "install", "--tarnel", tarnel->URL(), "--config-dir", dir.string()}, rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(child->Err(), "service install: --tarnel without --code pairs nothing\n");
  lines = installLog();
  // The log is appended to, so the first attempt's line is still there above this one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with("FAILED: service install: --tarnel without --code pairs nothing"))
      << lines[1];

  // A code file that cannot be read.
  child =
      run({"service", "install", "--code-file", (tmp / "gone").string(), "--config-dir", dir.string()}, rc);
  EXPECT_EQ(rc, 1);
  // Only the start is compared, as the rest is the reason given for the failed read.
  EXPECT_TRUE(child->Err().starts_with("the pairing code could not be read: ")) << child->Err();
}

TEST_F(ServiceCommand, RunFromAConsoleUntilAnInterrupt) {
  int rc = 0;
  auto paired =
      run({"connect", "--code", "ABCD-1234", "--mode", "service", "--config-dir", dir.string()}, rc);
  // Without a pairing the agent would have no Tarnel to beat to, so the test stops here rather
  // than wait out the limit below.
  ASSERT_EQ(rc, 0) << paired->Err();

  // With a library's thread, started as it was loaded, that may take the signal.
  auto run_env = env;
  // A signal sent to a process may go to any thread that does not block it. This thread exists
  // before main runs, so a mask set in main does not reach it.
  run_env.push_back({"LD_PRELOAD", THREAD_AT_LOAD_LIB});
  // AddressSanitizer refuses to start when another library is loaded ahead of its runtime; this
  // turns that check off, and a build without it ignores the variable.
  run_env.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
  ServiceChild child({"service", "run", "--config-dir", dir.string()}, tmp, run_env);
  // A second heartbeat shows that the agent keeps going after its first contact.
  ASSERT_TRUE(serviceEventually([&] { return tarnel->Http().Count("POST", "devices/heartbeat") >= 2; }))
      << child.Err();
  fs::path status = tmp / "MORVIK Tarnel Local Status" / "service.json";
  // The status file may be missing or lack the contact time at first, so it is read afresh on each
  // try.
  ASSERT_TRUE(serviceEventually([&] {
    return readOutput(status).find("\"last_contact\"") != std::string::npos;
  })) << readOutput(status)
      << child.Err();
  auto published = json::Parse(readOutput(status));
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)["paired"], true);
  EXPECT_EQ((*published)["workspace"], "Oficina Central");
  EXPECT_EQ((*published)["self_update"], true);

  child.Signal(SIGINT);
  // 0 means that the agent caught the interrupt and ended by itself; killed by the signal, it
  // would give -1.
  EXPECT_EQ(child.Wait(), 0) << child.Err();
  std::string log = readOutput(dir / "agent.log");
  EXPECT_NE(log.find("msg=\"config applied\""), std::string::npos) << log;
  // runService logs from Info up, so a debug record here would mean that the level had changed.
  EXPECT_EQ(log.find("level=DEBUG"), std::string::npos);
  // The same records on standard error.
  EXPECT_NE(child.Err().find("msg=\"config applied\""), std::string::npos);
  EXPECT_EQ(log.find("could not be closed"), std::string::npos) << log;
  // The log may be read and written by its owner alone, like install.log.
  EXPECT_EQ(fs::status(dir / "agent.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace tarnel
