// For tests (not part of the library): a Secret Service of the test's own.
// dbus-run-session starts a private session bus, gnome-keyring-daemon is
// unlocked on it with a throwaway password and a throwaway home folder, and
// this process's DBUS_SESSION_BUS_ADDRESS points at that bus, so that
// libsecret here and in child processes reaches it. It is started once per
// process and ends by itself after the process has gone (the session's shell
// watches this process), because GLib ends a process whose session bus closes
// under it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.hpp"

extern char** environ;

namespace tarnel::platform::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

class KeyringSession {
 public:
  // The session of this process, started at the first call.
  static const KeyringSession& Get() {
    static const KeyringSession s;
    return s;
  }
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }

 private:
  KeyringSession() {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send"}) {
      if (!onPath(tool)) {
        why_ = std::string(tool) + " is not installed";
        return;
      }
    }
    // Removed by the session's own script once this process is gone.
    const std::filesystem::path dir = ::tarnel::testing::MakeTempDir("tarnel-keyring");
    std::filesystem::create_directories(dir / "home");
    std::filesystem::path address = dir / "address";
    // Inside the session: unlock a fresh keyring, wait until the Secret Service
    // answers on the bus, publish the bus address, then stay until this
    // process is gone and clean up.
    std::string script =
        "set -u\n"
        "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
        "i=0\n"
        "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do\n"
        "  i=$((i+1)); [ $i -gt 100 ] && exit 1; sleep 0.1\n"
        "done\n"
        "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$DIR/address.tmp\" && mv \"$DIR/address.tmp\" "
        "\"$DIR/address\"\n"
        "while kill -0 \"$WATCH\" 2>/dev/null; do sleep 0.5; done\n"
        "rm -rf \"$DIR\"\n";
    std::string home = "HOME=" + (dir / "home").string();
    std::string xdg = "XDG_DATA_HOME=" + (dir / "home" / ".local" / "share").string();
    std::string dir_var = "DIR=" + dir.string();
    std::string watch = "WATCH=" + std::to_string(::getpid());
    std::vector<std::string> env_text = {home, xdg, dir_var, watch};
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      for (const char* drop : {"HOME=", "XDG_DATA_HOME=", "DIR=", "WATCH=", "DBUS_SESSION_BUS_ADDRESS="}) {
        if (kv.rfind(drop, 0) == 0) kv.clear();
      }
      if (!kv.empty()) env_text.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {"dbus-run-session", "--", "sh", "-c", script};
    std::vector<char*> argv;
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "dbus-run-session", &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      why_ = "dbus-run-session could not start";
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(address)) {
        std::ifstream in(address);
        std::stringstream ss;
        ss << in.rdbuf();
        if (!ss.str().empty()) {
          ::setenv("DBUS_SESSION_BUS_ADDRESS", ss.str().c_str(), 1);
          ok_ = true;
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid, SIGTERM);
    why_ = "gnome-keyring-daemon did not come up on a private session bus";
  }

  static bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(ss, d, ':')) {
      if (!d.empty() && ::access((std::filesystem::path(d) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
  }

  bool ok_ = false;
  std::string why_;
};

// Skips the test without a Secret Service of its own, but fails it in CI.
#define TARNEL_NEED_KEYRING()                                                        \
  do {                                                                               \
    const auto& tarnel_keyring = ::tarnel::platform::testing::KeyringSession::Get(); \
    if (!tarnel_keyring.Ok()) {                                                      \
      if (::tarnel::platform::testing::InCI()) FAIL() << tarnel_keyring.Why();       \
      GTEST_SKIP() << "no Secret Service for the test: " << tarnel_keyring.Why();    \
    }                                                                                \
  } while (0)

}  // namespace tarnel::platform::testing
