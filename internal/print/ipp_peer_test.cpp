// The IPP client and the driverless probe against ippeveprinter, a real IPP
// Everywhere printer, on port 631 of a private network namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/strutil.hpp"
#include "internal/print/ipp_print.hpp"
#include "internal/print/probe.hpp"
#include "tests/support/peers/peers.hpp"

namespace tarnel::print {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testpeers::EvePrinter;

// Attribute file of the test printer. expectAttributeFileCaps and the expected job request depend
// on these values, so change them together.
const std::vector<std::string> kAttributes = {
    "ATTR boolean color-supported true",
    "ATTR integer job-password-supported 4",
    "ATTR keyword media-supported iso_a4_210x297mm,iso_a3_297x420mm,na_letter_8.5x11in",
    "ATTR keyword sides-supported one-sided,two-sided-long-edge,two-sided-short-edge",
    "ATTR text printer-make-and-model \"TestMaker Virtual 1\"",
    "ATTR text printer-serial-number SN-EVE-0001",
    "ATTR mimeMediaType document-format-supported application/pdf,image/pwg-raster,image/urf",
};

// On failure gives null and fills why. The skip is left to the caller, because PEER_UNAVAILABLE
// has to return from the test body itself.
std::unique_ptr<EvePrinter> start(bool tls, std::string* why) {
  auto p = EvePrinter::Start({kAttributes, tls});
  if (!p) {
    *why = p.error().Text();
    return nullptr;
  }
  return std::move(*p);
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" occurs twice in "aaa".
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

void expectAttributeFileCaps(const Caps& c) {
  EXPECT_EQ(c.Source, "ipp");
  EXPECT_EQ(c.Color, true);
  EXPECT_EQ(c.Duplex, true);
  EXPECT_EQ(c.A3, true);
  EXPECT_EQ(c.Pin, true);
  EXPECT_EQ(c.Sizes,
            (std::vector<std::string>{"iso_a4_210x297mm", "iso_a3_297x420mm", "na_letter_8.5x11in"}));
  EXPECT_EQ(c.Model, "TestMaker Virtual 1");
  EXPECT_EQ(c.Serial, "SN-EVE-0001");
}

TEST(IppPeer, AskAPrinterOverIPPS) {
  std::string why;
  auto eve = start(true, &why);
  if (!eve) PEER_UNAVAILABLE(why);
  // The address names port 9100, but the printer listens on 631, so an answer shows that AskIPP
  // turned to the IPP port by itself.
  auto caps = eve->Net().Run([] { return AskIPP(Background(), "socket://127.0.0.1:9100"); });
  ASSERT_TRUE(caps) << eve->Log();
  expectAttributeFileCaps(*caps);
  EXPECT_EQ(caps->Secure, true);
  std::string log = eve->Log();
  EXPECT_THAT(log, HasSubstr("Connection now encrypted"));
  // A fallback to plain IPP after the TLS answer would log a second successful request.
  EXPECT_EQ(count(log, "Get-Printer-Attributes successful-ok"), 1u)
      << "no plain request after the secure one";
}

TEST(IppPeer, AskAPrinterWithoutTLS) {
  std::string why;
  auto eve = start(false, &why);
  // Without a usable key folder the printer offers plain IPP, so the same capabilities must come
  // back with Secure false.
  if (!eve) PEER_UNAVAILABLE(why);
  auto caps = eve->Net().Run([] { return AskIPP(Background(), "ipp://127.0.0.1:631/ipp/print"); });
  ASSERT_TRUE(caps) << eve->Log();
  expectAttributeFileCaps(*caps);
  EXPECT_EQ(caps->Secure, false);
}

// The request attributes ippeveprinter logged for its first Print-Job.
std::vector<std::string> loggedJobRequest(const std::string& log) {
  std::vector<std::string> out;
  auto at = log.find("operation-id=Print-Job");
  if (at == std::string::npos) return out;
  std::istringstream in(log.substr(at));
  std::string line;
  // Drops the rest of the operation line, leaving the reader at the first line after it.
  std::getline(in, line);
  while (std::getline(in, line)) {
    // Attribute lines are indented and carry their type in parentheses, like "  copies (integer)
    // 2". Other indented lines and blank ones are passed over; the first unindented text ends the
    // request.
    if (line.starts_with("  ") && line.find(" (") != std::string::npos) {
      out.emplace_back(strutil::TrimSpace(line));
    } else if (!line.empty() && !line.starts_with("  ")) {
      break;
    }
  }
  return out;
}

TEST(IppPeer, APrintedJobWithItsPinLandsInTheSpool) {
  std::string why;
  auto eve = start(true, &why);
  if (!eve) PEER_UNAVAILABLE(why);
  std::string doc = "%PDF-1.4\n% a held job\n";
  // Brings the document to 20,022 bytes: 22 of header and 20,000 cycling letters, so that lost or
  // altered data shows in the comparison at the end.
  for (int i = 0; i < 20000; ++i) doc += static_cast<char>('a' + i % 26);
  // Each option has its counterpart in the expected request: A4 becomes iso_a4_210x297mm, Color
  // false becomes monochrome, and the PIN travels as job-password. Its four digits match
  // job-password-supported.
  Options o;
  o.Copies = 2;
  o.Duplex = true;
  o.Color = false;
  o.Paper = "A4";
  o.Pin = "4321";
  // Capturing by reference is fine here, as Run returns only after its thread has finished.
  Error err = eve->Net().Run([&] {
    std::istringstream in(doc);
    return PrintIPP(Background(), "socket://127.0.0.1:9100", "factura.pdf", o, in);
  });
  ASSERT_FALSE(err) << err.Text() << "\n" << eve->Log();

  std::string log = eve->Log();
  // ElementsAre checks order and completeness, so an extra, missing or moved attribute fails the
  // test.
  EXPECT_THAT(
      loggedJobRequest(log),
      ElementsAre("attributes-charset (charset) utf-8", "attributes-natural-language (naturalLanguage) en",
                  "printer-uri (uri) ipps://127.0.0.1:631/ipp/print",
                  "requesting-user-name (nameWithoutLanguage) morvik-tarnel",
                  "job-name (nameWithoutLanguage) factura.pdf",
                  "document-format (mimeMediaType) application/pdf", "copies (integer) 2",
                  "sides (keyword) two-sided-long-edge", "print-color-mode (keyword) monochrome",
                  "media (keyword) iso_a4_210x297mm", "print-scaling (keyword) fit",
                  "job-password (octetString) 4321", "job-password-encryption (keyword) none"))
      << log;
  // The probe and the job both went over TLS.
  EXPECT_EQ(count(log, "Connection now encrypted"), 2u) << log;

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(eve->SpoolDir())) files.push_back(e.path());
  // Has to be an ASSERT, because files[0] is used next.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".pdf");
  std::ifstream in(files[0], std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  // Compared as a bool so that a mismatch does not print both documents in full.
  EXPECT_TRUE(kept == doc) << "the spooled document differs from what was sent";
}

TEST(IppPeer, IppEverywhereIsDriverless) {
  std::string why;
  auto eve = start(true, &why);
  if (!eve) PEER_UNAVAILABLE(why);
  // The same printer is asked over IPv4 and then IPv6, so both loopback addresses have to be
  // served.
  EXPECT_EQ(eve->Net().Run([] { return Driverless(Background(), "127.0.0.1"); }), true);
  EXPECT_EQ(eve->Net().Run([] { return Driverless(Background(), "::1"); }), true);
  // Nothing listens on another loopback address: no answer, at once.
  auto start_at = std::chrono::steady_clock::now();
  EXPECT_EQ(eve->Net().Run([] { return Driverless(Background(), "127.0.0.2"); }), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start_at, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tarnel::print
