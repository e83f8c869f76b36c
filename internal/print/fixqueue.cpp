/*
 * Turns a repair order into a PowerShell script, runs it under a time limit and reads the answer.
 * FixQueue hands repoint to Repoint and takes the other actions through fixScript, ps and answer;
 * CancelJob goes the same way with its own script. The scripts stop at the first error and write
 * OK last, so success needs both a run without Failure and output that ends in OK. Queue names and
 * hosts enter a script through Literal, which quotes them.
 */
#include "internal/print/fixqueue.hpp"

#include <chrono>

#include "internal/base/strutil.hpp"
#include "internal/print/install.hpp"
#include "internal/print/powershell.hpp"
#include "internal/print/repoint.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

// Action and queue are written even when empty, as the queue of start_spooler may be; the other
// fields only when they hold something.
json::Ordered FixSpec::ToJson() const {
  json::Ordered o = json::Ordered::object();
  o["action"] = Action;
  o["queue"] = Queue;
  if (!Host.empty()) o["host"] = Host;
  if (!JobIDs.empty()) o["job_ids"] = JobIDs;
  if (!From.empty()) o["from"] = From;
  if (!To.empty()) o["to"] = To;
  return o;
}

Result<FixSpec> FixSpec::FromJson(const json::Value& v) {
  FixSpec s;
  if (Error e = json::ExpectObject(v)) return Fail(e);
  if (Error e = json::Get(v, "action", s.Action)) return Fail(e);
  if (Error e = json::Get(v, "queue", s.Queue)) return Fail(e);
  if (Error e = json::Get(v, "host", s.Host)) return Fail(e);
  if (Error e = json::Get(v, "job_ids", s.JobIDs)) return Fail(e);
  if (Error e = json::Get(v, "from", s.From)) return Fail(e);
  if (Error e = json::Get(v, "to", s.To)) return Fail(e);
  return s;
}

// The text is lowered first, so a new entry in the list must be in lower case or it can never
// match.
bool needsAdmin(std::string_view text) {
  std::string t = strutil::ToLower(text);
  for (std::string_view w :
       {"access is denied", "access was denied", "acceso denegado", "0x80070005", "forbidden",
        "not authorized", "no autorizado", "permission denied", "permiso denegado", "unauthorized"}) {
    if (t.find(w) != std::string::npos) return true;
  }
  return false;
}

namespace {

std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const std::string& l : ls) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

// The print cmdlets' -Name and -PrinterName take wildcard patterns: a queue
// called "Oficina*" or "Planta [2]" would reach other queues. Every queue is
// therefore picked by exact name, and a name that picks none is an error
// rather than a quiet "OK".
std::string pickPrinter(std::string_view q) {
  // q must already be a quoted literal. The @( ) keeps $p an array even for one match, so Count
  // and $p[0] work.
  return "$p = @(Get-Printer | Where-Object { $_.Name -eq " + std::string(q) +
         " })\nif ($p.Count -eq 0) { throw 'no queue has that exact name' }";
}

// The same choice as a CIM object, which Set-CimInstance and Invoke-CimMethod take from the pipe.
std::string pickCim(std::string_view q) {
  return "$p = @(Get-CimInstance Win32_Printer | Where-Object { $_.Name -eq " + std::string(q) +
         " })\nif ($p.Count -eq 0) { throw 'no queue has that exact name' }";
}

bool badHostChar(char c) {
  return c == ' ' || c == '\'' || c == '"' || c == '`' || c == '$' || c == ';' || c == '|' || c == '&';
}

// A run that ended well but did not write OK last is still an error, with "unexpected answer" as
// its cause.
Error answer(const PsResult& r, std::string_view action, std::string_view queue) {
  std::string out = r.Text();
  if (!r.Failure && strutil::TrimSpace(r.Out).ends_with("OK")) return {};
  if (needsAdmin(out)) return Errorf("%w: %s", ErrNeedsAdmin, out);
  Error cause = r.Failure ? r.Failure : NewError("unexpected answer");
  return Errorf("print: %s on %s: %w: %s", action, queue, cause, out);
}

}  // namespace

Result<std::string> fixScript(const FixSpec& spec) {
  const std::string q = Literal(spec.Queue);
  const std::string stop = "$ErrorActionPreference = 'Stop'";
  const std::string ok = "Write-Output 'OK'";
  if (spec.Action == "online")
    return lines({stop, pickCim(q), "$p | Set-CimInstance -Property @{WorkOffline = $false}", ok});
  if (spec.Action == "resume")
    return lines({stop, pickCim(q), "$p | Invoke-CimMethod -MethodName Resume | Out-Null", ok});
  if (spec.Action == "remove") return lines({stop, pickPrinter(q), "$p | Remove-Printer", ok});
  if (spec.Action == "clear_jobs") {
    // With no ids the script would match no job, find none left and answer OK.
    if (spec.JobIDs.empty()) return Fail(ErrFixNotApplicable);
    std::vector<std::string> ids;
    for (int64_t id : spec.JobIDs) ids.push_back(std::to_string(id));
    // The queue is looked up again on every look: after a spooler restart
    // the object of the first look no longer answers.
    const std::string left = "@(Get-Printer | Where-Object { $_.Name -eq " + q +
                             " } | ForEach-Object { Get-PrintJob -PrinterObject $_ } | Where-Object { $ids "
                             "-contains $_.Id })";
    // After the removal the script looks up to ten times, a second apart. If jobs remain it
    // restarts the spooler, which serves every queue of the computer, and looks once more.
    return lines({stop, "$ids = @(" + strutil::Join(ids, ",") + ")", "$left = " + left,
                  "$left | Remove-PrintJob", "$left = @()", "for ($i = 0; $i -lt 10; $i++) {",
                  "  Start-Sleep -Seconds 1", "  $left = " + left, "  if ($left.Count -eq 0) { break }", "}",
                  "if ($left.Count -gt 0) {", "  Restart-Service -Name Spooler -Force", "  $left = " + left,
                  "  if ($left.Count -gt 0) { throw 'the jobs are still there after the spooler restart' }",
                  "}", ok});
  }
  if (spec.Action == "wsd_to_tcp") {
    std::string host(strutil::TrimSpace(spec.Host));
    if (host.empty() || std::any_of(host.begin(), host.end(), badHostChar)) return Fail(ErrNotAnAddress);
    const std::string port = Literal("IP_" + host);
    // The port has to exist before Set-Printer can name it. It is added only if no port has that
    // name, so a repeated repair uses the one already there.
    return lines({stop,
                  "if (-not (Get-PrinterPort | Where-Object { $_.Name -eq " + port +
                      " })) { Add-PrinterPort -Name " + port + " -PrinterHostAddress " + Literal(host) + " }",
                  pickPrinter(q), "$p | Set-Printer -PortName " + port, ok});
  }
  if (spec.Action == "start_spooler") return lines({stop, "Start-Service -Name Spooler", ok});
  // An unknown action ends here, and so would repoint, which FixQueue takes out beforehand.
  return Fail(ErrFixNotApplicable);
}

std::string cancelJobScript(std::string_view queue, int64_t id) {
  return lines({"$ErrorActionPreference = 'Stop'", pickPrinter(Literal(queue)),
                "Remove-PrintJob -PrinterObject $p[0] -ID " + std::to_string(id), "Write-Output 'OK'"});
}

Error FixQueue(const Context& parent, const FixSpec& spec) {
  if (spec.Action == "repoint") {
    Error e = Repoint(spec.Queue, spec.From, spec.To);
    // A queue that has already left the old address needs no move, so this counts as done.
    if (!e || Is(e, ErrQueueMoved)) return {};
    // The cause goes in as text, so Is finds ErrNeedsAdmin in the new error.
    if (needsAdmin(e.Text())) return Errorf("%w: %s", ErrNeedsAdmin, e.Text());
    return e;
  }
  Result<std::string> script = fixScript(spec);
  // A refused order returns here, before PowerShell is started.
  if (!script) return script.error();
  auto [ctx, cancel] = WithTimeout(parent, 90s);
  PsResult r = ps(ctx, *script);
  cancel();
  return answer(r, spec.Action, spec.Queue);
}

Error CancelJob(const Context& parent, const std::string& queue, int64_t id) {
  auto [ctx, cancel] = WithTimeout(parent, 30s);
  PsResult r = ps(ctx, cancelJobScript(queue, id));
  cancel();
  std::string out = r.Text();
  // The same test for success as in answer; only the wording of the failure differs, as it names
  // the job.
  if (!r.Failure && strutil::TrimSpace(r.Out).ends_with("OK")) return {};
  if (needsAdmin(out)) return Errorf("%w: %s", ErrNeedsAdmin, out);
  Error cause = r.Failure ? r.Failure : NewError("unexpected answer");
  return Errorf("print: cancelling job %d on %s: %w: %s", id, queue, cause, out);
}

}  // namespace tarnel::print
