// What the benchmarks of the headless agent share: starting `run --headless
// --service` on a config folder as a child process, its standard error in
// <dir>/agent.log.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnel::bench {

// The child's pid, or -1 when it could not be started.
inline pid_t spawnHeadless(const std::string& program, const std::filesystem::path& dir) {
  std::vector<std::string> argv_text = {program,     "run",          "--headless",
                                        "--service", "--config-dir", dir.string()};
  std::vector<char*> child_argv;
  for (auto& s : argv_text) child_argv.push_back(s.data());
  child_argv.push_back(nullptr);
  std::string log_path = (dir / "agent.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, child_argv[0], &fa, nullptr, child_argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace tarnel::bench
