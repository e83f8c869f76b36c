/*
 * Builds the text and arguments of PowerShell calls and runs them. Run takes the program from
 * Program(), puts the UTF-8 prefix before the script and hands the result of Args to proc::Run.
 * The program override is shared state behind a mutex; the quoting functions keep no state and can
 * be called from any thread.
 */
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

std::string Literal(std::string_view value) {
  return "'" + QuoteSingle(value) + "'";
}

std::string QuoteSingle(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  while (!value.empty()) {
    auto [r, n] = strutil::DecodeRune(value);
    // At least one byte is taken each time round, or the loop would never end.
    if (n == 0) n = 1;
    std::string_view piece = value.substr(0, n);
    out += piece;
    // The same bytes are added again, so a curly quote is doubled as itself and not as an
    // apostrophe.
    if (isSingleQuote(r)) out += piece;
    value.remove_prefix(n);
  }
  return out;
}

std::vector<std::string> Args(std::string_view script) {
  // -Command takes everything after it as script, so it has to stay last.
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

std::string Output::Text() const {
  std::string_view out = strutil::TrimSpace(Out), err = strutil::TrimSpace(Err);
  if (out.empty()) return std::string(err);
  if (err.empty()) return std::string(out);
  return std::string(out) + "\n" + std::string(err);
}

Output Run(const Context& ctx, std::string_view script) {
  Output r;
  std::string program = Program();
  if (program.empty()) {
    r.Failure = ErrNoPowerShell;
    return r;
  }
  std::string full(kUtf8Prefix);
  full += script;
  // A script's answer is its standard output alone.
  Result<proc::Output> child =
      proc::Run(ctx, {.program = program, .args = Args(full), .separate_stderr = true});
  if (!child) {
    r.Failure = child.error();
    return r;
  }
  r.Out = std::move(child->output);
  r.Err = std::move(child->error_output);
  // Out and Err are already filled in, so a script that exits with an error can still be quoted
  // through Text().
  r.Failure = proc::ExitError(*child);
  return r;
}

// Backslashes are held back until the next character shows what they mean. One backslash before a
// quote becomes three and the quote; before a letter it stays one.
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
  // For example, a`[1].exe becomes a?[[]1].exe; the closing bracket needs no change.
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
