// `ipp-poc`: the virtual printer's IPP server alone, without an account or a
// session, printing one line for every document the print system sends.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cmd/tarnel-local/commands.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/signals.hpp"
#include "internal/printer/printer.hpp"

namespace tarnel::cmd {

namespace {

// The lock keeps lines whole when a job is reported while another thread writes, and the flush
// sends each text out at once even when stdout is a pipe, which is otherwise buffered.
void writeOut(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Error IppPocCmd(const Args& args) {
  std::string addr, spool;
  std::vector<std::string> queues;
  flags::FlagSet fs("ipp-poc");
  fs.StringVar(addr, "addr", "127.0.0.1:63100", "listen address");
  fs.StringVar(spool, "spool", "./spool", "directory where received jobs are written");
  fs.StringsVar(queues, "queue", "extra dedicated queue slug (repeatable); 'general' always exists");
  // Asking for help counts as success, while a wrong option exits with 2 here, because a returned
  // Error would give 1.
  if (auto parsed = fs.Parse(args); !parsed) {
    if (Is(parsed.error(), flags::ErrHelp)) return {};
    std::exit(2);
  }

  // Made before the server and the hint, so a parent that has read "Ctrl-C to stop." can send its
  // signal at once.
  StopSignals stop;

  auto [ctx, cancel] = WithCancel(Background());
  printer::Server server;
  server.Addr = addr;
  server.SpoolDir = spool;
  server.Queues = {"general"};
  // With --queue sales --queue front the list becomes general, sales, front.
  server.Queues.insert(server.Queues.end(), queues.begin(), queues.end());
  server.Logf = printer::StdLog;
  server.OnJob = [](printer::Job job) {
    writeOut(fmt::format("JOB {} queue={} declared={} sniffed={} bytes={} file={}\n", job.ID, job.Queue,
                         job.Format, job.Sniffed, job.Bytes, job.Path));
  };
  // Start comes before the hint: with a taken port, stdout stays empty and only stderr speaks.
  if (Error err = server.Start(ctx)) {
    std::string line = "ipp-poc: " + err.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return err;  // the status is 1; the line above already told why
  }

  writeOut(fmt::format(
      "Register the queue, then print anything to it:\n"
      "\n"
      "  Mac:      lpadmin -p MORVIK_Tarnel_PoC -E -v ipp://{0}/ipp/print -m everywhere\n"
      "  Windows:  Add-Printer -Name \"MORVIK Tarnel PoC\" -IppURL http://{0}/ipp/print\n"
      "  Remove:   lpadmin -x MORVIK_Tarnel_PoC   |   Remove-Printer -Name \"MORVIK Tarnel PoC\"\n"
      "\n"
      "Ctrl-C to stop.\n",
      addr));

  stop.Wait();
  // Ends the context given to Start, while the server object still exists.
  cancel();
  return {};
}

}  // namespace tarnel::cmd
