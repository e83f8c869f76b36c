/*
 * Holds the program's help as one constant string and hands it out through a single function. The
 * text is fixed at compile time and nothing here derives it from the commands: each command reads
 * its own flags, as update-apply does with its FlagSet, so a flag added or renamed there has to be
 * changed here by hand. It is a raw string, so spaces, quotes and line breaks come out just as
 * typed, and a closing parenthesis followed directly by a double quote inside the text would end
 * it early.
 */
#include "cmd/tarnel-local/commands.hpp"

namespace tarnel::cmd {

namespace {

// Descriptions start in column 28, on the synopsis's line or on the lines after it.
constexpr std::string_view kUsage = R"(usage: tarnel-local <command>

  run                      start the agent (window + tray)
  run --headless [--service] [--debug]
                           the agent alone: folders, queue, heartbeat — no window
  connect --code XXXX-XXXX --tarnel https://… [--name "PC de recepción"] [--mode session|service]
  connect morviktarnel://connect?code=…&tarnel=…
  service install [--code XXXX-XXXX | --code-file PATH] [--tarnel https://…] | uninstall | start | stop | restart | status
                           run the agent as a system service (no session, administered from the Tarnel)
  folders [--config-dir DIR] [add --channel <uuid|slug> PATH | remove <uuid>]
                           this computer's watched folders, on the Tarnel and in this
                           computer's own list (a service's: --config-dir of the
                           service, as administrator)
  send-to FILE...           open the «Send a file» drawer with these files (Explorer / Finder)
  send --channel <uuid|slug> [--force] FILE
                           send one file through a channel and wait for its status
  printers [--service] [--quick]
                           the printers THIS process sees, what each can do and
                           what the Tarnel would recognise it by (run it as the
                           service account too: PsExec -s tarnel-local.exe printers)
  fleet scan [--range 192.168.1.0/24]… [--community public] [--json]
                           which printers answer on this network (default: its own /24s)
  fleet read HOST [--extra name=oid]… [--json]
                           supplies, page counters, status and alerts of one printer
  fleet walk HOST [--root 1.3.6.1.4.1] [--json]
                           every OID under a root: how a vendor's private counters are found
  install-printer --spec-file PATH --result-file PATH
                           install one printer for the person at this computer; run
                           elevated by the window (UAC / macOS password), never by hand
  fix-queue --spec-file PATH --result-file PATH
                           fix one printer queue for the person (enable, online, clear
                           jobs, WSD to TCP/IP, remove a copy); elevated by the window
  update-apply --installer FILE.msi [--version V]
                           Windows, as administrator: stop the service, install the
                           .msi silently, start it again (what the service runs by
                           itself after it downloads and verifies a release)
  doctor                   what this computer knows, and whether the Tarnel answers
  ipp-poc [--addr 127.0.0.1:63100] [--spool DIR] [--queue slug]…
                           F0: IPP server that logs what the OS sends
  version)";

}  // namespace

// Returns a view of the constant, with no copy made. The literal lives as long as the program, so
// a caller may keep the view. The text ends right after its last word, without a line break, so a
// caller that wants one adds it.
std::string_view UsageText() {
  return kUsage;
}

}  // namespace tarnel::cmd
