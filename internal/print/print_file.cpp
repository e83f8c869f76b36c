/*
 * Prints one document by choosing a road from the options and from what the computer has. Print
 * settles the queue name first, then sends a job with a PIN to printHeld, and any other to
 * SumatraPDF if sumatra() finds it or else to the PrintTo script. A road that fails returns its
 * error; no other road is tried after it. The configured program path is the only state shared
 * between calls, and a lock guards it.
 */
#include "internal/print/print_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "internal/base/context.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/print/ipp_print.hpp"
#include "internal/print/powershell.hpp"

namespace tarnel::print {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Guards sumatra_path: ConfigureSumatra writes under the exclusive lock, and ConfiguredSumatra
// copies under the shared one, so no reference outlives the lock.
std::shared_mutex sumatra_mu;
std::string sumatra_path;

// The queue as this computer names it, or the reason it cannot be used. The
// name is matched against the queues the caller keeps; one not there is
// used as given, and the road taken says what went wrong.
Result<std::string> localQueue(std::string_view queue, const std::vector<Info>& local) {
  for (unsigned char c : queue) {
    // A double quote would end the quoted argument that printToScript builds around the name.
    if (c < 0x20 || c == 0x7F || c == '"') return Fail(Errorf("%q: %w", queue, ErrRefusedQueueName));
  }
  // An empty name would have the roads print on the default printer.
  if (strutil::TrimSpace(queue).empty()) return Fail(Errorf("%q: %w", queue, ErrNotOnComputer));
  for (const Info& i : local) {
    // Windows compares queue names without regard to case.
    if (strutil::EqualFold(i.Name, queue)) return i.Name;
  }
  return std::string(queue);
}

// Cuts at either separator by hand, so a Windows path gives its last part on any platform:
// "C:\a\b.pdf" becomes "b.pdf".
std::string baseName(const fs::path& file) {
  std::string s = fsutil::ToUtf8(file);
  auto sep = s.find_last_of("/\\");
  return sep == std::string::npos ? s : s.substr(sep + 1);
}

// The trimmed output of a failed run, or the failure itself when it said nothing.
std::string why(std::string output, const Error& failure) {
  std::string text(strutil::TrimSpace(output));
  return text.empty() ? failure.Text() : text;
}

// Asks Windows for the address behind the queue's port, then asks the printer itself whether it
// takes a PIN. Any doubt on the way, such as no address or no answer, ends in ErrNoPin, so the
// document isn't printed without being held.
Error printHeld(const Context& ctx, const std::string& queue, const fs::path& file, const Options& o) {
  PsResult r = ps(ctx, portHostScript(queue));
  std::string host(strutil::TrimSpace(r.Out));
  if (r.Failure || host.empty()) return ErrNoPin;
  std::string target = "socket://" + ipp::joinHostPort(host, 9100);
  auto caps = AskIPP(ctx, target);
  if (!caps || caps->Pin != true) return ErrNoPin;
  std::ifstream in(file, std::ios::binary);
  if (!in) return Errorf("open %s: %s", fsutil::ToUtf8(file), std::strerror(errno));
  return PrintIPP(ctx, target, baseName(file), o, in);
}

}  // namespace

Options OptionsFrom(int64_t copies, const std::map<std::string, json::Value>& options) {
  Options o;
  // The limit is applied before the cast, so 5000000000 becomes 2147483647 rather than wrapping;
  // zero and negative counts become 1.
  o.Copies = copies < 1 ? 1 : static_cast<int>(std::min<int64_t>(copies, INT32_MAX));
  auto find = [&](const char* key) -> const json::Value* {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
  };
  if (auto* v = find("duplex"); v && v->is_boolean()) o.Duplex = v->get<bool>();
  if (auto* v = find("color"); v && v->is_boolean()) o.Color = v->get<bool>();
  if (auto* v = find("paper"); v && v->is_string()) {
    std::string p = strutil::ToUpper(strutil::TrimSpace(v->get<std::string>()));
    if (p == "A3" || p == "A4" || p == "A5") o.Paper = p;
  }
  if (auto* v = find("pin")) {
    if (v->is_number_integer()) {
      // A JSON number can't keep leading zeros, so they are put back to four digits: 42 becomes
      // "0042". A PIN sent as a string is only trimmed.
      o.Pin = fmt::format("{:04d}", v->get<int64_t>());
    } else if (v->is_number_float()) {
      double d = std::trunc(v->get<double>());
      // The bound keeps the cast within int64_t, where an oversized double would be undefined
      // behaviour; 12.9 becomes "0012". A value outside it leaves Pin unset.
      if (std::isfinite(d) && std::fabs(d) < 1e15) o.Pin = fmt::format("{:04d}", static_cast<int64_t>(d));
    } else if (v->is_string()) {
      o.Pin = std::string(strutil::TrimSpace(v->get<std::string>()));
    }
  }
  return o;
}

void ConfigureSumatra(std::string_view path) {
  std::unique_lock lock(sumatra_mu);
  sumatra_path = std::string(strutil::TrimSpace(path));
}

std::string ConfiguredSumatra() {
  std::shared_lock lock(sumatra_mu);
  return sumatra_path;
}

std::vector<fs::path> sumatraCandidates(const std::string& configured, const fs::path& exe_dir,
                                        const std::function<std::string(const char*)>& env) {
  std::vector<fs::path> out;
  if (!configured.empty()) out.push_back(fsutil::FromUtf8(configured));
  if (!exe_dir.empty()) out.push_back(exe_dir / "SumatraPDF.exe");
  for (const char* var : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
    std::string dir = env(var);
    // An empty variable is skipped, as joining it would give a path relative to the current
    // folder.
    if (!dir.empty()) out.push_back(fsutil::FromUtf8(dir) / "SumatraPDF" / "SumatraPDF.exe");
  }
  return out;
}

std::string sumatra() {
  for (const fs::path& p : detail::platformSumatraCandidates(ConfiguredSumatra())) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A candidate that can't be examined is passed over like a missing one, and the search goes
    // on.
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return fsutil::ToUtf8(p);
  }
  return "";
}

std::string sumatraSettings(const Options& o) {
  std::vector<std::string> parts{fmt::format("{}x", o.Copies < 2 ? 1 : o.Copies)};
  // An unset Duplex or Color adds no word at all, which differs from false: false asks for
  // "simplex" or "monochrome".
  if (o.Duplex) parts.emplace_back(*o.Duplex ? "duplex" : "simplex");
  if (o.Color) parts.emplace_back(*o.Color ? "color" : "monochrome");
  if (!o.Paper.empty()) {
    parts.push_back("paper=" + o.Paper);
    parts.emplace_back("fit");
  }
  return strutil::Join(parts, ",");
}

std::vector<std::string> sumatraArgs(std::string_view queue, const Options& o, const fs::path& file) {
  return {"-print-to", std::string(queue), "-print-settings",   sumatraSettings(o),
          "-silent",   "-exit-when-done",  fsutil::ToUtf8(file)};
}

std::string printToScript(const fs::path& file, std::string_view queue) {
  // Two layers of quoting: the inner double quotes keep a queue name with blanks as one argument,
  // and Literal protects the whole from PowerShell. The inner layer relies on localQueue having
  // refused names with a double quote.
  return "$ErrorActionPreference = 'Stop'; Start-Process -FilePath " + Literal(fsutil::ToUtf8(file)) +
         " -Verb PrintTo -ArgumentList " + Literal("\"" + std::string(queue) + "\"") + " -Wait";
}

std::string portHostScript(std::string_view queue) {
  // The print cmdlets read -Name as a pattern: the queue and its port are
  // picked by their exact names instead.
  return "$p = Get-Printer | Where-Object { $_.Name -eq " + Literal(queue) +
         " } | Select-Object -First 1; if ($p) { $port = Get-PrinterPort | Where-Object { $_.Name -eq "
         "$p.PortName } "
         "| Select-Object -First 1; if ($port) { $port.PrinterHostAddress } }";
}

Error Print(std::string_view queue_name, const fs::path& file, const Options& o,
            const std::vector<Info>& local) {
  auto [ctx, cancel] = WithTimeout(Background(), 180s);
  // Calls cancel on every way out of the function, early returns included.
  struct Done {
    CancelFunc f;
    ~Done() { f(); }
  } done{cancel};

  auto queue = localQueue(queue_name, local);
  if (!queue) return queue.error();
  // This comes before the search for SumatraPDF, so a job with a PIN never reaches a road that
  // would print it at once.
  if (!o.Pin.empty()) return printHeld(ctx, *queue, file, o);

  int copies = o.Copies < 2 ? 1 : o.Copies;
  if (std::string program = sumatra(); !program.empty()) {
    auto out = proc::Run(ctx, {.program = program, .args = sumatraArgs(*queue, o, file)});
    if (!out) return Errorf("SumatraPDF: %s", out.error().Text());
    if (Error e = proc::ExitError(*out)) return Errorf("SumatraPDF: %s", why(out->output, e));
    return {};
  }
  // The PrintTo script carries only the file and the queue, so a paper choice is refused instead
  // of being silently dropped.
  if (!o.Paper.empty()) return ErrPaperWithoutSumatra;
  // One run makes one copy, all under the same 180-second limit. If the second of three fails, the
  // first has already been handed over and the third isn't tried.
  for (int i = 0; i < copies; ++i) {
    PsResult r = ps(ctx, printToScript(file, *queue));
    if (r.Failure) {
      return Errorf("PrintTo: %s (instala SumatraPDF para imprimir con copias y doble cara)",
                    why(r.Text(), r.Failure));
    }
  }
  return {};
}

}  // namespace tarnel::print
