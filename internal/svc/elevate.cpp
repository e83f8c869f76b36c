// Elevated runs of the program's own executable through the UAC prompt, and
// the code file that carries a pairing code to the elevated process.
#include <cstdlib>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/sysenv.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/platform/process.hpp"
#include "internal/svc/svc.hpp"

namespace tarnel::svc {

namespace ps = platform::powershell;

namespace {

std::string single(std::string_view v) {
  return "'" + ps::QuoteSingle(v) + "'";
}

// One deadline for the whole of an elevated operation.
Error elevate(const Context& ctx, const std::vector<std::string>& args) {
  Result<std::filesystem::path> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  auto [run_ctx, cancel] = WithTimeout(ctx, kElevationDeadline);
  ps::Output run = ps::Run(run_ctx, elevateCommand(fsutil::ToUtf8(*exe), args));
  cancel();
  if (!run.Failure) return {};
  return elevationError(run.Failure, run.Text());
}

}  // namespace

std::string elevateCommand(std::string_view exe, const std::vector<std::string>& args) {
  std::string list;
  for (const std::string& a : args) {
    if (!list.empty()) list += ',';
    // The elevated process gets one command line built from the list: an
    // argument that would split or lose its quotes is quoted for it first.
    bool needs = a.empty() || a.find_first_of(" \t\"") != std::string::npos;
    list += single(needs ? ps::CommandLineArg(a) : a);
  }
  // A declined prompt is Start-Process's error: under 'Stop' it ends the run
  // with a failure and its words, where "exit $p.ExitCode" alone would exit 0.
  return "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath " + single(ps::ProgramPath(exe)) +
         " -Verb RunAs -Wait -PassThru -ArgumentList " + list + "; exit $p.ExitCode";
}

Error elevationError(const Error& run_err, std::string_view output) {
  std::string_view text = strutil::TrimSpace(output);
  if (text.find("canceled by the user") != std::string_view::npos ||
      text.find("cancelada por el usuario") != std::string_view::npos)
    return ErrPasswordNotGiven;
  if (text.empty()) return Errorf("%w: %s", ErrNoElevation, run_err ? run_err.Text() : std::string("failed"));
  return Errorf("%w: %s", ErrNoElevation, text);
}

Result<std::filesystem::path> writeCode(std::string_view code) {
  if (code.empty()) return Fail(ErrNoCode);
  Result<std::string> rnd = crypto::RandomBytes(12);
  if (!rnd) return Fail(rnd.error());
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Errorf("the pairing code could not be handed over: %s", ec.message()));
  std::filesystem::path file = tmp / ("tarnel-local-code-" + crypto::HexEncode(*rnd));
  if (Error e = fsutil::WriteFileAtomic(file, code, {.mode = 0600, .refuse_symlink = true, .sync = false})) {
    std::error_code gone;
    std::filesystem::remove(file, gone);  // the write's own error is the one reported
    return Fail(Errorf("the pairing code could not be handed over: %w", e));
  }
  return file;
}

Result<std::string> ReadCode(const std::filesystem::path& path) {
  Result<std::string> data =
      fsutil::ReadFile(path, {.refuse_symlink = true, .max_bytes = 64 * 1024, .regular_only = true});
  std::error_code ec;
  std::filesystem::remove(path, ec);  // whether or not it could be read; a failure leaves nothing to do
  if (!data) return Fail(data.error());
  return std::string(strutil::TrimSpace(*data));
}

std::vector<std::string> installArgs(const std::filesystem::path& code_file, std::string_view name,
                                     std::string_view address) {
  std::vector<std::string> args = {"service", "install", "--code-file", fsutil::ToUtf8(code_file)};
  if (!name.empty()) {
    args.emplace_back("--name");
    args.emplace_back(name);
  }
  // The build's Tarnel is what a service pairs with unless the override is on.
  if (!address.empty() && !sysenv::Getenv("TARNEL_LOCAL_TARNEL").empty()) {
    args.emplace_back("--tarnel");
    args.emplace_back(address);
  }
  return args;
}

Error Install(const Context& parent, std::string_view code, std::string_view name, std::string_view address) {
  Result<std::filesystem::path> file = writeCode(code);
  if (!file) return file.error();
  auto [ctx, cancel] = WithTimeout(parent, kElevationDeadline);
  Error err = elevate(ctx, installArgs(*file, name, address));
  if (!err) err = elevate(ctx, {"service", "start"});
  cancel();
  // The elevated process normally removed it already.
  std::error_code ec;
  std::filesystem::remove(*file, ec);
  return err;
}

Error control(const Context& parent, std::string_view verb) {
  auto [ctx, cancel] = WithTimeout(parent, kElevationDeadline);
  Error err = elevate(ctx, {"service", std::string(verb)});
  cancel();
  return err;
}

Error RunElevated(const Context& parent, const std::vector<std::string>& args) {
  auto [ctx, cancel] = WithTimeout(parent, kElevationDeadline);
  Error err = elevate(ctx, args);
  cancel();
  return err;
}

}  // namespace tarnel::svc
