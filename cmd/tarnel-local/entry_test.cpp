// Runs the built tarnel-local as a child process and checks what it prints
// on each stream and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with args; env entries replace (or, with no value, remove)
// variables of this process's environment.
Ran run(const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text = {TARNEL_LOCAL_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  Ran r;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  std::array<pollfd, 2> fds = {pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // No limit of its own: a sanitizer build linking the window's libraries
    // can take a minute to start on a loaded machine, and ctest ends a child
    // that never does.
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string golden(const char* name) {
  std::ifstream in(std::string(TARNEL_CMD_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Entry, UnknownCommandPrintsUsageAndExits2) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"Run"}, {"bogus", "x"}, {"--headless"}, {""}}) {
    Ran r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, golden("usage.golden")) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST(Entry, AskedForTheUsageGivesItOnStandardOutputAndSucceeds) {
  for (const char* arg : {"help", "-h", "--help"}) {
    Ran r = run({arg});
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.out, golden("usage.golden")) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
}

TEST(Entry, AnUnknownOptionOfTheWindowsRunIsNamed) {
  for (auto [args, named] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"run", "--bogus"}, "-bogus"},
           {{"run", "--show", "-x", "morviktarnel://edit?ref=1"}, "-x"},
           {{"run", "--debug", "--headless", "--no-such-option"}, "-no-such-option"},
       }) {
    Ran r = run(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.err, "run: flag provided but not defined: " + named + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Entry, VersionIsOneLineOnStandardOutput) {
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"-psn_0_12345", "version"}}) {
    Ran r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string prefix = std::string("tarnel-local ") + TARNEL_VERSION + " ";
    ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
    std::string commit = r.out.substr(prefix.size());
    ASSERT_TRUE(commit.ends_with("\n"));
    commit.pop_back();
    EXPECT_FALSE(commit.empty());
    EXPECT_EQ(commit.find_first_of(" \n"), std::string::npos) << r.out;
  }
}

TEST(Entry, StartsThatMeanTheWindow) {
  // Without a display each of these reaches the window's `run`, which says
  // so; only the second argument selects the headless run.
  const std::string window =
      "run: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset); use run --headless\n";
  for (std::vector<std::string> args : {
           std::vector<std::string>{},
           {"run"},
           {"-psn_1"},
           {"MORVIKTARNEL:x"},
           {"morviktarnel://connect?code=ABCD-EFGH"},
           {"run", "--debug", "--headless"},
           {"run", "-autostart", "C:/scans/a.pdf"},
           {"run", "--show", "morviktarnel://edit?ref=1"},
       }) {
    Ran r = run(args, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    std::string label = args.empty() ? "<none>" : args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, window) << label;
    EXPECT_EQ(r.out, "") << label;
  }
  // Only the first argument is tested for a launcher's serial number.
  Ran r = run({"version", "-psn_1"});
  EXPECT_EQ(r.status, 0);
}

TEST(Entry, HeadlessRunWithoutAFolderReportsIt) {
  Ran r = run({"run", "--headless", "--service"}, {{"TARNEL_LOCAL_CONFIG_DIR", std::nullopt},
                                                   {"LOCALAPPDATA", std::nullopt},
                                                   {"XDG_DATA_HOME", std::nullopt},
                                                   {"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "run: LOCALAPPDATA is not set\n");
}

TEST(Entry, HeadlessRunWithAnUnknownOption) {
  Ran r = run({"run", "--headless", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The parser's complaint and option list come first, then the entry's line.
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\n")) << r.err;
  for (const char* opt : {"-config-dir", "-service", "-debug", "config directory (default: per-user)"}) {
    EXPECT_NE(r.err.find(opt), std::string::npos) << opt;
  }
  EXPECT_TRUE(r.err.ends_with("\nrun: flag provided but not defined: -bogus\n")) << r.err;
}

TEST(Entry, SendToIsTheWindowToo) {
  Ran r = run({"send-to", "/tmp/a.pdf"}, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "send-to: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset); use run "
            "--headless\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
