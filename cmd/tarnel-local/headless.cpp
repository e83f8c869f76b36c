// The headless form of `run`: the agent alone, logging to standard error.
#include <filesystem>

#include "cmd/tarnel-local/commands.hpp"
#include "internal/base/flags.hpp"
#include "internal/config/config.hpp"

namespace tarnel::cmd {

namespace {

struct HeadlessOptions {
  std::string config_dir;
  bool service = false;
  bool debug = false;
};

}  // namespace

Error HeadlessCmd(const Args& args) {
  HeadlessOptions opt;
  flags::FlagSet fs("run");
  fs.StringVar(opt.config_dir, "config-dir", "", "config directory (default: per-user)");
  fs.BoolVar(opt.service, "service", false, "service mode: token from the config dir, not the keyring");
  fs.BoolVar(opt.debug, "debug", false, "verbose log");
  if (auto parsed = fs.Parse(args); !parsed) return parsed.error();

  std::filesystem::path dir = opt.config_dir;
  if (dir.empty()) {
    Result<std::filesystem::path> d = config::Dir();
    if (!d) return d.error();
    dir = *d;
  }
  // The agent itself is not part of this build yet.
  (void)opt.service;
  (void)opt.debug;
  return NewError("not available in this build");
}

}  // namespace tarnel::cmd
