// The UAC prompt: PowerShell's Start-Process with the verb RunAs starts the
// program elevated, waits for it and passes its exit code on.
#include <chrono>
#include <string>

#include "internal/print/install_helper.hpp"
#include "internal/print/powershell.hpp"

namespace tarnel::print {

namespace {

// One argument of a Windows command line, quoted completely: backslashes
// before a quote (or the end) doubled, quotes escaped.
std::string quoteArg(const std::string& arg) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace

ElevateFunc Elevator(std::filesystem::path program) {
  return [program = std::move(program)](const Context& ctx, const std::vector<std::string>& args) -> Error {
    std::string line;
    for (const std::string& a : args) {
      if (!line.empty()) line += ' ';
      line += quoteArg(a);
    }
    std::string script = "$p = Start-Process -FilePath " + psLiteral(program.string()) + " -ArgumentList " +
                         psLiteral(line) +
                         " -Verb RunAs -Wait -PassThru -WindowStyle Hidden; exit $p.ExitCode";
    auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::minutes(5));
    PsResult r = ps(run_ctx, script);
    cancel();
    if (!r.Failure) return {};
    std::string text = r.Text();
    if (declinedText(text)) return ErrAdminDeclined;
    return elevationFailed(text, r.Failure);
  };
}

}  // namespace tarnel::print
