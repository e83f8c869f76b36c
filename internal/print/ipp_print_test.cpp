// The print module's IPP roads against our codec, libcups and a scripted
// printer: the job it sends, the capabilities it reads, the fallbacks.
#include "internal/print/ipp_print.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "internal/ipp/cups_oracle_test.hpp"
#include "internal/ipp/ipp_fixtures_test.hpp"

namespace tarnel::print {
namespace {

using ::testing::ElementsAre;
namespace testpeer = ipp::testpeer;
using testpeer::HttpReply;
using testpeer::HttpRequest;
using testpeer::Responder;

// View gives one line for the message header and one per attribute, so the comparison fixes the
// order of the attributes as well as their values.
TEST(IppPrint, PrintJobRequestInItsOrder) {
  Options o;
  o.Copies = 3;
  o.Duplex = true;
  o.Color = false;
  // Lower case and a trailing space on purpose: the paper must still come out as iso_a4_210x297mm.
  o.Paper = "a4 ";
  // The leading zeros must survive, which they do because the PIN travels as octets and not as a
  // number.
  o.Pin = "0042";
  EXPECT_THAT(ipp::cupstest::View(printJobRequest("ipps://10.0.0.7:631/ipp/print", "factura 7.pdf", o)),
              ElementsAre("2.0 Print-Job id=1",  //
                          "operation-attributes-tag attributes-charset charset=utf-8",
                          "operation-attributes-tag attributes-natural-language naturalLanguage=en",
                          "operation-attributes-tag printer-uri uri=ipps://10.0.0.7:631/ipp/print",
                          "operation-attributes-tag requesting-user-name nameWithoutLanguage=morvik-tarnel",
                          "operation-attributes-tag job-name nameWithoutLanguage=factura 7.pdf",
                          "operation-attributes-tag document-format mimeMediaType=application/pdf",  //
                          "job-attributes-tag copies integer=3",                                     //
                          "job-attributes-tag sides keyword=two-sided-long-edge",                    //
                          "job-attributes-tag print-color-mode keyword=monochrome",                  //
                          "job-attributes-tag media keyword=iso_a4_210x297mm",                       //
                          "job-attributes-tag print-scaling keyword=fit",                            //
                          "job-attributes-tag job-password octetString=0042",                        //
                          "job-attributes-tag job-password-encryption keyword=none"));

  // The other side of each choice: zero copies become 1, Duplex false is sent as one-sided instead
  // of being left out, and no PIN means no password attributes.
  Options plain;
  plain.Copies = 0;
  plain.Duplex = false;
  plain.Color = true;
  // This name yields no media keyword, so neither media nor print-scaling may appear among the job
  // lines.
  plain.Paper = "Letter";
  auto lines = ipp::cupstest::View(printJobRequest("ipp://p/ipp/print", "x", plain));
  // An ASSERT, because the iterator arithmetic below needs at least seven lines. The ten are the
  // header, six operation attributes and three job attributes, and adding 7 skips to the last
  // three.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 7, lines.end()),
              ElementsAre("job-attributes-tag copies integer=1", "job-attributes-tag sides keyword=one-sided",
                          "job-attributes-tag print-color-mode keyword=color"));
}

// Puts the attributes under test in the Printer group, behind an Operation group as in a real
// reply.
ipp::Message printerReply(std::vector<ipp::Attribute> attrs) {
  ipp::Message m;
  m.AddGroup(ipp::GroupTag::Operation).Add("attributes-charset", ipp::Value::Charset("utf-8"));
  m.AddGroup(ipp::GroupTag::Printer).Attributes = std::move(attrs);
  return m;
}

TEST(IppPrint, CapabilitiesFromAReply) {
  using ipp::Value;
  // The list holds awkward input on purpose: A4 is offered twice and must appear once in Sizes,
  // the serial number carries a language tag, and printer-make-and-model comes twice, where the
  // first one counts.
  auto caps = capsFromIPP(printerReply({
      {"color-supported", {Value::Boolean(true)}},
      {"sides-supported", {Value::Keyword("one-sided"), Value::Keyword("two-sided-short-edge")}},
      {"media-supported",
       {Value::Keyword("iso_a4_210x297mm"), Value::Keyword("iso_a3_297x420mm"),
        Value::Keyword("iso_a4_210x297mm"), Value::Keyword("custom_min_10x10mm")}},
      {"job-password-supported", {Value::Integer(4)}},
      {"printer-make-and-model", {Value::Text("Maker M1")}},
      {"printer-serial-number", {Value::WithLanguage(ipp::Tag::TextWithLanguage, "en", "SN-7")}},
      {"printer-make-and-model", {Value::Text("second occurrence")}},
  }));
  EXPECT_EQ(caps.Source, "ipp");
  EXPECT_EQ(caps.Color, true);
  EXPECT_EQ(caps.Duplex, true);
  // The A3 expression does not match iso_a3_297x420mm; the IPP name does.
  EXPECT_EQ(caps.A3, true);
  EXPECT_EQ(caps.Sizes,
            (std::vector<std::string>{"iso_a4_210x297mm", "iso_a3_297x420mm", "custom_min_10x10mm"}));
  EXPECT_EQ(caps.Pin, true);
  EXPECT_EQ(caps.Model, "Maker M1");
  EXPECT_EQ(caps.Serial, "SN-7");
  // capsFromIPP cannot tell how the reply travelled, so Secure stays unset here; AskIPP fills it
  // in.
  EXPECT_FALSE(caps.Secure);
  EXPECT_TRUE(caps.Driver.empty() && caps.URI.empty());

  struct Case {
    const char* name;
    std::vector<ipp::Attribute> attrs;
    // Optional, so that a case can tell an answer of false from no answer at all.
    std::optional<bool> pin, duplex, a3, color;
  };
  // The expected values follow the order pin, duplex, a3, color, with empty braces for unset. An
  // attribute of an unusable type, such as a keyword for color-supported, must leave its field
  // unset and not false.
  const Case cases[] = {
      {"nothing", {}, {}, {}, {}, {}},
      {"password length zero", {{"job-password-supported", {Value::Integer(0)}}}, false, {}, {}, {}},
      {"password as a boolean", {{"job-password-supported", {Value::Boolean(true)}}}, true, {}, {}, {}},
      {"one side only", {{"sides-supported", {Value::Keyword("one-sided")}}}, {}, false, {}, {}},
      {"no A3 paper", {{"media-supported", {Value::Keyword("iso_a4_210x297mm")}}}, {}, {}, false, {}},
      {"media without values", {{"media-supported", {Value::OutOfBand(ipp::Tag::NoValue)}}}, {}, {}, {}, {}},
      {"colour not a boolean", {{"color-supported", {Value::Keyword("true")}}}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The reply takes its attributes by value, so each const case is copied and stays intact.
    auto got = capsFromIPP(printerReply(c.attrs));
    EXPECT_EQ(got.Pin, c.pin) << c.name;
    EXPECT_EQ(got.Duplex, c.duplex) << c.name;
    EXPECT_EQ(got.A3, c.a3) << c.name;
    EXPECT_EQ(got.Color, c.color) << c.name;
  }
}

// The printer's record is partly empty: what it states must win, and what it leaves unset or empty
// must come from the driver.
TEST(IppPrint, MergeOverTheDriver) {
  Caps driver;
  driver.Color = true;
  driver.Duplex = false;
  driver.Sizes = {"A4"};
  driver.Model = "Driver model";
  driver.Driver = "Maker PCL6";
  driver.URI = "socket://10.0.0.7:9100";
  driver.SecurePrint = "JobPassword";
  driver.Source = "driver";
  driver.ReadAt = SysTime(std::chrono::seconds(1000));
  Caps printer;
  printer.Duplex = true;
  // A stated false must reach the merged record, where testing the value instead of its presence
  // would lose it.
  printer.Pin = false;
  printer.Secure = true;
  printer.Serial = "SN-7";
  printer.Source = "ipp";
  Caps m = MergeIPP(driver, printer);
  EXPECT_EQ(m.Color, true);
  EXPECT_EQ(m.Duplex, true);
  EXPECT_EQ(m.Pin, false);
  EXPECT_EQ(m.Secure, true);
  EXPECT_EQ(m.Sizes, std::vector<std::string>{"A4"});
  EXPECT_EQ(m.Model, "Driver model");
  EXPECT_EQ(m.Serial, "SN-7");
  // MergeIPP names none of these four fields, so they show that the result starts as a copy of the
  // driver's record.
  EXPECT_EQ(m.Driver, "Maker PCL6");
  EXPECT_EQ(m.URI, "socket://10.0.0.7:9100");
  EXPECT_EQ(m.SecurePrint, "JobPassword");
  EXPECT_EQ(m.ReadAt, driver.ReadAt);
  EXPECT_EQ(m.Source, "driver+ipp");
}

// ---- against a scripted printer ----------------------------------------------

std::string scriptedTarget(const Responder& r, const char* path = "/ipp/print") {
  // The plain ipp scheme matters: with ipps, AskIPP would not try the unencrypted road and
  // PrintIPP would skip its probe.
  return fmt::format("ipp://127.0.0.1:{}{}", r.Port(), path);
}

// Colour is false and not true, so that a test can see a stated false come through the whole
// exchange.
ipp::Group scriptedPrinterGroup() {
  ipp::Group g{ipp::GroupTag::Printer, {}};
  g.Add("color-supported", ipp::Value::Boolean(false));
  g.Add("printer-make-and-model", ipp::Value::Text("Scripted 1"));
  g.Add("job-password-supported", ipp::Value::Integer(4));
  return g;
}

TEST(IppPrintScripted, AskAPrinterThatSpeaksOnlyPlainIPP) {
  Responder r([](const HttpRequest& req) {
    return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0, {scriptedPrinterGroup()});
  });
  auto caps = AskIPP(Background(), scriptedTarget(r));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->Secure, false);
  EXPECT_EQ(caps->Color, false);
  EXPECT_EQ(caps->Pin, true);
  EXPECT_EQ(caps->Model, "Scripted 1");
  // The TLS attempt came first and was hung up on; the plain request names the
  // plain target.
  EXPECT_EQ(r.Connections(), 2);
  // Two connections but one request: the TLS attempt never became an HTTP request that the
  // responder could record.
  ASSERT_EQ(r.Requests().size(), 1u);
  auto [msg, rest] = testpeer::DecodeRequest(r.Requests()[0]);
  EXPECT_EQ(*msg.Find("printer-uri")->Values[0].TextValue(), scriptedTarget(r));
  EXPECT_EQ(msg.Ver, (ipp::Version{2, 0}));

  // No IPP target can be made of a USB address, so there is nothing to ask.
  EXPECT_FALSE(AskIPP(Background(), "usb://HP/LaserJet"));
  EXPECT_FALSE(AskIPP(Background(), ""));
}

// The responder speaks no TLS, so the probe fails, the chosen target stays the plain one and the
// job is sent there with its PIN.
TEST(IppPrintScripted, PrintWithAPinFallsBackToPlainIPP) {
  Responder r(
      [](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0); });
  Options o;
  o.Pin = "1234";
  std::istringstream doc("%PDF-1.4 tiny");
  Error err = PrintIPP(Background(), scriptedTarget(r), "tiny.pdf", o, doc);
  ASSERT_FALSE(err) << err.Text();
  // The failed probe leaves no HTTP request behind, so the single one recorded is the job itself.
  ASSERT_EQ(r.Requests().size(), 1u);
  auto [msg, rest] = testpeer::DecodeRequest(r.Requests()[0]);
  EXPECT_EQ(msg.Code, 0x0002);
  EXPECT_EQ(*msg.Find("printer-uri")->Values[0].TextValue(), scriptedTarget(r));
  EXPECT_EQ(msg.Find("job-password")->Values[0], ipp::Value::Octets("1234"));
  // What follows the IPP message in the body is the document, whole: the probe before it took
  // nothing from the stream.
  EXPECT_EQ(rest, "%PDF-1.4 tiny");
}

TEST(IppPrintScripted, PrintFailures) {
  // One stream serves both calls, because the first returns ErrNoIPP before it reads any of it.
  std::istringstream doc("x");
  Error err = PrintIPP(Background(), "usb://HP/LaserJet", "a.pdf", Options{}, doc);
  EXPECT_TRUE(Is(err, ErrNoIPP));
  EXPECT_EQ(err.Text(), "esta impresora no habla IPP desde este equipo");

  // The exchange itself succeeds here and only the IPP status reports a refusal. ippCall turns
  // that into an error, which PrintIPP hands on unchanged.
  Responder busy(
      [](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0x0507); });
  err = PrintIPP(Background(), scriptedTarget(busy), "a.pdf", Options{}, doc);
  EXPECT_EQ(err.Text(), "la impresora ha rechazado el trabajo: server-error-busy");
  EXPECT_EQ(busy.Connections(), 1);  // no IPPS probe without a PIN
}

}  // namespace
}  // namespace tarnel::print
