// The short queue list through real PowerShell over the stand-in Windows
// cmdlets, and the kind, port and ownership rules.
#include "internal/print/queues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/pwsh/computer.hpp"

namespace tarnel::print {
namespace {

using testpwsh::WindowsComputer;

// The keys are the four properties that the script of Enumerate selects, so each test row goes
// through the same Select-Object and ConvertTo-Json as a real printer.
json::Value queue(const std::string& name, const std::string& driver, const std::string& port,
                  bool is_default = false) {
  return {{"Name", name}, {"DriverName", driver}, {"PortName", port}, {"Default", is_default}};
}

// Keeps the list's order, so comparing the pairs checks the order as well as the kinds.
std::vector<std::pair<std::string, std::string>> namesAndKinds(const std::vector<Info>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& i : list) out.emplace_back(i.Name, i.Kind);
  return out;
}

// ConvertTo-Json writes a single piped item as a bare object, not as an array of one; the reading
// has to turn it back into a list.
TEST(Enumerate, ALoneQueueIsStillAList) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc(
      {{"printers", {queue("Microsoft Print to PDF", "Microsoft Print To PDF", "PORTPROMPT:", true)}}});
  auto list = Enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Microsoft Print to PDF");
  EXPECT_EQ(list[0].Kind, "pdf");
  EXPECT_TRUE(list[0].Default);
  EXPECT_FALSE(list[0].Capabilities.Known());
  ASSERT_EQ(pc.Scripts().size(), 1u);
  // Only the end is compared, because the script runs behind a prefix that sets the output's
  // encoding.
  EXPECT_THAT(pc.Scripts()[0],
              ::testing::EndsWith(
                  "Get-CimInstance Win32_Printer | Select-Object Name, DriverName, PortName, Default | "
                  "ConvertTo-Json -Compress"));
}

TEST(Enumerate, ManyQueuesInOrderWithoutOursAndNameless) {
  TARNEL_NEED_PWSH();
  // Five queues go in and three come out: our own is dropped by its name and the fourth for having
  // none. "Planta 2" has a PDF driver on an IP_ port, so its kind is "unknown" rather than "pdf".
  WindowsComputer pc(
      {{"printers",
        {queue("Planta 2", "Microsoft Print To PDF", "IP_10.0.0.5"),
         queue("MORVIK Tarnel", "Microsoft IPP Class Driver", "http://127.0.0.1:63100/ipp/print"),
         queue("Etiquetas", "Zebra ZD420", "USB001", true), queue("", "x", "USB002"),
         queue("Recepción", "Kyocera ECOSYS P5026cdn KX", "IP_10.0.0.7")}}});
  auto list = Enumerate();
  EXPECT_EQ(namesAndKinds(list),
            (std::vector<std::pair<std::string, std::string>>{
                {"Planta 2", "unknown"}, {"Etiquetas", "label"}, {"Recepción", "laser"}}));
  ASSERT_EQ(list.size(), 3u);
  // The default mark stays with its queue: "Etiquetas" was third in the reading and is second once
  // ours is gone.
  EXPECT_TRUE(list[1].Default);
}

TEST(Enumerate, NothingOrAFailureIsAnEmptyList) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc;
  EXPECT_TRUE(Enumerate().empty());
  // There is a queue to find this time, so the empty list can only come from the failed cmdlet.
  pc.SetState({{"printers", {queue("A", "B", "C")}}, {"broken", {{"Get-CimInstance", "Access denied"}}}});
  EXPECT_TRUE(Enumerate().empty());
}

TEST(Queues, KindsByNameAndDriver) {
  struct Case {
    std::string name, driver;
    bool network;
    std::string want;
  } cases[] = {
      {"Microsoft Print to PDF", "Microsoft Print To PDF", false, "pdf"},
      {"OneNote for Windows 10", "Microsoft Software Printer Driver", false, "pdf"},
      {"Fax", "Microsoft Shared Fax Driver", false, "pdf"},
      {"Planta 2", "Generic PDF Printer Driver", true, "unknown"},
      {"Planta 2", "Generic PDF Printer Driver", false, "pdf"},
      {"Planta 2 Laser", "Generic PDF Printer Driver", true, "laser"},
      {"Expediciones", "Brother QL-820NWB", false, "label"},
      {"Despacho", "Brother HL-L2350DW series", false, "laser"},
      {"Sala", "EPSON ET-2810 Series", false, "inkjet"},
      {"MORVIK Tarnel", "Microsoft IPP Class Driver", false, "virtual"},
      {"Zebra PDF", "", false, "pdf"},
      {"Sala", "Generic / Text Only", false, "unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KindFor(c.name, c.driver, c.network), c.want) << c.name << " / " << c.driver;
}

TEST(Queues, NetworkPorts) {
  // Case and outer spaces do not count, and the "_1" or "_2" at the end is taken off before the
  // rest is read as an address, IPv6 included.
  for (std::string p : {"IP_192.168.1.20", "192.168.1.20", "192.168.1.20_1", " wsd-1234-abcd ",
                        "http://10.0.0.5:631/ipp", "HTTPS://printer/ipp", "fe80::1", "fe80::1_2"}) {
    EXPECT_TRUE(NetworkPort(p)) << p;
  }
  // 300 is too large for a part of an IPv4 address, and an underscore in front is not the suffix.
  for (std::string p : {"USB001", "LPT1:", "PORTPROMPT:", "COM1:", "FILE:", "nul:", "_192.168.1.20",
                        "192.168.1.300", "Ne01:", ""}) {
    EXPECT_FALSE(NetworkPort(p)) << p;
  }
}

TEST(Queues, OurOwnQueues) {
  // A name has to begin with our words, whatever the case, the leading spaces or an underscore in
  // place of a space.
  for (std::string n :
       {"MORVIK Tarnel", "  morvik tarnel", "morvik_tarnel_ventas", "Tarnel Local Printer (ventas)"}) {
    EXPECT_TRUE(Ours(n)) << n;
  }
  for (std::string n : {"Oficina MORVIK Tarnel", "morvik", "Tarnel"}) EXPECT_FALSE(Ours(n)) << n;
  // A location or comment may hold the words anywhere, and one such text among several is enough;
  // half of the words is not.
  EXPECT_TRUE(OursByPlace({"", "Impresora de MORVIK Tarnel"}));
  EXPECT_FALSE(OursByPlace({"Planta 2", "morvik"}));
}

TEST(Queues, InfoJsonKeys) {
  Info i{.Name = "A", .Kind = "pdf", .Default = true, .Capabilities = {}};
  // Comparing the whole text pins the order of the keys too. Capabilities that were never read
  // still write their read_at, as the zero time.
  EXPECT_EQ(json::DumpCompact(i.ToJson()),
            R"({"Name":"A","Kind":"pdf","Default":true,"Capabilities":{"read_at":"0001-01-01T00:00:00Z"}})");
}

}  // namespace
}  // namespace tarnel::print
