// Printing a file by its three roads: the PDF printing program (a stand-in
// script at the configured path), the shell's PrintTo verb (through the
// stand-in PowerShell) and the held job with its PIN (ippeveprinter).
#include "internal/print/print_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::print {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testpwsh::WindowsComputer;

// Turns a JSON object text into the option map that OptionsFrom takes, so that values keep their
// JSON types: 42, "42" and true reach it as different things.
std::map<std::string, json::Value> opts(const std::string& text) {
  return json::Value::parse(text).get<std::map<std::string, json::Value>>();
}

// Pins down how loosely typed job options become Options and then the settings text. No copies at
// all, or a negative count such as -4, still means one copy.
TEST(PrintOptions, FromTheTarnelsJob) {
  Options none = OptionsFrom(0, {});
  EXPECT_EQ(none, Options{});
  EXPECT_EQ(sumatraSettings(none), "1x");
  // The paper name is trimmed and upper-cased, so "a4 " becomes A4, and a chosen paper brings
  // "fit" with it. Color false is written as monochrome, while an absent key writes nothing.
  Options o = OptionsFrom(3, opts(R"({"duplex":true,"color":false,"paper":"a4 "})"));
  EXPECT_EQ(sumatraSettings(o), "3x,duplex,monochrome,paper=A4,fit");
  EXPECT_EQ(sumatraSettings(OptionsFrom(2, opts(R"({"duplex":false,"color":true})"))), "2x,simplex,color");
  // A paper name that is not accepted, or a number in its place, leaves Paper empty instead of
  // failing the job.
  for (const char* paper : {R"({"paper":"Letter"})", R"({"paper":"A6"})", R"({"paper":4})"}) {
    EXPECT_EQ(OptionsFrom(1, opts(paper)).Paper, "") << paper;
  }
  // Values of the wrong type count as absent: the text "true" and the number 1 do not switch
  // duplex or color on.
  EXPECT_EQ(OptionsFrom(1, opts(R"({"duplex":"true","color":1})")), Options{});
  // A numeric PIN loses its leading zeros in JSON, so it is padded back to four digits: 42 gives
  // 0042. A fraction is cut off first, a text PIN is only trimmed, and 1e300, which fits no
  // integer, gives no PIN.
  EXPECT_EQ(OptionsFrom(1, opts(R"({"pin":42})")).Pin, "0042");
  EXPECT_EQ(OptionsFrom(1, opts(R"({"pin":42.9})")).Pin, "0042");
  EXPECT_EQ(OptionsFrom(1, opts(R"({"pin":" 1234 "})")).Pin, "1234");
  EXPECT_EQ(OptionsFrom(1, opts(R"({"pin":true})")).Pin, "");
  EXPECT_EQ(OptionsFrom(1, opts(R"({"pin":1e300})")).Pin, "");
  EXPECT_EQ(OptionsFrom(-4, {}).Copies, 1);
}

TEST(PrintOptions, ScriptsQuoteTheirValues) {
  // PowerShell takes curly single quotes as string delimiters just like the straight one, so each
  // of them is doubled inside the literal. The double quotes within the argument keep a queue name
  // with blanks in one piece.
  EXPECT_EQ(
      printToScript("C:\\spool\\o'brien.pdf", "Sala ‘2’"),
      "$ErrorActionPreference = 'Stop'; Start-Process -FilePath 'C:\\spool\\o''brien.pdf' -Verb PrintTo "
      "-ArgumentList '\"Sala ‘‘2’’\"' -Wait");
  // The name is compared with -eq because the Name parameter of Get-Printer reads wildcards:
  // "Planta [2]" would there match "Planta 2" and not itself.
  EXPECT_EQ(
      portHostScript("Planta [2]"),
      "$p = Get-Printer | Where-Object { $_.Name -eq 'Planta [2]' } | Select-Object -First 1; if ($p) { "
      "$port = "
      "Get-PrinterPort | Where-Object { $_.Name -eq $p.PortName } | Select-Object -First 1; if ($port) { "
      "$port.PrinterHostAddress } }");
}

TEST(PrintOptions, WhereTheProgramIsLookedFor) {
  auto env = [](const char* name) -> std::string {
    if (std::string(name) == "LOCALAPPDATA") return "C:/Users/ana/AppData/Local";
    if (std::string(name) == "ProgramFiles") return "C:/Program Files";
    return "";
  };
  // The order is the priority: the configured path, the folder beside the executable, the user's
  // installation, then the one for the whole computer. A variable that reads as empty adds no
  // candidate.
  EXPECT_THAT(sumatraCandidates("D:/tools/SumatraPDF.exe", "C:/Morvik", env),
              ElementsAre(fs::path("D:/tools/SumatraPDF.exe"), fs::path("C:/Morvik/SumatraPDF.exe"),
                          fs::path("C:/Users/ana/AppData/Local/SumatraPDF/SumatraPDF.exe"),
                          fs::path("C:/Program Files/SumatraPDF/SumatraPDF.exe")));
  // An empty configured path and an empty program folder add nothing either, which leaves the two
  // from the environment.
  EXPECT_TRUE(sumatraCandidates("", "", env).size() == 2);

  // A profile named outside the system's code page keeps its letters.
  auto jose = [](const char* name) -> std::string {
    return std::string(name) == "LOCALAPPDATA" ? "C:/Users/José Łukasz/AppData/Local" : "";
  };
  std::vector<fs::path> found = sumatraCandidates("D:/Programas/Sumatra ñ/SumatraPDF.exe", "", jose);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(fsutil::ToUtf8(found[0]), "D:/Programas/Sumatra ñ/SumatraPDF.exe");
  // Two parents up from the candidate removes SumatraPDF/SumatraPDF.exe and leaves the folder the
  // variable named, to be compared as UTF-8.
  EXPECT_EQ(fsutil::ToUtf8(found[1].parent_path().parent_path()), "C:/Users/José Łukasz/AppData/Local");
}

// Gives each test a document and a way to make a PDF program. The configured path outlives a
// single test, so it is cleared before and after each one; otherwise a later test could run a
// script whose folder is gone.
class PrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blank in the name makes an argument that gets split show up in the recorded list.
    doc_ = dir_ / "factura 7.pdf";
    std::ofstream(doc_) << "%PDF-1.4\n% test\n";
    ConfigureSumatra("");
  }
  void TearDown() override { ConfigureSumatra(""); }

  // A stand-in PDF printing program that records its arguments, one a line.
  fs::path pdfProgram(int exit_code, const std::string& says = "") {
    fs::path p = dir_ / "SumatraPDF.exe";
    // The script writes its arguments to "args" and its exit code to "exit", then prints the
    // message and ends with that code. The message stands between single quotes in the shell, so
    // it must not contain one itself.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                     << (dir_ / "args").string() << "'\necho " << exit_code << " > '"
                     << (dir_ / "exit").string() << "'\n"
                     << (says.empty() ? "" : "echo '" + says + "'\n") << "exit " << exit_code << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::vector<std::string> recordedArgs() const {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Must stay declared before dir_, which is initialised from it, and it lives as long as the
  // fixture.
  const ::tarnel::testing::TempDir tmp_{"tarnel-print"};
  const fs::path dir_ = tmp_.path;
  fs::path doc_;
  std::vector<Info> queues_{{.Name = "Oficina", .Kind = "laser", .Default = false, .Capabilities = {}},
                            {.Name = "USB Etiquetas", .Kind = "label", .Default = false, .Capabilities = {}}};
};

TEST_F(PrintTest, ThePdfProgramGetsTheExactArguments) {
  // The blanks around the path are there on purpose: ConfiguredSumatra must return it trimmed.
  ConfigureSumatra("  " + pdfProgram(0).string() + " ");
  EXPECT_EQ(ConfiguredSumatra(), (dir_ / "SumatraPDF.exe").string());
  Options o = OptionsFrom(3, opts(R"({"duplex":true,"color":false,"paper":"a4 "})"));
  // The queue as the caller's list writes it.
  Error err = Print("oficina", doc_, o, queues_);
  ASSERT_FALSE(err) << err.Text();
  // The queue was asked for as "oficina" but goes out as "Oficina", the spelling in queues_. All
  // copies travel in one call as 3x, and the document's path comes last.
  EXPECT_THAT(recordedArgs(),
              ElementsAre("-print-to", "Oficina", "-print-settings", "3x,duplex,monochrome,paper=A4,fit",
                          "-silent", "-exit-when-done", doc_.string()));
}

// What the program printed becomes the error text. The code read back from "exit" shows that the
// script really ran and ended with 3.
TEST_F(PrintTest, AFailingPdfProgramSaysWhy) {
  ConfigureSumatra(pdfProgram(3, "printer is paused").string());
  Error err = Print("Oficina", doc_, Options{});
  EXPECT_EQ(err.Text(), "SumatraPDF: printer is paused");
  std::ifstream exit_file(dir_ / "exit");
  int code = 0;
  exit_file >> code;
  EXPECT_EQ(code, 3);
}

// A path that exists but is a folder counts as no program. A3 then cannot be honoured, because
// PrintTo has no way to choose paper, so the job is refused before a script runs; that is why this
// test needs no PowerShell.
TEST_F(PrintTest, AFolderIsNotTheProgram) {
  fs::create_directories(dir_ / "SumatraPDF");
  ConfigureSumatra((dir_ / "SumatraPDF").string());
  EXPECT_EQ(sumatra(), "");
  Options a3 = OptionsFrom(1, opts(R"({"paper":"A3"})"));
  WindowsComputer pc;
  EXPECT_TRUE(Is(Print("Oficina", doc_, a3), ErrPaperWithoutSumatra));
  EXPECT_TRUE(pc.Scripts().empty()) << "nothing printed";
}

TEST_F(PrintTest, WithoutTheProgramEachCopyGoesThroughPrintTo) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc;
  // "Letter" is not an accepted paper and is dropped by OptionsFrom, so unlike A3 above it does
  // not stop the job. Duplex does not stop it either.
  Options o = OptionsFrom(2, opts(R"({"duplex":true,"paper":"Letter"})"));
  Error err = Print("Oficina", doc_, o);
  ASSERT_FALSE(err) << err.Text();
  json::Value started = pc.State()["processes"];
  // PrintTo takes no copy count, so two copies mean two started processes.
  ASSERT_EQ(started.size(), 2u);
  for (const auto& p : started) {
    EXPECT_EQ(p["FilePath"], doc_.string());
    EXPECT_EQ(p["Verb"], "PrintTo");
    EXPECT_EQ(p["ArgumentList"], json::Value::array({"\"Oficina\""}));
  }
}

// Start-Process is made to fail. The error must carry the PrintTo prefix, the cause given by
// Windows and the hint to install the PDF program.
TEST_F(PrintTest, APrintToThatFailsFailsTheJob) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc({{"broken",
                       {{"Start-Process",
                         "This command cannot be run due to the error: No application is associated with the "
                         "specified file for this operation."}}}});
  Error err = Print("Oficina", doc_, OptionsFrom(2, {}));
  EXPECT_THAT(err.Text(), ::testing::StartsWith("PrintTo: "));
  EXPECT_THAT(err.Text(),
              HasSubstr("No application is associated with the specified file for this operation."));
  EXPECT_THAT(err.Text(), ::testing::EndsWith(" (instala SumatraPDF para imprimir con copias y doble cara)"));
  // Two copies were asked for but one script ran: the first failure ends the job.
  EXPECT_EQ(pc.Scripts().size(), 1u);
}

TEST_F(PrintTest, AQueueMissingFromTheListIsPrintedAsGivenAndNothingIsListed) {
  WindowsComputer pc;
  // Not in the caller's list (or no list at all): the road is taken with the
  // name as given, and its own failure says what went wrong.
  ConfigureSumatra(pdfProgram(0).string());
  for (const auto& local : {queues_, std::vector<Info>{}}) {
    Error err = Print("Planta 9", doc_, Options{}, local);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_THAT(recordedArgs(), ::testing::Contains("Planta 9"));
  }
  ConfigureSumatra(pdfProgram(1, "Planta 9: no such printer").string());
  EXPECT_EQ(Print("Planta 9", doc_, Options{}, queues_).Text(), "SumatraPDF: Planta 9: no such printer");
  // Removes what the earlier calls recorded, so that a missing file further down proves the
  // program was not started for the refused names.
  fs::remove(dir_ / "args");
  // An empty name would print on the default printer; a name that cannot be
  // passed on safely is refused.
  EXPECT_TRUE(Is(Print("  ", doc_, Options{}, queues_), ErrNotOnComputer));
  // The first name would close a quoted argument and smuggle in another option; the second ends in
  // a line break. Both are refused instead of being cleaned up.
  for (std::string bad : {"Oficina\" -print-to \"Otra", "Oficina\r\n"}) {
    Error refused = Print(bad, doc_, Options{}, queues_);
    EXPECT_TRUE(Is(refused, ErrRefusedQueueName)) << refused.Text();
  }
  EXPECT_FALSE(fs::exists(dir_ / "args"));
  EXPECT_TRUE(pc.Scripts().empty()) << "printing lists no queues of its own";
}

// The USB port has no PrinterHostAddress, so there is no address to send a held job to. One script
// runs, the port lookup, and the configured PDF program stays unused: printing without the PIN
// would leave the pages in the open tray.
TEST_F(PrintTest, APinForAQueueWithoutAnAddressTriesNoOtherRoad) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc({{"printers", {{{"Name", "USB Etiquetas"}, {"PortName", "USB001"}}}},
                      {"ports", {{{"Name", "USB001"}, {"Description", "Virtual printer port for USB"}}}}});
  ConfigureSumatra(pdfProgram(0).string());
  Error err = Print("USB Etiquetas", doc_, OptionsFrom(1, opts(R"({"pin":42})")));
  EXPECT_TRUE(Is(err, ErrNoPin)) << err.Text();
  EXPECT_EQ(err.Text(), "esta impresora no admite PIN desde este equipo");
  EXPECT_EQ(pc.Scripts().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

// The port's address is IPv6: the printer's address must be bracketed.
TEST_F(PrintTest, APinJobGoesStraightToThePrinter) {
  auto eve = testpeers::EvePrinter::Start(
      {{"ATTR boolean color-supported true", "ATTR integer job-password-supported 4",
        "ATTR keyword sides-supported one-sided,two-sided-long-edge",
        "ATTR mimeMediaType document-format-supported application/pdf"},
       false});
  if (!eve) PEER_UNAVAILABLE(eve.error().Text());
  TARNEL_NEED_PWSH();
  // "Oficina 2" and its port are decoys: the port stands first in the list with another address,
  // so a lookup by prefix or by position would reach the wrong printer.
  WindowsComputer pc(
      {{"printers",
        {{{"Name", "Oficina"}, {"PortName", "IP_::1"}}, {{"Name", "Oficina 2"}, {"PortName", "IP_x"}}}},
       {"ports",
        {{{"Name", "IP_x"}, {"PrinterHostAddress", "10.0.0.1"}},
         {{"Name", "IP_::1"}, {"PrinterHostAddress", "::1"}}}}});
  Error err =
      (*eve)->Net().Run([&] { return Print("Oficina", doc_, OptionsFrom(1, opts(R"({"pin":1234})"))); });
  ASSERT_FALSE(err) << err.Text() << "\n" << (*eve)->Log();
  std::string log = (*eve)->Log();
  // The PIN given as the number 1234 arrives as the job password, and the job is named after the
  // file without its folder.
  EXPECT_THAT(log, HasSubstr("job-password (octetString) 1234"));
  EXPECT_THAT(log, HasSubstr("job-name (nameWithoutLanguage) factura 7.pdf"));
  EXPECT_THAT(log, HasSubstr("printer-uri (uri) ipp://\\[::1]:631/ipp/print"))
      << "ippeveprinter writes the bracket escaped";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator((*eve)->SpoolDir())) files.push_back(e.path());
  // Exactly one spooled file, compared byte for byte with what SetUp wrote, shows that the
  // document was sent once and unchanged.
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "%PDF-1.4\n% test\n");
}

}  // namespace
}  // namespace tarnel::print
