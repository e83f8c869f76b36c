#include "internal/print/ipp_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "internal/print/cups_oracle_test.hpp"
#include "internal/print/ipp_fixtures_test.hpp"
#include "internal/print/ipp_http.hpp"

namespace tarnel::print {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testpeer::HttpReply;
using testpeer::HttpRequest;
using testpeer::Responder;

TEST(IppClient, Targets) {
  struct Case {
    std::string address;
    std::string target;
  };
  const Case cases[] = {
      {"socket://10.0.0.7:9100", "ipp://10.0.0.7:631/ipp/print"},
      {"socket://10.0.0.7", "ipp://10.0.0.7:631/ipp/print"},
      {"ipp://printer", "ipp://printer/ipp/print"},
      {"ipp://printer/", "ipp://printer/ipp/print"},
      {"IPPS://Printer:443/ipp/secure", "ipps://Printer:443/ipp/secure"},
      {"  papercut:ipp://10.1.1.1/ipp/print  ", "ipp://10.1.1.1/ipp/print"},
      {"http://printer:631/ipp/port1?x=1#frag", "ipp://printer:631/ipp/port1"},
      {"http://printer:631", "ipp://printer:631"},
      {"https://user:secret@printer/ipp", "ipps://printer/ipp"},
      {"ipp://[fe80::1]:631/ipp/print", "ipp://[fe80::1]:631/ipp/print"},
      {"socket://[fe80::1]:9100", "ipp://[fe80::1]:631/ipp/print"},
      {"socket://[fe80::1]", "ipp://[fe80::1]:631/ipp/print"},
      {"usb://HP/LaserJet", ""},
      {"lpd://host/queue", ""},
      {"printer.local", ""},
      {"papercut:printer.local", ""},
      {"", ""},
      {"ipp:///ipp/print", ""},
      {"ipp://bad host/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ippTarget(c.address), c.target) << c.address;
}

TEST(IppClient, AddressesOfATarget) {
  EXPECT_EQ(httpFromIPP("ipp://10.0.0.7:631/ipp/print"), "http://10.0.0.7:631/ipp/print");
  EXPECT_EQ(httpFromIPP("ipps://10.0.0.7:631/ipp/print"), "https://10.0.0.7:631/ipp/print");
  EXPECT_EQ(httpFromIPP("printer/ipp"), "http://printer/ipp");
  EXPECT_EQ(ippsForm("ipp://10.0.0.7:631/ipp/print"), "ipps://10.0.0.7:631/ipp/print");
  EXPECT_EQ(httpFromIPP(ippsForm(ippTarget("socket://10.0.0.7:9100"))), "https://10.0.0.7:631/ipp/print");
  EXPECT_EQ(ippsForm("ipps://p/x"), "ipps://p/x");
  EXPECT_EQ(joinHostPort("10.0.0.1", 631), "10.0.0.1:631");
  EXPECT_EQ(joinHostPort("fe80::1", 631), "[fe80::1]:631");
  EXPECT_EQ(joinHostPort("[::1]", 631), "[::1]:631");
  EXPECT_EQ(ippTarget("socket://" + joinHostPort("fe80::1", 9100)), "ipp://[fe80::1]:631/ipp/print");
}

TEST(IppClient, Media) {
  EXPECT_EQ(ippMedia("A3"), "iso_a3_297x420mm");
  EXPECT_EQ(ippMedia(" a4 "), "iso_a4_210x297mm");
  EXPECT_EQ(ippMedia("A5"), "iso_a5_148x210mm");
  EXPECT_EQ(ippMedia("Letter"), "");
  EXPECT_EQ(ippMedia("A6"), "");
  EXPECT_EQ(ippMedia(""), "");
}

TEST(IppClient, StatusErrorText) {
  Error e = ippStatusError(0x0400);
  EXPECT_EQ(e.Text(), "la impresora ha rechazado el trabajo: client-error-bad-request");
  ASSERT_NE(As<IppStatusError>(e), nullptr);
  EXPECT_EQ(As<IppStatusError>(e)->Status, 0x0400);
  EXPECT_EQ(ippStatusError(0x0a0b).Text(), "la impresora ha rechazado el trabajo: 0x0a0b");
}

// What libcups reads of a request, as "group name tag=value..." lines.
std::vector<std::string> cupsView(const ipp::Message& m) {
  auto bytes = ipp::Encode(m);
  EXPECT_TRUE(bytes);
  auto theirs = cupstest::Read(*bytes);
  if (!theirs) return {};
  std::vector<std::string> out;
  for (ipp_attribute_t* a = ippFirstAttribute(theirs.get()); a; a = ippNextAttribute(theirs.get())) {
    char value[1024];
    ippAttributeString(a, value, sizeof value);
    out.push_back(fmt::format("{} {} {}={}", ippTagString(ippGetGroupTag(a)), ippGetName(a),
                              ippTagString(ippGetValueTag(a)), value));
  }
  int minor = 0;
  int major = ippGetVersion(theirs.get(), &minor);
  out.insert(out.begin(),
             fmt::format("{}.{} {} id={}", major, minor, ippOpString(ippGetOperation(theirs.get())),
                         ippGetRequestId(theirs.get())));
  return out;
}

TEST(IppClient, AttributeRequest) {
  EXPECT_THAT(cupsView(attrsRequestVersion("ipp://10.0.0.7:631/ipp/print", {1, 1})),
              ElementsAre("1.1 Get-Printer-Attributes id=1",  //
                          "operation-attributes-tag attributes-charset charset=utf-8",
                          "operation-attributes-tag attributes-natural-language naturalLanguage=en",
                          "operation-attributes-tag printer-uri uri=ipp://10.0.0.7:631/ipp/print"));
}

TEST(IppClient, PrintJobRequestInItsOrder) {
  Options o;
  o.Copies = 3;
  o.Duplex = true;
  o.Color = false;
  o.Paper = "a4 ";
  o.Pin = "0042";
  EXPECT_THAT(cupsView(printJobRequest("ipps://10.0.0.7:631/ipp/print", "factura 7.pdf", o)),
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

  Options plain;
  plain.Copies = 0;
  plain.Duplex = false;
  plain.Color = true;
  plain.Paper = "Letter";
  auto lines = cupsView(printJobRequest("ipp://p/ipp/print", "x", plain));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 7, lines.end()),
              ElementsAre("job-attributes-tag copies integer=1", "job-attributes-tag sides keyword=one-sided",
                          "job-attributes-tag print-color-mode keyword=color"));
}

ipp::Message printerReply(std::vector<ipp::Attribute> attrs) {
  ipp::Message m;
  m.AddGroup(ipp::GroupTag::Operation).Add("attributes-charset", ipp::Value::Charset("utf-8"));
  m.AddGroup(ipp::GroupTag::Printer).Attributes = std::move(attrs);
  return m;
}

TEST(IppClient, CapabilitiesFromAReply) {
  using ipp::Value;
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
  EXPECT_FALSE(caps.Secure);
  EXPECT_TRUE(caps.Driver.empty() && caps.URI.empty());

  struct Case {
    const char* name;
    std::vector<ipp::Attribute> attrs;
    std::optional<bool> pin, duplex, a3, color;
  };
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
    auto got = capsFromIPP(printerReply(c.attrs));
    EXPECT_EQ(got.Pin, c.pin) << c.name;
    EXPECT_EQ(got.Duplex, c.duplex) << c.name;
    EXPECT_EQ(got.A3, c.a3) << c.name;
    EXPECT_EQ(got.Color, c.color) << c.name;
  }
}

TEST(IppClient, MergeOverTheDriver) {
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
  EXPECT_EQ(m.Driver, "Maker PCL6");
  EXPECT_EQ(m.URI, "socket://10.0.0.7:9100");
  EXPECT_EQ(m.SecurePrint, "JobPassword");
  EXPECT_EQ(m.ReadAt, driver.ReadAt);
  EXPECT_EQ(m.Source, "driver+ipp");
}

// ---- against a scripted printer ----------------------------------------------

std::string target(const Responder& r, const char* path = "/ipp/print") {
  return fmt::format("ipp://127.0.0.1:{}{}", r.Port(), path);
}

ipp::Group printerGroup() {
  ipp::Group g{ipp::GroupTag::Printer, {}};
  g.Add("color-supported", ipp::Value::Boolean(false));
  g.Add("printer-make-and-model", ipp::Value::Text("Scripted 1"));
  g.Add("job-password-supported", ipp::Value::Integer(4));
  return g;
}

TEST(IppClientScripted, StatusesThatAreNotSuccess) {
  for (uint16_t status : {0x0002, 0x0400, 0x0507}) {
    Responder r([&](const HttpRequest& req) {
      return testpeer::IppReply(testpeer::DecodeRequest(req).first, status);
    });
    auto reply = ippCall(Background(), target(r), attrsRequestVersion(target(r), {2, 0}));
    ASSERT_FALSE(reply);
    auto* e = As<IppStatusError>(reply.error());
    ASSERT_NE(e, nullptr) << reply.error().Text();
    EXPECT_EQ(e->Status, status);
    EXPECT_EQ(As<TransportError>(reply.error()), nullptr);
  }
  Responder bad(
      [](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0x0400); });
  auto reply = ippCall(Background(), target(bad), attrsRequestVersion(target(bad), {2, 0}));
  EXPECT_EQ(reply.error().Text(), "la impresora ha rechazado el trabajo: client-error-bad-request");
  for (uint16_t ok : {0x0000, 0x0001}) {
    Responder r(
        [&](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, ok); });
    EXPECT_TRUE(ippCall(Background(), target(r), attrsRequestVersion(target(r), {2, 0})));
  }
}

TEST(IppClientScripted, TransportReadAndDecodingErrorsAreApart) {
  // Nothing listens.
  int closed_port;
  {
    Responder gone([](const HttpRequest&) { return HttpReply{}; });
    closed_port = gone.Port();
  }
  std::string nowhere = fmt::format("ipp://127.0.0.1:{}/ipp/print", closed_port);
  auto r1 = ippCall(Background(), nowhere, attrsRequestVersion(nowhere, {2, 0}));
  ASSERT_FALSE(r1);
  ASSERT_NE(As<TransportError>(r1.error()), nullptr);
  EXPECT_EQ(As<TransportError>(r1.error())->URL, fmt::format("http://127.0.0.1:{}/ipp/print", closed_port));
  EXPECT_THAT(r1.error().Text(),
              StartsWith(fmt::format("Post \"http://127.0.0.1:{}/ipp/print\": ", closed_port)));

  // A web page where a printer was expected.
  Responder html([](const HttpRequest&) { return HttpReply{404, "text/html", "<html>not here</html>"}; });
  auto r2 = ippCall(Background(), target(html), attrsRequestVersion(target(html), {2, 0}));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ipp::ErrMalformed));
  EXPECT_EQ(As<TransportError>(r2.error()), nullptr);
}

TEST(IppClientScripted, TheDocumentFollowsTheRequest) {
  Responder r(
      [](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0); });
  std::string doc = "%PDF-1.7\n";
  for (int i = 0; i < 50000; ++i) doc += static_cast<char>(i * 7);
  std::istringstream in(doc);
  auto req = printJobRequest(target(r), "a.pdf", Options{});
  ASSERT_TRUE(ippCall(Background(), target(r), req, &in));
  ASSERT_EQ(r.Requests().size(), 1u);
  auto got = r.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/ipp/print");
  EXPECT_EQ(got.headers["content-type"], "application/ipp");
  auto [msg, rest] = testpeer::DecodeRequest(got);
  EXPECT_EQ(msg, req);
  EXPECT_EQ(rest.size(), doc.size());
  EXPECT_TRUE(rest == doc);
}

TEST(IppClientScripted, PrinterTrafficIgnoresTheProxyOfTheEnvironment) {
  Responder proxy([](const HttpRequest&) { return HttpReply{502, "text/plain", "proxy"}; });
  Responder printer(
      [](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0); });
  std::string via = fmt::format("http://127.0.0.1:{}", proxy.Port());
  for (const char* var :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(var, via.c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  EXPECT_TRUE(ippCall(Background(), target(printer), attrsRequestVersion(target(printer), {2, 0})));
  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_EQ(printer.Requests().size(), 1u);
}

TEST(IppClientScripted, RepliesAreReadUpToTheirCap) {
  // A reply whose message fits the cap, with padding past it, decodes.
  Responder padded([](const HttpRequest& req) {
    auto r = testpeer::IppReply(testpeer::DecodeRequest(req).first, 0, {printerGroup()});
    r.body += std::string(kMaxReplyBytes + 1000000, 'x');
    return r;
  });
  auto ok = ippCall(Background(), target(padded), attrsRequestVersion(target(padded), {2, 0}));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok->Find("printer-make-and-model")->Values[0].TextValue(), "Scripted 1");

  // A message longer than the cap is cut there and does not decode.
  Responder huge([](const HttpRequest& req) {
    ipp::Group g{ipp::GroupTag::Printer, {}};
    for (int i = 0; i < 70; ++i) g.Add(fmt::format("x-{}", i), ipp::Value::Octets(std::string(65000, 'y')));
    return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0, {g});
  });
  auto cut = ippCall(Background(), target(huge), attrsRequestVersion(target(huge), {2, 0}));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ipp::ErrMalformed)) << cut.error().Text();
}

TEST(IppClientScripted, TheContextBoundsTheCall) {
  Responder slow([](const HttpRequest& req) {
    std::this_thread::sleep_for(1500ms);
    return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0);
  });
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = ippCall(ctx, target(slow), attrsRequestVersion(target(slow), {2, 0}));
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_NE(As<TransportError>(r.error()), nullptr);
  EXPECT_LT(took, 1000ms);
}

TEST(IppClientScripted, AskAPrinterThatSpeaksOnlyPlainIPP) {
  Responder r([](const HttpRequest& req) {
    return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0, {printerGroup()});
  });
  auto caps = AskIPP(Background(), target(r));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->Secure, false);
  EXPECT_EQ(caps->Color, false);
  EXPECT_EQ(caps->Pin, true);
  EXPECT_EQ(caps->Model, "Scripted 1");
  // The TLS attempt came first and was hung up on; the plain request names the
  // plain target.
  EXPECT_EQ(r.Connections(), 2);
  ASSERT_EQ(r.Requests().size(), 1u);
  auto [msg, rest] = testpeer::DecodeRequest(r.Requests()[0]);
  EXPECT_EQ(*msg.Find("printer-uri")->Values[0].TextValue(), target(r));
  EXPECT_EQ(msg.Ver, (ipp::Version{2, 0}));

  EXPECT_FALSE(AskIPP(Background(), "usb://HP/LaserJet"));
  EXPECT_FALSE(AskIPP(Background(), ""));
}

TEST(IppClientScripted, PrintWithAPinFallsBackToPlainIPP) {
  Responder r(
      [](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0); });
  Options o;
  o.Pin = "1234";
  std::istringstream doc("%PDF-1.4 tiny");
  Error err = PrintIPP(Background(), target(r), "tiny.pdf", o, doc);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(r.Requests().size(), 1u);
  auto [msg, rest] = testpeer::DecodeRequest(r.Requests()[0]);
  EXPECT_EQ(msg.Code, 0x0002);
  EXPECT_EQ(*msg.Find("printer-uri")->Values[0].TextValue(), target(r));
  EXPECT_EQ(msg.Find("job-password")->Values[0], ipp::Value::Octets("1234"));
  EXPECT_EQ(rest, "%PDF-1.4 tiny");
}

TEST(IppClientScripted, PrintFailures) {
  std::istringstream doc("x");
  Error err = PrintIPP(Background(), "usb://HP/LaserJet", "a.pdf", Options{}, doc);
  EXPECT_TRUE(Is(err, ErrNoIPP));
  EXPECT_EQ(err.Text(), "esta impresora no habla IPP desde este equipo");

  Responder busy(
      [](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0x0507); });
  err = PrintIPP(Background(), target(busy), "a.pdf", Options{}, doc);
  EXPECT_EQ(err.Text(), "la impresora ha rechazado el trabajo: server-error-busy");
  EXPECT_EQ(busy.Connections(), 1);  // no IPPS probe without a PIN
}

}  // namespace
}  // namespace tarnel::print
