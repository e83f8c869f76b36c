// `service`: the one entry to the machine's service from the command line.
// The service manager starts it as `service run`; an administrator (or the
// window, elevated) installs, pairs, starts, stops and removes it.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "cmd/tarnel-local/commands.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/log.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/platform/acl.hpp"
#include "internal/svc/logfile.hpp"
#include "internal/svc/svc.hpp"

namespace tarnel::cmd {

namespace {

// Turns one verb into work on the machine's service: run hosts the agent, install prepares the
// directory and pairs before it turns to the service manager, and any other verb goes to
// svc::Control as it is. ServiceCmd fills these options from the flags after the verb; only
// install reads the fields other than config_dir. serviceInstall hands back the code it used, so
// that noteInstall can take it out of the line it adds to install.log.
struct ServiceOptions {
  std::string code;
  std::string code_file;
  std::string tarnel;
  std::string name;
  std::string config_dir;
};

// The log file is closed only after RunAsService returns, so the agent's last records still reach
// it. Debug records are dropped by the level.
Error runService(const std::filesystem::path& dir) {
  auto file = std::make_shared<svc::RotatingFile>(dir / "agent.log");
  Logger log({std::make_shared<svc::FileThenStderr>(file)}, Level::Info);
  Error err = svc::RunAsService(dir, log);
  file->Close();
  return err;
}

// The error's text with the code taken out, should a message ever carry it.
std::string withoutCode(std::string text, const std::string& code) {
  if (code.empty()) return text;
  // Searches from the start again after each replacement, until none is left: "bad AB12, AB12"
  // becomes "bad …, …". An empty code would match at 0 for ever, hence the return above.
  for (size_t at; (at = text.find(code)) != std::string::npos;) text.replace(at, code.size(), "…");
  return text;
}

// One line per install attempt: the window only learns that an elevated run
// failed, not why.
void noteInstall(const std::filesystem::path& dir, const Error& outcome, const std::string& code) {
  if (dir.empty()) return;
  std::error_code ec;
  // An install can fail before anything has made the directory, for one when the code file cannot
  // be read. It is made here so that this attempt is recorded too; if that fails, the note is
  // dropped.
  if (!std::filesystem::exists(dir, ec) && fsutil::MkdirOwnerOnly(dir)) return;
  std::string line = timeutil::FormatRFC3339(Now(), timeutil::Zone::Local) + " service install: " +
                     (outcome ? "FAILED: " + withoutCode(outcome.Text(), code) : std::string("ok")) + "\n";
  std::filesystem::path path = dir / "install.log";
#ifdef _WIN32
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (out) out << line;
#else
  // O_NOFOLLOW makes the open fail on a symbolic link, so the line is not added to some other
  // file. The mode 0600 counts only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // A line that could not be written is lost; the outcome is still returned.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
#endif
}

// The code is set before the first step that can fail, so the caller can strip it from whatever
// error comes back.
Error serviceInstall(const std::filesystem::path& dir, const ServiceOptions& opt, std::string& code) {
  code = opt.code;
  if (!opt.code_file.empty()) {
    // A code file wins over --code, whose value is then not used for pairing.
    Result<std::string> read = svc::ReadCode(fsutil::FromUtf8(opt.code_file));
    if (!read) return Errorf("the pairing code could not be read: %w", read.error());
    code = *read;
  }
  // Must come before the pairing, which writes the account and its secrets into this directory.
  if (Error e = platform::protectDir(dir, platform::kServiceDirSDDL)) return e;
  if (!code.empty()) {
    Args connect = {"--code", code, "--mode", "service", "--config-dir", fsutil::ToUtf8(dir)};
    if (!opt.tarnel.empty()) connect.insert(connect.end(), {"--tarnel", opt.tarnel});
    if (!opt.name.empty()) connect.insert(connect.end(), {"--name", opt.name});
    // A failed pairing ends here, before the service manager is asked for anything.
    if (Error e = ConnectCmd(connect)) return e;
  } else if (!opt.tarnel.empty()) {
    return NewError("service install: --tarnel without --code pairs nothing");
  }
  svc::State st = svc::Query(dir);
  if (!st.Error.empty()) return NewError(st.Error);
  std::string where = fsutil::ToUtf8(dir);
  // A new service is installed but not started, a running one is restarted, and a stopped one is
  // left stopped. A pairing made above stays even if this part fails.
  if (!st.Installed) {
    if (Error e = svc::Control("install", dir)) return e;
    fmt::print(stdout, "installed as {} (config in {}); start it with: tarnel-local service start\n",
               svc::kName, where);
  } else if (st.Running) {
    // The running agent started before this pairing; a restart makes it begin again from the
    // config now on disk.
    if (Error e = svc::Control("restart", dir)) return e;
    fmt::print(stdout, "{} was already installed: restarted with the new pairing (config in {})\n",
               svc::kName, where);
  } else {
    fmt::print(stdout, "{} was already installed (config in {}); start it with: tarnel-local service start\n",
               svc::kName, where);
  }
  std::fflush(stdout);
  return {};
}

}  // namespace

Error ServiceCmd(const Args& args) {
  if (args.empty())
    return NewError(
        "service install [--code … | --code-file … ] [--tarnel …] | uninstall | start | stop | restart | "
        "status | "
        "run");
  const std::string& verb = args[0];
  ServiceOptions opt;
  flags::FlagSet fs("service " + verb);
  fs.StringVar(opt.code, "code", "", "pairing code (install only)");
  fs.StringVar(opt.code_file, "code-file", "",
               "file holding the pairing code; read and removed (install only)");
  fs.StringVar(
      opt.tarnel, "tarnel", "",
      "Tarnel base URL — ignored unless TARNEL_LOCAL_TARNEL is set; the build's Tarnel is what it pairs "
      "with");
  fs.StringVar(opt.name, "name", "", "name for this computer in the Tarnel");
  fs.StringVar(opt.config_dir, "config-dir", fsutil::ToUtf8(svc::Dir()), "machine-wide config directory");
  // The verb is taken from the first place before any flag is parsed, so flags count only after
  // it.
  if (auto parsed = fs.Parse(Args(args.begin() + 1, args.end())); !parsed) return parsed.error();
  std::filesystem::path dir = fsutil::FromUtf8(opt.config_dir);

  if (verb == "run") return runService(dir);
  if (verb == "install") {
    std::string code;
    Error outcome = serviceInstall(dir, opt, code);
    // Success and failure are both noted, and the outcome is returned unchanged. A flag error
    // returns earlier and leaves no line.
    noteInstall(dir, outcome, code);
    return outcome;
  }
  // Unknown verbs are passed on too; svc::Control is what refuses them.
  return svc::Control(verb, dir);
}

}  // namespace tarnel::cmd
