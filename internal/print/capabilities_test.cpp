// The capability list: the script's golden text, the reading of its three
// answer shapes, the driver's capabilities and the host of a queue, and the
// whole list with IPP (ippeveprinter) and SNMP (snmpd) merged.
#include "internal/print/capabilities.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/fleet/snmp_testing.hpp"
#include "internal/ipp/ipp_client.hpp"
#include "internal/print/snmp_identity.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::print {
namespace {

using ::testing::ElementsAre;
using testpwsh::WindowsComputer;

// Binary mode keeps the line endings as they are on disk, which the golden comparison needs. A
// fixture that can't be opened gives an empty string, so the failure shows in the test that uses
// it.
std::string readFixture(const std::string& name) {
  std::ifstream in(testpwsh::Fixture(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the first match, as a pointer into the caller's list: it holds only while that list lives
// unchanged. Null means no such name, so it is asserted before use.
const Info* find(const std::vector<Info>& list, const std::string& name) {
  for (const auto& i : list) {
    if (i.Name == name) return &i;
  }
  return nullptr;
}

// The whole text is compared byte for byte, so any edit of the script needs the same edit in the
// fixture. The two checks after it pin the ends: a leading newline and one trailing newline.
TEST(Capabilities, TheScriptIsOneConstantText) {
  EXPECT_EQ(capabilityScript(), readFixture("capabilities.ps1"));
  EXPECT_TRUE(capabilityScript().starts_with("\n"));
  EXPECT_TRUE(capabilityScript().ends_with("ConvertTo-Json -Depth 5\n"));
}

TEST(Capabilities, DriverCapabilitiesOfEachRow) {
  auto rows = parseWindowsPrinters(readFixture("caps-many.json"));
  ASSERT_TRUE(rows) << rows.error().Text();
  // An assertion rather than an expectation, since the rows are indexed up to 5 below and a
  // shorter answer would be read out of bounds. The indexes tie this test to the order of the rows
  // in the fixture.
  ASSERT_EQ(rows->size(), 6u);

  const winPrinter& wsd = (*rows)[0];
  EXPECT_EQ(wsd.host(), "192.168.1.44") << "0.0.0.0 and 127.x hints are passed over";
  Caps c = wsd.capsOf();
  EXPECT_EQ(c.Source, "driver");
  EXPECT_EQ(c.Driver, "HP Universal Printing PCL 6");
  EXPECT_EQ(c.URI, "socket://192.168.1.44:9100");
  EXPECT_EQ(c.Color, std::nullopt) << "monochrome on a colour device says nothing";
  EXPECT_EQ(c.Duplex, true);
  EXPECT_THAT(c.Sizes, ElementsAre("A4", "A3", "Carta"));
  EXPECT_EQ(c.A3, true);
  // What is kept is the name of the driver property, not its value. Finding one leaves Pin unset,
  // as the next check shows: Pin is about taking a job password, which this row does not settle.
  EXPECT_EQ(c.SecurePrint, "Config:JobStorage");
  EXPECT_EQ(c.Pin, std::nullopt);
  EXPECT_EQ(wsd.properties().size(), 2u);

  const winPrinter& pdf = (*rows)[1];
  EXPECT_EQ(pdf.host(), "");
  Caps p = pdf.capsOf();
  EXPECT_EQ(p.Color, true);
  EXPECT_EQ(p.Duplex, std::nullopt);
  EXPECT_TRUE(p.Sizes.empty()) << "the settings are not valid";
  EXPECT_EQ(p.A3, std::nullopt);
  EXPECT_EQ(p.URI, "");
  EXPECT_TRUE(pdf.properties().empty());

  const winPrinter& sala = (*rows)[5];
  EXPECT_EQ(sala.host(), "10.0.0.5");
  Caps s = sala.capsOf();
  // A definite false, unlike the unset Color of the first row and the unset Duplex of the second:
  // the three states of each flag have to stay distinct.
  EXPECT_EQ(s.Color, false);
  EXPECT_EQ(s.Duplex, true);
  EXPECT_EQ(s.A3, false);
  EXPECT_EQ(s.SecurePrint, "Config:SecurePrint");
  EXPECT_EQ(sala.SnmpCommunity, "oficina");
  EXPECT_EQ(sala.SnmpEnabled, true);
}

// Covers a single object in place of an array, an answer of blank space alone, and two kinds of
// bad answer, then the choice of the host without any script.
TEST(Capabilities, AnswerShapesAndHosts) {
  auto one = parseWindowsPrinters(readFixture("caps-peer.json"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].capsOf().SecurePrint, "Config:PIN");
  EXPECT_EQ((*one)[0].host(), "127.0.0.1") << "the port's own address is taken as it is";
  EXPECT_TRUE(parseWindowsPrinters("\r\n")->empty());
  // Text that is not JSON is an error and not an empty list; otherwise a failed script would look
  // like a computer without printers. In the next check the JSON is well formed, but a number as
  // Name fails the reading.
  EXPECT_FALSE(parseWindowsPrinters("Get-Printer : The spooler service is not reachable."));
  EXPECT_FALSE(parseWindowsPrinters(R"({"Name": 7})"));

  struct Case {
    std::string port;
    std::vector<std::string> hints;
    std::string want;
  } cases[] = {
      {"IP_192.168.1.20", {}, "192.168.1.20"},
      {"WSD-192.168.1.20", {"10.1.2.3"}, "10.1.2.3"},
      {"WSD-abc",
       {"", "  ", "127.0.0.1", "0.0.0.0", "x 10.0.0.1.5", "v10.0.0.2", "http://10.9.8.7:80/"},
       "10.9.8.7"},
      {"USB001", {}, ""},
      {"printer.local", {}, ""},
  };
  for (const auto& c : cases) {
    winPrinter w;
    w.PortName = c.port;
    w.Addresses = c.hints;
    EXPECT_EQ(w.host(), c.want) << c.port;
  }
  // The address loses its blanks and, being IPv6, gains brackets, without which the port could not
  // be told from the address. ippTarget then keeps the bracketed host and replaces scheme, port
  // and path.
  winPrinter v6;
  v6.PrinterHostAddress = " fe80::5 ";
  EXPECT_EQ(v6.capsOf().URI, "socket://[fe80::5]:9100");
  EXPECT_EQ(ipp::ippTarget(v6.capsOf().URI), "ipp://[fe80::5]:631/ipp/print");

  // A lone property arrives as an object instead of a list of one. Here its empty name makes it
  // drop out; a plain string is neither shape and gives nothing, without an error.
  winPrinter lone;
  lone.Properties = json::Value{{"PropertyName", ""}, {"Value", 1}};
  EXPECT_TRUE(lone.properties().empty());
  lone.Properties = json::Value("text");
  EXPECT_TRUE(lone.properties().empty());
}

// The part of a fake queue that each test needs. Config, Settings and Properties are added by the
// tests afterwards, so a queue without them stands for a driver that tells nothing.
json::Value winQueue(const std::string& name, const std::string& driver, const std::string& port,
                     bool is_default = false) {
  return {{"Name", name}, {"DriverName", driver}, {"PortName", port}, {"Default", is_default}};
}

TEST(Capabilities, AFailedScriptGivesTheQueuesWithoutCapabilities) {
  TARNEL_NEED_PWSH();
  // Only Get-Printer is set to fail. The queue must still come back by way of Enumerate, whose
  // short list does not depend on the capability script.
  WindowsComputer pc(
      {{"printers", {winQueue("Microsoft Print to PDF", "Microsoft Print To PDF", "PORTPROMPT:", true)}},
       {"broken", {{"Get-Printer", "The spooler does not answer."}}}});
  auto list = EnumerateWithCaps();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Microsoft Print to PDF");
  // Not even the driver's name is filled in, although the queue has one: Known would be true with
  // Driver set.
  EXPECT_FALSE(list[0].Capabilities.Known());
  EXPECT_EQ(pc.Scripts().size(), 3u) << "the short list, the script, the short list again";

  // EnumerateWithCaps has no error to return, so a run that gets no queues at all can show it only
  // as an empty list.
  platform::powershell::SetProgram("");
  EXPECT_TRUE(EnumerateWithCaps().empty());
}

TEST(Capabilities, TheListWithoutPrintersThatAnswer) {
  TARNEL_NEED_PWSH();
  auto net = testpeers::NetNamespace::Create();
  if (!net) PEER_UNAVAILABLE(net.error().Text());
  json::Value planta = winQueue("Planta 2", "HP Universal Printing PCL 6", "WSD-7c1f0e3a-55aa");
  planta["Config"] = {{"Color", false}, {"DuplexingMode", "TwoSidedLongEdge"}};
  planta["Settings"] = {
      {"SupportsColor", true}, {"IsValid", true}, {"PaperSizes", {"A4", " A3.Borderless", "Carta"}}};
  planta["Properties"] = {{{"PropertyName", "Config:DuplexUnit"}, {"Value", "Installed"}}};
  // IsValid is false here, so the paper sizes beside it are not to be believed, A3 included.
  json::Value pdf = winQueue("Microsoft Print to PDF", "Microsoft Print To PDF", "PORTPROMPT:");
  pdf["Settings"] = {{"SupportsColor", true}, {"IsValid", false}, {"PaperSizes", {"A4", "A3"}}};
  json::Value sala = winQueue("Sala color", "Kyocera ECOSYS P5026cdn KX", "IP_10.0.0.5_1", true);
  sala["Settings"] = {{"CanDuplex", true}, {"IsValid", true}, {"PaperSizes", {"A4", "A5"}}};
  sala["Properties"] = {{{"PropertyName", "Config:SecurePrint"}, {"Value", "On"}}};
  WindowsComputer pc(
      {{"printers",
        {planta, pdf,
         winQueue("MORVIK Tarnel", "Microsoft IPP Class Driver", "http://127.0.0.1:63100/ipp/print"),
         winQueue("", "x", "USB001"), sala}},
       {"ports",
        {{{"Name", "WSD-7c1f0e3a-55aa"}, {"PortMonitor", "WSD Port"}, {"Description", "WSD Port"}},
         {{"Name", "IP_10.0.0.5_1"}, {"PrinterHostAddress", "10.0.0.5"}}}},
       {"registry",
        {{"HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\WSD Port\\Ports\\WSD-7c1f0e3a-55aa",
          {{"Location", "http://127.0.0.1:5357/dev"}, {"Address", "urn:uuid:1 192.168.1.44;"}}}}}});
  // Only a loopback interface: the printers' addresses are unreachable at once.
  auto list = (*net)->Run([] { return EnumerateWithCaps(); });
  // Five queues go in and three come out: the one with the empty name and the one printing to port
  // 63100 of this computer are left out. The others keep the order in which they were given.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "Planta 2");
  EXPECT_EQ(list[0].Kind, "unknown");
  EXPECT_EQ(list[0].Capabilities.Source, "driver");
  EXPECT_EQ(list[1].Name, "Microsoft Print to PDF");
  EXPECT_EQ(list[1].Kind, "pdf");
  EXPECT_FALSE(list[1].Default);
  const Info* s = find(list, "Sala color");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "laser");
  EXPECT_TRUE(s->Default);
  EXPECT_EQ(s->Capabilities.URI, "socket://10.0.0.5:9100");
  // Both records carry the same time, so the list is stamped as one reading and not queue by
  // queue. The next check rules out that they are equal only because neither was set.
  EXPECT_EQ(list[0].Capabilities.ReadAt, s->Capabilities.ReadAt);
  EXPECT_NE(s->Capabilities.ReadAt, SysTime{});
}

// Three sources describe one queue, and they disagree on purpose of the checks: the driver reports
// monochrome and no A3, the printer reports colour and A3, and SNMP offers a different model name.
TEST(Capabilities, IppAndSnmpMergedOverTheDriver) {
  // These attributes become Color, Pin (a password length above zero), A3, Duplex and Model. None
  // of them is a serial number, which is what sends the reading on to SNMP.
  auto eve = testpeers::EvePrinter::Start(
      {{"ATTR boolean color-supported true", "ATTR integer job-password-supported 4",
        "ATTR keyword media-supported iso_a4_210x297mm,iso_a3_297x420mm",
        "ATTR keyword sides-supported one-sided,two-sided-long-edge",
        "ATTR text printer-make-and-model \"TestMaker Virtual 1\"",
        "ATTR mimeMediaType document-format-supported application/pdf"},
       false});
  if (!eve) PEER_UNAVAILABLE(eve.error().Text());
  fleet::testing::Snmpd snmpd;
  TARNEL_NEED_PEER(fleet::testing::Snmpd::Installed(), "snmpd is not installed");
  Error started = (*eve)->Net().Run([&] {
    return snmpd.Start(
        "override .1.3.6.1.2.1.43.5.1.1.17.1 octet_str \"SN-SNMPD-0042\"\n"
        "sysDescr Test Printer Model X\n");
  });
  TARNEL_NEED_PEER(!started, started.Text());
  // This community differs from the "public" of the port, so the serial number can tell which of
  // the two was used.
  ConfigureSNMP({.Enabled = true,
                 .Community = "not-this-one",
                 .Port = snmpd.Port(),
                 .TimeoutSeconds = 1,
                 .Retries = 1});

  TARNEL_NEED_PWSH();
  json::Value oficina = winQueue("Oficina", "HP LaserJet Pro M404", "IP_127.0.0.1", true);
  oficina["Config"] = {{"Color", false}, {"DuplexingMode", "OneSided"}, {"PaperSize", "A4"}};
  oficina["Settings"] = {{"IsValid", true}, {"PaperSizes", {"A4", "Carta"}}};
  oficina["Properties"] = {{{"PropertyName", "Config:PIN"}, {"Value", "True"}}};
  WindowsComputer pc({{"printers", {oficina}},
                      {"ports",
                       {{{"Name", "IP_127.0.0.1"},
                         {"PrinterHostAddress", "127.0.0.1"},
                         {"SNMPEnabled", true},
                         {"SNMPCommunity", "public"}}}}});
  auto list = (*eve)->Net().Run([] { return EnumerateWithCaps(); });
  // Put back before the assertion below, which leaves the test at once when it fails and would let
  // these settings reach later tests.
  ConfigureSNMP(SNMPDefaults());
  ASSERT_EQ(list.size(), 1u) << (*eve)->Log();
  const Info& q = list[0];
  EXPECT_EQ(q.Name, "Oficina");
  EXPECT_EQ(q.Kind, "laser");
  EXPECT_TRUE(q.Default);
  const Caps& c = q.Capabilities;
  EXPECT_EQ(c.Source, "driver+ipp+snmp");
  EXPECT_EQ(c.Serial, "SN-SNMPD-0042") << "asked with the port's community";
  EXPECT_EQ(c.Model, "TestMaker Virtual 1") << "SNMP fills only what IPP left empty";
  EXPECT_EQ(c.Driver, "HP LaserJet Pro M404");
  EXPECT_EQ(c.Color, true) << "the printer's answer wins over the driver's";
  EXPECT_EQ(c.Duplex, true);
  EXPECT_EQ(c.A3, true);
  EXPECT_EQ(c.Pin, true);
  EXPECT_EQ(c.Secure, false);
  // IPP and SNMP add to the driver's record without wiping it: the property name, the driver name
  // and the socket address are still those of the first step.
  EXPECT_EQ(c.SecurePrint, "Config:PIN");
  EXPECT_EQ(c.URI, "socket://127.0.0.1:9100");
}

}  // namespace
}  // namespace tarnel::print
