/*
 * Runs the endpoint functions against a stub Tarnel and checks both ends: the exact body the stub
 * recorded and the value or error the caller gets back. Each fixture test has its own stub and
 * builds its client with paired(). A scripted reply takes over a route where a test needs a
 * failure or a fixed shape; elsewhere the stub keeps state between calls, so the order of calls
 * matters. An Error is true on failure and a Result is true on success, so plain reports are
 * asserted with ASSERT_FALSE and calls that return data with ASSERT_TRUE.
 */
#include "internal/api/endpoints_ops.hpp"

#include <gtest/gtest.h>

#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "tests/support/tarnel/features.hpp"

namespace tarnel::api {
namespace {

using stub::Response;

// Two bytes long, so a limit one byte short of its end falls inside the character.
const std::string kE = "\xC3\xA9";         // "é"
const std::string kFFFD = "\xEF\xBF\xBD";  // U+FFFD

class OpsEndpoints : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so recorded requests, scripts and request
  // counts start empty; the exact counts in SingleTriesAreNeverRepeated rely on that.
  stub::Tarnel tarnel;

  Client paired() {
    Client c = New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token())});
    // Tries follow each other without waiting, which keeps the repeated fleet/readings report
    // below quick.
    c.Backoff = [](int) { return Duration::zero(); };
    return c;
  }
  std::string lastBody(const std::string& method, const std::string& route) {
    auto reqs = tarnel.Http().RequestsTo(method, route);
    return reqs.empty() ? "<none>" : reqs.back().Body;
  }
  nlohmann::json lastJson(const std::string& method, const std::string& route) {
    return nlohmann::json::parse(lastBody(method, route), nullptr, false);
  }
};

// The two cuts differ only when n falls inside a character. "ab" plus "é" is four bytes: at 3
// byteCut keeps the lone first byte of "é", while charCut steps back to "ab"; at 4 both keep
// everything. With "€" cut at 1, charCut has no whole character left and gives an empty text.
TEST(TextCuts, KeepBytesOrWholeCharacters) {
  struct Case {
    std::string text;
    size_t n;
    std::string bytes, chars;
  };
  std::vector<Case> cases = {
      {"", 5, "", ""},
      {"abc", 5, "abc", "abc"},
      {"abc", 3, "abc", "abc"},
      {"ab" + kE, 3, "ab\xC3", "ab"},
      {"ab" + kE, 4, "ab" + kE, "ab" + kE},
      {"a\xE2\x82\xAC", 3, "a\xE2\x82", "a"},  // "a€": a three-byte character cut after two
      {"\xE2\x82\xAC", 1, "\xE2", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(byteCut(tc.text, tc.n), tc.bytes) << tc.text << " " << tc.n;
    EXPECT_EQ(charCut(tc.text, tc.n), tc.chars) << tc.text << " " << tc.n;
  }
}

TEST_F(OpsEndpoints, LongTextsAreCutBeforeSending) {
  Client c = paired();
  // The ids used below belong to no order in the stub, so a fixed 200 with an empty object answers
  // for it. The one scripted reply serves several calls to the same route.
  for (const char* route : {"installs/{uuid}", "operations/{uuid}", "maintenance/fixes/{uuid}"})
    tarnel.Http().Script("POST", route, {Response::Json(200, nlohmann::json::object())});
  // The limits are 1,900 bytes for errors and 480 for details. a1899 plus "é" is 1,901 bytes and
  // a479 plus "é" is 481, so in both the limit falls between the two bytes of "é".
  const std::string a2000(2000, 'a'), a1900(1900, 'a'), a1899(1899, 'a'), a479(479, 'a');

  // The empty via and detail are left out of the body, and 2,000 bytes of error become 1,900.
  ASSERT_FALSE(ReportInstallVia(Background(), c, "i", false, a2000, "", ""));
  EXPECT_EQ(lastBody("POST", "installs/{uuid}"), R"({"error":")" + a1900 + R"(","status":"failed"})");

  // A successful report drops the error text it was given. The 481-byte detail loses the whole "é"
  // and goes out with 479 bytes, not 480.
  ASSERT_FALSE(ReportInstallVia(Background(), c, "i", true, "ignored", "ip_fallback", a479 + kE));
  EXPECT_EQ(lastBody("POST", "installs/{uuid}"),
            R"({"detail":")" + a479 + R"(","status":"done","via":"ip_fallback"})");

  // A failed install keeps its error key even when the text is empty.
  ASSERT_FALSE(ReportInstall(Background(), c, "i", false, ""));
  EXPECT_EQ(lastBody("POST", "installs/{uuid}"), R"({"error":"","status":"failed"})");

  // Both texts are cut on a character's end here, so 1,899 and 479 bytes remain; ReportFix below
  // cuts the same error by bytes.
  ASSERT_FALSE(ReportOperation(Background(), c, "op", "failed", a1899 + kE, a479 + kE));
  EXPECT_EQ(lastBody("POST", "operations/{uuid}"),
            R"({"detail":")" + a479 + R"(","error":")" + a1899 + R"(","status":"failed"})");

  // The byte cut splits "é"; its first byte arrives as U+FFFD and the body
  // stays valid UTF-8.
  ASSERT_FALSE(ReportFix(Background(), c, "fx", "failed", a1899 + kE));
  std::string body = lastBody("POST", "maintenance/fixes/{uuid}");
  EXPECT_TRUE(strutil::ValidUTF8(body));
  // The limit counts bytes before encoding: 1,899 letters and the three bytes of U+FFFD make 1,902
  // bytes on arrival, above the 1,900 of the cut.
  EXPECT_EQ(lastJson("POST", "maintenance/fixes/{uuid}")["error"], a1899 + kFFFD);

  ASSERT_FALSE(ReportFix(Background(), c, "fx", "gone", ""));
  EXPECT_EQ(lastBody("POST", "maintenance/fixes/{uuid}"), R"({"status":"gone"})");

  // Invalid bytes in a text never reach the wire as such.
  ASSERT_FALSE(ReportOperation(Background(), c, "op", "done", "", "bad \xFF byte"));
  EXPECT_TRUE(strutil::ValidUTF8(lastBody("POST", "operations/{uuid}")));
}

// Bodies are compared as text, so the order of keys and the choice between [], null and a key left
// out are all part of what is tested. Only the empty readings list becomes null.
TEST_F(OpsEndpoints, ListBodiesAndRecords) {
  Client c = paired();
  ASSERT_TRUE(ReportFleetFound(Background(), c, {}));
  EXPECT_EQ(lastBody("POST", "fleet/found"), R"({"found":[]})");
  ASSERT_TRUE(ReportFleetReadings(Background(), c, {}));
  EXPECT_EQ(lastBody("POST", "fleet/readings"), R"({"readings":null})");
  ASSERT_FALSE(ReportQueues(Background(), c, {}));
  EXPECT_EQ(lastBody("POST", "fleet/queues"), R"({"targets":[]})");
  // A default-constructed ordered_json holds null, not an empty list, so the array is asked for by
  // name.
  ASSERT_FALSE(ReportPrintLog(Background(), c, nlohmann::ordered_json::array()));
  EXPECT_EQ(lastBody("POST", "print-log"), R"({"entries":[]})");

  // S1 has no answer on resolving and still sends "resolves":null and an empty queue list. The
  // queue of S2 leaves out its empty driver, version and state and its absent last job.
  QueuesReport report{{{.Serial = "S1", .Resolves = std::nullopt, .Queues = {}},
                       {.Serial = "S2",
                        .Resolves = true,
                        .Queues = {{.Name = "HP", .Via = "ip", .Address = "10.0.0.9", .Default = true}}}}};
  ASSERT_FALSE(ReportQueues(Background(), c, report));
  EXPECT_EQ(
      lastBody("POST", "fleet/queues"),
      R"({"targets":[{"serial":"S1","resolves":null,"queues":[]},)"
      R"({"serial":"S2","resolves":true,"queues":[{"name":"HP","via":"ip","address":"10.0.0.9","default":true}]}]})");

  Finding f{.Key = "jam:S1",
            .Type = "jam",
            .Serial = "S1",
            .Severity = "warning",
            .Evidence = {{"tray", json::Value(2)}},
            .Action = FindingAction{.Kind = "cleared", .Status = "done"},
            .ObservedAt = timeutil::ParseRFC3339("2024-05-01T10:00:00Z").value()};
  // The expected time comes from the same encoder, so the checks below fix where observed_at
  // stands, not how it is written.
  const std::string at = json::DumpCompact(json::Encode(f.ObservedAt));
  EXPECT_EQ(json::DumpCompact(ToJson(f)),
            R"({"key":"jam:S1","type":"jam","serial":"S1","severity":"warning","evidence":{"tray":2},)"
            R"("action":{"kind":"cleared","status":"done"},"observed_at":)" +
                at + "}");
  // Evidence is sent as {} when empty, whereas the absent action and the empty serial, address and
  // queue lose their keys.
  Finding bare{.Key = "k", .Type = "t", .Severity = "info"};
  bare.ObservedAt = f.ObservedAt;
  EXPECT_EQ(json::DumpCompact(ToJson(bare)),
            R"({"key":"k","type":"t","severity":"info","evidence":{},"observed_at":)" + at + "}");

  FleetFound printer;
  printer.Host = "10.0.0.5";
  printer.Serial = "X1";
  auto counted = ReportFleetFound(Background(), c, {printer});
  ASSERT_TRUE(counted) << counted.error().Text();
  EXPECT_EQ(lastBody("POST", "fleet/found"), R"({"found":[{"host":"10.0.0.5","serial":"X1"}]})");
  EXPECT_EQ(counted->Found, 1);
  EXPECT_EQ(counted->New, 1);
  // The same serial at another host counts as moved and not as new, so the serial is what
  // identifies this printer.
  printer.Host = "10.0.0.6";
  counted = ReportFleetFound(Background(), c, {printer});
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->Moved, 1);
  EXPECT_EQ(counted->New, 0);
}

TEST_F(OpsEndpoints, FindingsAreAcknowledgedAndABadBatchIsRejected) {
  Client c = paired();
  Finding f{.Key = "offline:HP", .Type = "offline", .Queue = "HP", .Severity = "critical"};
  auto acks = ReportFindings(Background(), c, {f});
  ASSERT_TRUE(acks) << acks.error().Text();
  ASSERT_EQ(acks->Findings.size(), 1u);
  EXPECT_EQ(acks->Findings[0].Key, "offline:HP");
  EXPECT_FALSE(acks->Findings[0].UUID.empty());
  // Reporting the same key again returns the same UUID, so a repeated report does not open a
  // second finding.
  auto again = ReportFindings(Background(), c, {f});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Findings[0].UUID, acks->Findings[0].UUID);

  // Key and Type stay empty here, and the caller gets ErrRejected instead of a list of
  // acknowledgements.
  auto rejected = ReportFindings(Background(), c, {Finding{.Severity = "info"}});
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(Is(rejected.error(), ErrRejected));
}

TEST_F(OpsEndpoints, InstallStatusReadsTheWrappedAndTheBareForm) {
  Client c = paired();
  for (nlohmann::json reply : {nlohmann::json{{"install", {{"uuid", "u"}, {"status", "done"}}}},
                               nlohmann::json{{"uuid", "u"}, {"status", "done"}}}) {
    tarnel.Http().Script("GET", "installs/{uuid}", {Response::Json(200, reply)});
    auto order = InstallStatus(Background(), c, "u");
    ASSERT_TRUE(order) << order.error().Text();
    EXPECT_EQ(order->UUID, "u");
    EXPECT_EQ(order->Status, "done");
  }
  // A number where the uuid should be text fails the whole call; it does not come back as an order
  // with an empty UUID.
  tarnel.Http().Script("GET", "installs/{uuid}", {Response::Json(200, {{"install", {{"uuid", 7}}}})});
  EXPECT_FALSE(InstallStatus(Background(), c, "u"));
}

// Follows one order through the stub: the printer is listed, the install requested, the order
// found in the configuration, the result reported and the status read back. Each later step uses
// the UUID given by the request.
TEST_F(OpsEndpoints, AnOfficePrinterIsInstalledThroughTheWindow) {
  stub::SetOfficePrinters(tarnel, {{"id", 3}, {"name", "Sede Norte"}},
                          {{{"unit", 12},
                            {"name", "Recepción"},
                            {"ip", "10.0.0.12"},
                            {"driver", {{"kind", "driverless"}}},
                            {"installable", true}}});
  Client c = paired();
  auto office = GetOfficePrinters(Background(), c);
  ASSERT_TRUE(office) << office.error().Text();
  ASSERT_TRUE(office->Site.has_value());
  EXPECT_EQ(office->Site->Name, "Sede Norte");
  ASSERT_EQ(office->Printers.size(), 1u);
  EXPECT_EQ(office->Printers[0].Unit, 12);
  EXPECT_EQ(office->Printers[0].Driver->Kind, "driverless");

  // The empty queue and the absent colour are left out of the body; the stub then names the queue
  // after the printer.
  auto reply = RequestInstall(Background(), c, 12, "", "long_edge", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(lastBody("POST", "printers/{unit}/install"), R"({"duplex":"long_edge"})");
  EXPECT_EQ(reply->Via, "window");
  EXPECT_EQ(reply->Install.Queue, "Recepción");
  ASSERT_EQ(tarnel.Config()["installs"].size(), 1u);
  EXPECT_EQ(tarnel.Config()["installs"][0]["uuid"], reply->Install.UUID);

  // An explicit false is sent, since only an absent colour is left out; treating both alike would
  // lose a request for printing without colour.
  ASSERT_TRUE(RequestInstall(Background(), c, 12, "Q", "", false));
  EXPECT_EQ(lastBody("POST", "printers/{unit}/install"), R"({"queue":"Q","colour":false})");

  ASSERT_FALSE(ReportInstallVia(Background(), c, reply->Install.UUID, true, "", "name", "cola creada"));
  auto order = InstallStatus(Background(), c, reply->Install.UUID);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->Status, "done");
}

// The number of requests is the real check: an error alone would look the same after one try or
// several.
TEST_F(OpsEndpoints, SingleTriesAreNeverRepeated) {
  Client c = paired();
  // A dropped connection leaves the caller unsure whether the request took effect, and even then
  // it is not sent again.
  tarnel.Http().Script("POST", "maintenance/fixes", {Response::Dropped()});
  auto fix = RequestFix(Background(), c, "offline:HP", "offline", "HP");
  ASSERT_FALSE(fix);
  EXPECT_TRUE(isConnError(fix.error()));
  EXPECT_EQ(tarnel.Http().Count("POST", "maintenance/fixes"), 1u);

  tarnel.Http().Script("GET", "panel/exchanges", {Response::Json(503, {})});
  EXPECT_FALSE(PendingPanelExchanges(Background(), c));
  EXPECT_EQ(tarnel.Http().Count("GET", "panel/exchanges"), 1u);

  tarnel.Http().Script("POST", "panel/exchanges/{id}", {Response::Json(502, {})});
  // This function returns a plain Error, so true means it failed, unlike the Result calls around
  // it.
  EXPECT_TRUE(AnswerPanelExchange(Background(), c, 1, 200, {}, ""));
  EXPECT_EQ(tarnel.Http().Count("POST", "panel/exchanges/{id}"), 1u);

  tarnel.Http().Script("POST", "printers/{unit}/install", {Response::Json(500, {})});
  EXPECT_FALSE(RequestInstall(Background(), c, 1, "", "", std::nullopt));
  EXPECT_EQ(tarnel.Http().Count("POST", "printers/{unit}/install"), 1u);

  // An idempotent report is tried again.
  tarnel.Http().Script("POST", "fleet/readings", {Response::Json(503, {})});
  EXPECT_FALSE(ReportFleetReadings(Background(), c, {}));
  // Four requests are the first try and three more, each answered by the scripted 503.
  EXPECT_EQ(tarnel.Http().Count("POST", "fleet/readings"), 4u);
}

TEST_F(OpsEndpoints, FixesAreAskedForFollowedAndReported) {
  Client c = paired();
  auto fix = RequestFix(Background(), c, "paused:HP", "paused", "");
  ASSERT_TRUE(fix) << fix.error().Text();
  EXPECT_EQ(lastBody("POST", "maintenance/fixes"), R"({"key":"paused:HP","type":"paused"})");
  // The stub does not hand this fix to the service, so the test reports the outcome itself with
  // the UUID from the reply.
  EXPECT_EQ(fix->Via, "session");
  ASSERT_TRUE(fix->Fix.has_value());
  ASSERT_FALSE(ReportFix(Background(), c, fix->Fix->UUID, "done", ""));
  auto status = FixStatus(Background(), c, fix->Fix->UUID);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Status, "done");
  EXPECT_EQ(status->Key, "paused:HP");
  EXPECT_TRUE(Is(FixStatus(Background(), c, "nope").error(), ErrNotFound));
}

TEST_F(OpsEndpoints, DriversAndPanelExchanges) {
  stub::AddDriver(tarnel, 42, "PK\x03\x04 driver");
  Client c = paired();
  std::string got;
  // The view is copied into got, and appending keeps the result right if the package comes in
  // pieces; the empty Error reports success to the download.
  ASSERT_FALSE(DownloadDriver(Background(), c, 42, [&](std::string_view p) {
    got.append(p);
    return ::tarnel::Error();
  }));
  EXPECT_EQ(got, "PK\x03\x04 driver");
  EXPECT_EQ(tarnel.Http().RequestsTo("GET", "drivers/{id}").back().Path, "/api/local/v1/drivers/42");

  int64_t id = stub::AddPanelExchange(tarnel, {{"session", "s1"},
                                               {"method", "GET"},
                                               {"path", "/"},
                                               {"headers", {{"Accept", "text/html"}}},
                                               {"body", nullptr}});
  auto pending = PendingPanelExchanges(Background(), c);
  ASSERT_TRUE(pending) << pending.error().Text();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, id);
  EXPECT_EQ((*pending)[0].Headers.at("Accept"), "text/html");
  // A null body reads as absent, which keeps it apart from a body that is present but empty.
  EXPECT_FALSE((*pending)[0].Body.has_value());

  int64_t unknown = stub::AddPanelExchange(tarnel, {{"session", "s9"}, {"method", "GET"}, {"path", "/"}});
  ASSERT_FALSE(AnswerPanelExchange(Background(), c, unknown, 403, std::nullopt, ""));
  EXPECT_EQ(lastBody("POST", "panel/exchanges/{id}"), R"({"body":"","headers":null,"status":403})")
      << "an answer without headers carries null";
  // The headers sit in a sorted map, so "A" is written before "Content-Type" although it was added
  // second. The body is already Base64 and goes out unchanged.
  ASSERT_FALSE(AnswerPanelExchange(
      Background(), c, id, 200, std::map<std::string, std::string>{{"Content-Type", "text/html"}, {"A", "1"}},
      "aGk="));
  EXPECT_EQ(lastBody("POST", "panel/exchanges/{id}"),
            R"({"body":"aGk=","headers":{"A":"1","Content-Type":"text/html"},"status":200})");
  ASSERT_TRUE(stub::PanelAnswer(tarnel, id).has_value());
  // Both exchanges have been answered by now, so neither is pending any more.
  auto after = PendingPanelExchanges(Background(), c);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

}  // namespace
}  // namespace tarnel::api
