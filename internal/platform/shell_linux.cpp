#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/platform/shell.hpp"

extern char** environ;

namespace tarnel::platform::detail {

Error shellOpen(const std::string& path) {
  // An absolute path, so that no name is ever read as an option of xdg-open.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Errorf("open %s: %s", path, ec.message());
  std::string target = abs.string();
  std::string program = "xdg-open";
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t pid = 0;
  // The opener gets the standard three descriptors, none of this process's others.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Errorf("open %s: xdg-open could not be started: %s", path, std::strerror(rc));
  // Not waited for; the child is only reaped when it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tarnel::platform::detail
