// The Windows registrar: each virtual queue a Windows printer with an IPP port
// on the loopback server, made and removed through PowerShell, with one retry
// through the elevation prompt when a change is refused.
#include <chrono>
#include <filesystem>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/printer/registrar.hpp"

namespace tarnel::printer {

namespace scripts {

using platform::powershell::Literal;

std::string WindowsName(std::string_view os_name) {
  return strutil::ReplaceAll(os_name, "_", " ");
}

std::string WindowsURI(std::string_view uri) {
  std::string out(uri);
  if (size_t at = out.find("ipp://"); at != std::string::npos) out.replace(at, 6, "http://");
  return out;
}

// Get-Printer and Remove-Printer read -Name as a wildcard pattern: a queue
// called "MORVIK Tarnel [2]" or "MORVIK Tarnel*" would answer for, or
// remove, other printers. Each script picks its printer by exact name.
std::string pick(std::string_view os_name) {
  return "$ErrorActionPreference = 'Stop'\n$p = @(Get-Printer | Where-Object { $_.Name -eq " +
         Literal(WindowsName(os_name)) + " })\nif ($p.Count -eq 0) { throw 'printer not found' }";
}

std::string Exists(std::string_view os_name) {
  return pick(os_name);
}

std::string Register(std::string_view os_name, std::string_view uri) {
  return "Add-Printer -Name " + Literal(WindowsName(os_name)) + " -IppURL " + Literal(WindowsURI(uri)) +
         " -ErrorAction Stop";
}

std::string Unregister(std::string_view os_name) {
  // On a line of its own: an error's text quotes the line it came from, and
  // this one must not read as "not found".
  return pick(os_name) + "\n$p | Remove-Printer";
}

std::string PortName(std::string_view os_name) {
  return pick(os_name) + "\n$p[0].PortName";
}

std::string Physical() {
  return "Get-Printer | Select-Object -ExpandProperty Name";
}

namespace {

// The inside of a PowerShell double-quoted string holding s as it is: the
// backtick, the dollar sign and every character PowerShell takes for a
// double quote are escaped with a backtick.
std::string doubleQuotedInside(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [r, n] = strutil::DecodeRune(s);
    if (n == 0) n = 1;
    if (r == U'`' || r == U'$' || r == U'"' || r == 0x201C || r == 0x201D || r == 0x201E) out += '`';
    out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string Elevated(std::string_view script) {
  // A declined prompt is Start-Process's error: under 'Stop' it fails the run,
  // where "exit $p.ExitCode" alone would exit 0 as if the change were made.
  return "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath powershell.exe -Verb RunAs -Wait "
         "-PassThru -WindowStyle Hidden "
         "-ArgumentList '-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-Command',\"" +
         doubleQuotedInside(platform::powershell::CommandLineArg(script)) + "\"; exit $p.ExitCode";
}

}  // namespace scripts

namespace {

constexpr auto kScriptDeadline = std::chrono::seconds(60);
// The elevated run waits on a person at the prompt, and starts a second
// PowerShell of its own: a minute is not enough for both.
constexpr auto kElevatedDeadline = std::chrono::minutes(5);

platform::powershell::Output run(const Context& ctx, std::string_view script,
                                 std::chrono::seconds deadline = kScriptDeadline) {
  auto [run_ctx, cancel] = WithTimeout(ctx, deadline);
  platform::powershell::Output r = platform::powershell::Run(run_ctx, script);
  cancel();
  return r;
}

// Windows asks the person for administrator rights; the deadline includes
// the time the person takes to answer.
Error elevated(const Context& ctx, std::string_view script) {
  return run(ctx, scripts::Elevated(script), kElevatedDeadline).Failure;
}

class osRegistrar final : public Registrar {
 public:
  explicit osRegistrar(std::unique_ptr<portStore> ports) : ports_(std::move(ports)) {}

  bool exists(const Context& ctx, const std::string& name) {
    return !run(ctx, scripts::Exists(name)).Failure;
  }

  Error Register(const Context& ctx, const std::string& name, const std::string&,
                 const std::string& uri) override {
    const std::string script = scripts::Register(name, uri);
    platform::powershell::Output first = run(ctx, script);
    if (first.Failure) {
      const std::string kept = first.Text();
      if (elevated(ctx, script))
        return Errorf("no se pudo crear la impresora: %s. Como administrador en PowerShell: %s", kept,
                      script);
      if (!exists(ctx, name))
        return Errorf("Add-Printer no dejó la impresora creada (%s). Como administrador en PowerShell: %s",
                      kept, script);
    }
    if (ports_) {
      if (Error err = ports_->Remember(name, uri))
        return Errorf("la impresora se creó pero su dirección no se pudo anotar: %w", err);
    }
    return {};
  }

  Result<std::string> RegisteredURI(const Context& ctx, const std::string& name) override {
    platform::powershell::Output r = run(ctx, scripts::PortName(name));
    if (r.Failure) {
      if (ports_) ports_->Forget(name);
      return std::string();
    }
    if (ports_) {
      if (std::string noted = ports_->Recall(name); !noted.empty()) return noted;
    }
    return std::string(strutil::TrimSpace(r.Out));
  }

  Error Unregister(const Context& ctx, const std::string& name) override {
    Error err = unregister(ctx, name);
    if (ports_) ports_->Forget(name);
    return err;
  }

 private:
  Error unregister(const Context& ctx, const std::string& name) {
    const std::string script = scripts::Unregister(name);
    platform::powershell::Output r = run(ctx, script);
    if (!r.Failure) return {};
    const std::string text = r.Text();
    // There was no such printer (English or Spanish Windows; the message may begin the sentence).
    if (strutil::ContainsFold(text, "not found") || strutil::ContainsFold(text, "no se encuentra")) return {};
    if (!exists(ctx, name)) return {};
    if (elevated(ctx, script)) return Errorf("Remove-Printer: %s", text);
    return {};
  }

  std::unique_ptr<portStore> ports_;
};

}  // namespace

std::shared_ptr<Registrar> NewPowerShellRegistrar(const std::string& spool_dir) {
  std::string path;
  if (!spool_dir.empty()) path = fsutil::ToUtf8(fsutil::FromUtf8(spool_dir) / kPortsFile);
  return std::make_shared<osRegistrar>(std::make_unique<portStore>(path));
}

std::vector<std::string> PowerShellPhysicalPrinters(const Context& ctx) {
  platform::powershell::Output r = run(ctx, scripts::Physical());
  std::vector<std::string> names;
  if (r.Failure) return names;
  for (const std::string& line : strutil::Split(r.Out, "\n")) {
    std::string_view name = strutil::TrimSpace(line);
    if (name.empty() || strutil::HasPrefixFold(name, "MORVIK Tarnel")) continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace tarnel::printer
