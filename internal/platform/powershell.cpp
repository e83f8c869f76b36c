#include "internal/platform/powershell.hpp"

#include <mutex>

#include "internal/base/strutil.hpp"

namespace tarnel::platform::powershell {

// The platform's own program (powershell_windows.cpp, powershell_linux.cpp).
std::string defaultProgram();

namespace {

std::mutex program_mu;
std::string program_override;

bool isSingleQuote(char32_t r) {
  return r == U'\'' || r == U'\u2018' || r == U'\u2019' || r == U'\u201A' || r == U'\u201B';
}

}  // namespace

std::string QuoteSingle(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  while (!value.empty()) {
    auto [r, n] = strutil::DecodeRune(value);
    if (n == 0) n = 1;
    std::string_view piece = value.substr(0, n);
    out += piece;
    if (isSingleQuote(r)) out += piece;
    value.remove_prefix(n);
  }
  return out;
}

std::vector<std::string> Args(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
}

void SetProgram(std::string path) {
  std::lock_guard lock(program_mu);
  program_override = std::move(path);
}

std::string Program() {
  std::lock_guard lock(program_mu);
  return program_override.empty() ? defaultProgram() : program_override;
}

Error Run(const Context& ctx, std::string_view script, std::chrono::milliseconds deadline,
          std::string* output) {
  std::string program = Program();
  if (program.empty()) return ErrNoPowerShell;
  auto [run_ctx, cancel] = WithTimeout(ctx, deadline);
  Result<proc::Output> out = proc::Run(run_ctx, {.program = program, .args = Args(script)});
  cancel();
  if (!out) return out.error();
  if (output != nullptr) *output = out->output;
  if (Error e = proc::ExitError(*out)) return e;
  return {};
}

std::string CommandLineArg(std::string_view arg) {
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

std::string ProgramPath(std::string_view path) {
  if (path.find_first_of("[*?") == std::string_view::npos) return std::string(path);
  std::string out;
  for (char c : path) {
    if (c == '[' || c == '*' || c == '?') {
      out += '[';
      out += c;
      out += ']';
    } else if (c == '`') {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tarnel::platform::powershell
