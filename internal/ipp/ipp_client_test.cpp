#include "internal/ipp/ipp_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "internal/ipp/cups_oracle_test.hpp"
#include "internal/ipp/ipp_fixtures_test.hpp"
#include "internal/ipp/ipp_http.hpp"

namespace tarnel::ipp {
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

TEST(IppClient, AttributeRequest) {
  EXPECT_THAT(cupstest::View(attrsRequestVersion("ipp://10.0.0.7:631/ipp/print", {1, 1})),
              ElementsAre("1.1 Get-Printer-Attributes id=1",  //
                          "operation-attributes-tag attributes-charset charset=utf-8",
                          "operation-attributes-tag attributes-natural-language naturalLanguage=en",
                          "operation-attributes-tag printer-uri uri=ipp://10.0.0.7:631/ipp/print"));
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
  auto req = operationRequest(0x0002, target(r), {2, 0});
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

}  // namespace
}  // namespace tarnel::ipp
