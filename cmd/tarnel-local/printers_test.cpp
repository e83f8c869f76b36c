// `printers` run as the built program, with real PowerShell over the stand-in
// Windows cmdlets for the queues and ippeveprinter as the one networked
// printer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/proc.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::cmd {
namespace {

namespace fs = std::filesystem;
using testpwsh::WindowsComputer;

json::Value queue(const std::string& name, const std::string& driver, const std::string& port,
                  bool is_default = false) {
  return {{"Name", name}, {"DriverName", driver}, {"PortName", port}, {"Default", is_default}};
}

class PrintersCommand : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the file is complete before run()
  // starts the program.
  void configJson(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }

  // The program's standard output; its status must be 0.
  std::string run(std::vector<std::string> args) {
    // The command's name goes first and the test's folder last, so a test passes only the options
    // it is about and does not read the real configuration.
    args.insert(args.begin(), "printers");
    args.push_back("--config-dir");
    args.push_back(dir_.string());
    // Two minutes is the limit for one run, PowerShell's start included.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
    // USERNAME is emptied so that currentUser falls back to USER, and without a domain the line is
    // just "ana", whatever account runs the tests.
    Result<proc::Output> out = proc::Run(ctx, {.program = TARNEL_LOCAL_BIN,
                                               .args = args,
                                               .env = {{"TARNEL_POWERSHELL", testpwsh::Launcher()},
                                                       {"USER", "ana"},
                                                       {"USERNAME", ""},
                                                       {"USERDOMAIN", ""}}});
    cancel();
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return "";
    // The output is shown with a wrong status, as it usually tells why the program failed.
    EXPECT_EQ(out->exit_code, 0) << out->output;
    return out->output;
  }
  // The lines before the list, exactly as PrintersCmd builds them. The one-second timeout comes
  // from the configuration each test writes; the other SNMP values are those in force when the
  // file does not set them.
  std::string head(const std::string& shared) const {
    return "config     " + (dir_ / "config.json").string() +
           "\n"
           "user       ana\n"
           "sumatra    NOT FOUND — copies, duplex, colour and paper size will be ignored\n"
           "snmp       enabled=true community=\"public\" port=161 timeout=1s retries=1\n"
           "shared     " +
           shared + "\n\n";
  }

  const testing::TempDir tmp_{"tarnel-printers-cmd"};
  // Members are initialised in the order of declaration, so tmp_ must stay above dir_.
  const fs::path dir_ = tmp_.path;
};

TEST_F(PrintersCommand, QuickListsOneLinePerQueueWithTheChoiceAndSettingsInForce) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc(
      {{"printers",
        {queue("Planta 2", "Microsoft PS Class Driver PDF", "IP_192.168.1.20"),
         queue("MORVIK Tarnel", "Microsoft IPP Class Driver", "http://127.0.0.1:63100/ipp/print"),
         queue("", "x", "USB001"), queue("Etiquetas", "Brother QL-820NWB", "USB001", true),
         queue("morvik_tarnel_ventas", "Microsoft IPP Class Driver",
               "http://127.0.0.1:63100/ipp/print/ventas"),
         queue("Recepción", "Brother HL-L2350DW series", "192.168.1.21_1")}}});
  // Two printers are marked as shared, which gives the "2 shared" of the expected header.
  configJson(
      R"({"printing":{"snmp":{"timeout_seconds":1}},"shared_printers":{"Etiquetas":true,"Recepción":true},
                 "shared_printers_set":true})");
  // Six queues go in and three come out, in the same order: the two that print to the program's
  // own address on port 63100 and the one without a name are left out. The QL-820NWB driver gives
  // label, the HL-L2350DW laser, and the PDF class driver unknown.
  EXPECT_EQ(run({"--quick"}), head("2 shared with the Tarnel") +
                                  "  Planta 2  [unknown]\n"
                                  "* Etiquetas  [label]\n"
                                  "  Recepción  [laser]\n");
}

TEST_F(PrintersCommand, WithoutQueuesItExplainsTheServiceTrap) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc;
  // Without shared_printers the choice is still open, so the header must say that nothing has been
  // decided.
  configJson(R"({"printing":{"snmp":{"timeout_seconds":1}}})");
  // run() also checks for status 0, so this covers the rule that an empty list is not an error.
  EXPECT_EQ(run({}),
            head("(nothing decided yet: the Tarnel's published ones will be seeded on the first config)") +
                "NO PRINTERS.\n"
                "As a service this is normal and it is the trap: LocalSystem does not\n"
                "have the printers somebody installed for their own account. Install\n"
                "them for all users, or run the service as an account that has them.\n");
}

TEST_F(PrintersCommand, ANetworkedQueueShowsWhatItsPrinterAnswered) {
  // The networked printer claims colour and two-sided printing, the opposite of what the driver
  // settings below say.
  auto eve = testpeers::EvePrinter::Start(
      {{"ATTR boolean color-supported true", "ATTR keyword sides-supported one-sided,two-sided-long-edge",
        "ATTR text printer-make-and-model \"TestMaker Virtual 1\""},
       false});
  if (!eve) PEER_UNAVAILABLE(eve.error().Text());
  TARNEL_NEED_PWSH();
  json::Value oficina = queue("Oficina", "HP LaserJet Pro M404", "IP_127.0.0.1", true);
  // The driver reports no colour and one side, yet color=yes and duplex=yes are expected: the
  // printer's own answer over IPP wins.
  oficina["Config"] = {{"Color", false}, {"DuplexingMode", "OneSided"}, {"PaperSize", "A4"}};
  // A3 is missing from these sizes, in line with the a3=no expected below.
  oficina["Settings"] = {{"IsValid", true}, {"PaperSizes", {"A4", "Carta"}}};
  // Gives the "secure" line its option name. The expected pin=? shows that a driver option alone
  // does not settle whether a PIN can be sent.
  oficina["Properties"] = {{{"PropertyName", "Config:PIN"}, {"Value", "True"}}};
  WindowsComputer pc(
      {{"printers", {oficina, queue("Microsoft Print to PDF", "Microsoft Print To PDF", "PORTPROMPT:")}},
       {"ports",
        {{{"Name", "IP_127.0.0.1"},
          {"PrinterHostAddress", "127.0.0.1"},
          {"SNMPEnabled", true},
          {"SNMPCommunity", "public"}}}}});
  configJson(R"({"printing":{"snmp":{"timeout_seconds":1}}})");
  std::string out = (*eve)->Net().Run([&] { return run({}); });
  // Only this queue's block is compared, so the header and the PDF queue may differ. Source has
  // ipp but no snmp, hence "IPP answered", and without a serial the identity falls back to the
  // address.
  EXPECT_NE(
      out.find(
          "* Oficina  [laser]\n"
          "    can      color=yes duplex=yes a3=no pin=?\n"
          "    what     model=\"TestMaker Virtual 1\" driver=\"HP LaserJet Pro M404\" source=driver+ipp\n"
          "    where    uri=socket://127.0.0.1:9100\n"
          "    ask      127.0.0.1 — IPP answered\n"
          "    identity net:127.0.0.1  (unifies with any queue at the same address)\n"
          "    secure   driver option \"Config:PIN\" (not enough to send a PIN: only IPP is)\n"),
      std::string::npos)
      << out << (*eve)->Log();
}

}  // namespace
}  // namespace tarnel::cmd
