#include "internal/print/powershell.hpp"

#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/platform/powershell.hpp"

namespace tarnel::print {

std::string PsResult::Text() const {
  std::string_view out = strutil::TrimSpace(Out), err = strutil::TrimSpace(Err);
  if (out.empty()) return std::string(err);
  if (err.empty()) return std::string(out);
  return std::string(out) + "\n" + std::string(err);
}

PsResult ps(const Context& ctx, std::string_view script) {
  PsResult r;
  std::string program = platform::powershell::Program();
  if (program.empty()) {
    r.Failure = platform::powershell::ErrNoPowerShell;
    return r;
  }
  std::string full(kUtf8Prefix);
  full += script;
  // A script's answer is its standard output alone.
  auto child =
      proc::Run(ctx, {.program = program, .args = platform::powershell::Args(full), .separate_stderr = true});
  if (!child) {
    r.Failure = child.error();
    return r;
  }
  r.Out = std::move(child->output);
  r.Err = std::move(child->error_output);
  r.Failure = proc::ExitError(*child);
  return r;
}

std::string psLiteral(std::string_view value) {
  return "'" + platform::powershell::QuoteSingle(value) + "'";
}

Result<std::vector<json::Value>> psRows(std::string_view out) {
  std::string_view text = strutil::TrimSpace(out);
  // PowerShell may still write a byte-order mark when the prefix could not act.
  text = strutil::TrimPrefix(text, "\xEF\xBB\xBF");
  std::vector<json::Value> rows;
  if (text.empty()) return rows;
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (text.front() == '{') {
    rows.push_back(std::move(*v));
    return rows;
  }
  if (!v->is_array()) return Fail(NewError("powershell: the answer is neither an object nor a list"));
  for (auto& row : *v) {
    if (!row.is_object()) return Fail(NewError("powershell: a row of the answer is not an object"));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tarnel::print
