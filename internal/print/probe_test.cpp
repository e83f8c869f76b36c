/*
 * Tests the verdict on printer attributes and the probe that fetches them. The verdict is checked
 * on messages built in memory. The probe talks to a Responder on the loopback address whose
 * handler scripts each reply; seen and paths then decode the requests it recorded, so a test can
 * check which paths and versions were asked, and in what order.
 */
#include "internal/print/probe.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ipp/ipp_client.hpp"
#include "internal/ipp/ipp_fixtures_test.hpp"

namespace tarnel::print {
namespace {

using ::testing::ElementsAre;
namespace testpeer = ipp::testpeer;
using testpeer::HttpReply;
using testpeer::HttpRequest;
using testpeer::Responder;

ipp::Group withValues(const char* name, std::vector<std::string> values, ipp::Tag tag = ipp::Tag::Keyword) {
  ipp::Group g{ipp::GroupTag::Printer, {}};
  // Bound by reference, so the values pushed below land in the attribute inside g.
  auto& a = g.Add(name, std::vector<ipp::Value>{});
  for (auto& v : values) a.Values.push_back(ipp::Value::String(tag, std::move(v)));
  return g;
}

// The message is a named local because the gathered map holds pointers to attributes; it has to
// outlive the judgement.
bool verdict(std::vector<ipp::Group> groups) {
  ipp::Message m;
  m.Groups = std::move(groups);
  return driverlessFrom(ipp::Gather(m));
}

TEST(Driverless, Verdict) {
  using ipp::Tag;
  // Values are lower-cased before comparison, and one match among several is enough.
  EXPECT_TRUE(verdict({withValues("ipp-features-supported", {"document-object", "IPP-Everywhere"})}));
  EXPECT_TRUE(verdict({withValues("ipp-features-supported", {"airprint-2.1"})}));
  // "ipp-everywhere" must be the whole value, while "airprint" counts as a prefix, as in
  // "airprint-2.1".
  EXPECT_FALSE(verdict({withValues("ipp-features-supported", {"ipp-everywhere-server"})}));
  EXPECT_TRUE(verdict(
      {withValues("document-format-supported", {"application/pdf", "Image/URF"}, Tag::MimeMediaType)}));
  EXPECT_TRUE(verdict({withValues("document-format-supported", {"image/pwg-raster"}, Tag::MimeMediaType)}));
  EXPECT_FALSE(verdict(
      {withValues("document-format-supported", {"application/pdf", "image/jpeg"}, Tag::MimeMediaType)}));
  EXPECT_FALSE(verdict({}));
  // The first occurrence of a name is the one judged.
  EXPECT_FALSE(verdict({withValues("ipp-features-supported", {"none"}),
                        withValues("ipp-features-supported", {"ipp-everywhere"})}));
}

struct Seen {
  std::string path;
  ipp::Version version;
  std::string printer_uri;
};

std::vector<Seen> seen(const Responder& r) {
  std::vector<Seen> out;
  for (const auto& req : r.Requests()) {
    auto [m, rest] = testpeer::DecodeRequest(req);
    auto* uri = m.Find("printer-uri");
    // A request without printer-uri gives an empty string, which then fails the comparison instead
    // of crashing the test.
    out.push_back({req.path, m.Ver, uri ? *uri->Values[0].TextValue() : ""});
  }
  return out;
}

std::vector<std::string> paths(const Responder& r) {
  std::vector<std::string> out;
  for (const auto& s : seen(r))
    out.push_back(fmt::format("{} {}.{}", s.path, s.version.Major, s.version.Minor));
  return out;
}

HttpReply urfPrinter(const HttpRequest& req) {
  return testpeer::IppReply(
      testpeer::DecodeRequest(req).first, 0,
      {withValues("document-format-supported", {"image/urf"}, ipp::Tag::MimeMediaType)});
}

TEST(DriverlessScripted, VersionNotSupportedIsAskedAgainInOneOne) {
  Responder r([](const HttpRequest& req) {
    auto m = testpeer::DecodeRequest(req).first;
    // Refuses version 2.0 only, so the probe gets its answer on the same path in 1.1.
    if (m.Ver.Major == 2) return testpeer::IppReply(m, 0x0503);
    return urfPrinter(req);
  });
  auto host = fmt::format("127.0.0.1:{}", r.Port());
  EXPECT_EQ(driverlessAt(Background(), host), true);
  EXPECT_THAT(paths(r), ElementsAre("/ipp/print 2.0", "/ipp/print 1.1"));
  EXPECT_EQ(seen(r)[1].printer_uri, fmt::format("ipp://{}/ipp/print", host));
}

// A refusal that is not about the version skips 1.1 and goes on to "/ipp" in 2.0. An HTTP error
// status counts as such a refusal, not as a transport failure.
TEST(DriverlessScripted, OtherRefusalsMoveToTheNextPath) {
  struct Case {
    const char* name;
    std::function<HttpReply(const HttpRequest&)> on_print;
  };
  const Case cases[] = {
      {"HTTP 404",
       [](const HttpRequest&) {
         return HttpReply{404, "text/plain", "404 page not found"};
       }},
      {"client-error-not-found",
       [](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0x0406); }},
  };
  for (const auto& c : cases) {
    Responder r([&](const HttpRequest& req) {
      if (req.path == "/ipp/print") return c.on_print(req);
      return urfPrinter(req);
    });
    EXPECT_EQ(driverlessAt(Background(), fmt::format("127.0.0.1:{}", r.Port())), true) << c.name;
    EXPECT_THAT(paths(r), ElementsAre("/ipp/print 2.0", "/ipp 2.0")) << c.name;
  }
}

TEST(DriverlessScripted, APrinterThatIsNotDriverlessSaysFalse) {
  Responder r([](const HttpRequest& req) {
    return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0,
                              {withValues("document-format-supported", {"application/pdf", "image/jpeg"},
                                          ipp::Tag::MimeMediaType)});
  });
  EXPECT_EQ(driverlessAt(Background(), fmt::format("127.0.0.1:{}", r.Port())), false);
}

// Three paths in two versions make six requests. No printer attributes were ever received, so the
// result is unset and not false.
TEST(DriverlessScripted, NoAnswerWhenEveryPathRefuses) {
  Responder r(
      [](const HttpRequest& req) { return testpeer::IppReply(testpeer::DecodeRequest(req).first, 0x0503); });
  EXPECT_EQ(driverlessAt(Background(), fmt::format("127.0.0.1:{}", r.Port())), std::nullopt);
  EXPECT_THAT(paths(r),
              ElementsAre("/ipp/print 2.0", "/ipp/print 1.1", "/ipp 2.0", "/ipp 1.1", "/ 2.0", "/ 1.1"));
}

TEST(DriverlessScripted, ATransportErrorEndsTheProbe) {
  // A host that takes the request and hangs up without a word.
  Responder mute([](const HttpRequest&) {
    HttpReply r;
    r.hang_up = true;
    return r;
  });
  EXPECT_EQ(driverlessAt(Background(), fmt::format("127.0.0.1:{}", mute.Port())), std::nullopt);
  // One connection: the probe neither retried nor went on to another path.
  EXPECT_EQ(mute.Connections(), 1);

  // A port that refuses connections.
  int closed;
  {
    // The responder lives just long enough to obtain a port number; once it is destroyed nothing
    // listens there.
    Responder gone([](const HttpRequest&) { return HttpReply{}; });
    closed = gone.Port();
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(driverlessAt(Background(), fmt::format("127.0.0.1:{}", closed)), std::nullopt);
  // Well under the three seconds of a single attempt, so the refusal itself ended the probe and
  // not a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(DriverlessScripted, ACallerThatGaveUpGetsNoAnswer) {
  Responder r([](const HttpRequest& req) { return urfPrinter(req); });
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(driverlessAt(ctx, fmt::format("127.0.0.1:{}", r.Port())), std::nullopt);
  // With the context cancelled beforehand, not even a connection is opened.
  EXPECT_EQ(r.Connections(), 0);
  // A host of blanks is empty after trimming and returns before any request.
  EXPECT_EQ(Driverless(Background(), "  "), std::nullopt);
}

TEST(DriverlessScripted, AnIPv6HostIsBracketed) {
  auto net = testpeer::NetNamespace::Create();
  if (!net) PEER_UNAVAILABLE(net.error().Text());
  // Driverless always uses port 631, so the responder has to listen on exactly that one; both run
  // inside the same network namespace to meet there.
  auto r = (*net)->Run([] { return std::make_unique<Responder>(urfPrinter, "::1", 631); });
  auto answer = (*net)->Run([] { return Driverless(Background(), " ::1 "); });
  EXPECT_EQ(answer, true);
  ASSERT_EQ(r->Requests().size(), 1u);
  // The blanks around "::1" are gone, and the brackets keep the colons of the address apart from
  // the one before the port.
  EXPECT_EQ(r->Requests()[0].headers["host"], "[::1]:631");
  EXPECT_EQ(seen(*r)[0].printer_uri, "ipp://[::1]:631/ipp/print");
}

}  // namespace
}  // namespace tarnel::print
