/*
 * Moves a queue by running one PowerShell script and reading the verdict it prints last. Repoint
 * checks and trims both addresses, runs windowsRepointScript under its own timeout, and turns OK
 * into success and SKIP into ErrQueueMoved; any other ending becomes an error that carries the
 * output. The script adds the new port before it switches the queue, so a failure while adding it
 * leaves the queue on its old port.
 */
#include "internal/print/repoint.hpp"

#include <chrono>

#include "internal/base/context.hpp"
#include "internal/base/strutil.hpp"
#include "internal/print/fixqueue.hpp"
#include "internal/print/install.hpp"
#include "internal/print/powershell.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

std::string windowsRepointScript(const std::string& queue, const std::string& from, const std::string& to) {
  const std::string q = Literal(queue), f = Literal(from), t = Literal(to), p = Literal("IP_" + to);
  // Queues and ports are picked by exact name: -Name takes wildcards.
  return "$ErrorActionPreference = 'Stop'\n"
         "$p = @(Get-Printer | Where-Object { $_.Name -eq " +
         q +
         " })\n"
         "if ($p.Count -eq 0) { throw 'no queue has that exact name' }\n"
         "$port = Get-PrinterPort | Where-Object { $_.Name -eq $p[0].PortName } | Select-Object -First 1\n"
         "if (-not $port -or \"$($port.PrinterHostAddress)$($port.LprHostAddress)\" -ne " +
         f +
         ") { Write-Output 'SKIP'; exit 0 }\n"
         "if (-not (Get-PrinterPort | Where-Object { $_.Name -eq " +
         p +
         " })) {\n"
         "  if ($port.Protocol -eq 2) {\n"
         "    Add-PrinterPort -Name " +
         p + " -LprHostAddress " + t +
         " -LprQueueName $port.LprQueueName\n"
         "  } else {\n"
         "    $number = if ($port.PortNumber) { $port.PortNumber } else { 9100 }\n"
         "    Add-PrinterPort -Name " +
         p + " -PrinterHostAddress " + t +
         " -PortNumber $number\n"
         "  }\n"
         "}\n"
         "$p | Set-Printer -PortName " +
         p +
         "\n"
         "Write-Output 'OK'\n";
}

Error Repoint(const std::string& queue, const std::string& from_text, const std::string& to_text) {
  if (!validHost(from_text) || !validHost(to_text)) return ErrNotAnAddress;
  const std::string from(strutil::TrimSpace(from_text)), to(strutil::TrimSpace(to_text));
  // A move half done is worse than none: it gets its own minute whatever the
  // caller has left.
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  PsResult r = ps(ctx, windowsRepointScript(queue, from, to));
  cancel();
  std::string out = r.Text();
  if (r.Failure) return Errorf("print: moving %s: %w: %s", queue, r.Failure, out);
  std::string_view answer = strutil::TrimSpace(r.Out);
  // Only the end is compared, so anything printed before the verdict does no harm.
  if (answer.ends_with("OK")) return {};
  if (answer.ends_with("SKIP")) return ErrQueueMoved;
  return Errorf("print: moving %s: %s", queue, out);
}

}  // namespace tarnel::print
