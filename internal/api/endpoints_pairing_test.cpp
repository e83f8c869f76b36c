/*
 * Runs the pairing, configuration, heartbeat, folder and release calls against a stub Tarnel and
 * checks both ends: the decoded result and the request the stub recorded. Replies come from the
 * stub's own behaviour or, for answers it would not give by itself, from a list scripted for a
 * method and route. Every test has its own stub, but within a test the request log grows from call
 * to call, so counts depend on what ran before and on when the log was cleared. Bodies are mostly
 * compared as whole strings, which pins key order and omitted keys too.
 */
#include "internal/api/endpoints_pairing.hpp"

#include <gtest/gtest.h>

#include "internal/base/timeutil.hpp"
#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::api {
namespace {

using stub::Response;

// GoogleTest builds a new fixture for each test, so a revoked token, a created folder or a
// scripted reply cannot reach another test. The clients are made anew at each call and share only
// the stub.
class PairingEndpoints : public ::testing::Test {
 protected:
  stub::Tarnel tarnel;

  Client anonymous() {
    Client c = New(tarnel.URL());
    // Retries wait for no time, so a test that provokes one does not sleep.
    c.Backoff = [](int) { return Duration::zero(); };
    return c;
  }
  Client paired() {
    // Tenant and token are taken from the stub itself, so the session is one it accepts until
    // RevokeToken.
    Client c = New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token())});
    c.Backoff = [](int) { return Duration::zero(); };
    return c;
  }
  json::Value lastBody(const std::string& method, const std::string& route) {
    auto reqs = tarnel.Http().RequestsTo(method, route);
    // ASSERT_FALSE would not compile in a function that returns a value, so the check does not
    // stop here and the next line must guard back() against an empty list. No request, or a body
    // that is not JSON, gives a null value.
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? json::Value() : json::Parse(reqs.back().Body).value_or(json::Value());
  }
};

sysinfo::DeviceInfo device() {
  // Filled by position, so the values must follow the field order of DeviceInfo. The first Connect
  // test shows which key each one lands under: "d-1" is the uuid, "session" the mode, "pc-1" the
  // hostname.
  return {"d-1", "PC-1", "windows", "amd64", "11 23H2 (22631)", "1.5.0", "session", "pc-1", ""};
}

TEST_F(PairingEndpoints, ConnectSendsTheTrimmedCodeAndTheDeviceWithoutCredentials) {
  auto p = Connect(Background(), anonymous(), "  ABCD-1234 \t", device());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Token, "stub-token");
  EXPECT_EQ(p->Tenant.UUID, tarnel.TenantUUID());
  EXPECT_EQ(p->Tenant.Name, "Oficina Central");
  EXPECT_EQ(p->User.ID, 1);
  EXPECT_EQ(p->User.Name, "Ana Pérez");
  EXPECT_EQ(p->User.Email, "ana@example.test");
  EXPECT_EQ(p->Device.Name, "PC-1");

  auto reqs = tarnel.Http().RequestsTo("POST", "auth/connect");
  // Fatal on purpose: the lines below index reqs[0].
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("X-Tenant"));
  // The raw strings need the x delimiter because the body itself holds a parenthesis followed by a
  // quote, after 22631, which would end a plain raw string.
  EXPECT_EQ(
      reqs[0].Body,
      R"x({"code":"ABCD-1234","device":{"uuid":"d-1","name":"PC-1","platform":"windows","arch":"amd64",)x"
      R"x("os_version":"11 23H2 (22631)","agent_version":"1.5.0","mode":"session","hostname":"pc-1"}})x");
}

TEST_F(PairingEndpoints, AWrongCodeIsTheTarnelsRefusalAfterOneExchange) {
  auto p = Connect(Background(), anonymous(), "ZZZZ-0000", device());
  ASSERT_FALSE(p);
  // This is the api namespace's Error, with the HTTP status and the messages per field, looked up
  // inside the general error that the Result carries.
  const Error* e = As<Error>(p.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 422);
  ASSERT_EQ(e->Fields.at("code").size(), 1u);
  EXPECT_EQ(e->Fields.at("code")[0], "El código no es válido o ha caducado.");
  EXPECT_EQ(tarnel.Http().Count("POST", "auth/connect"), 1u);
}

TEST_F(PairingEndpoints, AServiceCodeRefusal) {
  struct Case {
    Response reply;
    std::string text;
    bool service;
    std::string tenant;
  };
  // All four are 409s. The marker "service_code" alone decides the type: with a message and tenant
  // both are passed on, without them a fixed text and an empty tenant stand in. Another marker
  // keeps the general error with status and message, and a body that is not JSON leaves only the
  // status.
  std::vector<Case> cases = {
      {Response::Json(409, {{"error", "service_code"},
                            {"tenant", {{"name", "Oficina Central"}}},
                            {"message", "Este código instala el agente como servicio."}}),
       "tarnel: Este código instala el agente como servicio.", true, "Oficina Central"},
      {Response::Json(409, {{"error", "service_code"}}), "tarnel: this code installs the agent as a service",
       true, ""},
      {Response::Json(409, {{"error", "other"}, {"message", "Ya emparejado."}}), "tarnel: 409 Ya emparejado.",
       false, ""},
      {Response::Text(409, "<html>conflict</html>", "text/html"), "tarnel: HTTP 409", false, ""},
  };
  for (const auto& c : cases) {
    // Without this the second round would count two requests and the check for a single exchange
    // would fail.
    tarnel.Http().ClearRequests();
    tarnel.Http().Script("POST", "auth/connect", {c.reply});
    auto p = Connect(Background(), anonymous(), "SRVC-0001", device());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.text);
    const ServiceCodeError* s = As<ServiceCodeError>(p.error());
    EXPECT_EQ(s != nullptr, c.service) << c.text;
    if (s) {
      EXPECT_EQ(s->Tenant, c.tenant);
    }
    EXPECT_EQ(tarnel.Http().Count("POST", "auth/connect"), 1u);
  }
}

TEST_F(PairingEndpoints, ServiceCodeAndDisconnect) {
  auto code = ServiceConnectCode(Background(), paired());
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(code->Code, "SRVC-0001");
  EXPECT_FALSE(timeutil::IsZero(code->ExpiresAt));

  tarnel.Http().Script("POST", "auth/connect-code",
                       {Response::Json(200, {{"code", ""}, {"expires_at", nullptr}})});
  // A 200 is not enough: a reply with an empty code is reported as an error, so a caller never
  // shows a blank code.
  EXPECT_EQ(ServiceConnectCode(Background(), paired()).error().Text(),
            "the Tarnel did not give a pairing code");
  // Two calls have already been logged on this route; uncleared, the count below would be 3.
  tarnel.Http().ClearRequests();
  tarnel.Http().Script("POST", "auth/connect-code", {Response::Json(503, {{"message", "busy"}})});
  EXPECT_FALSE(ServiceConnectCode(Background(), paired()));
  EXPECT_EQ(tarnel.Http().Count("POST", "auth/connect-code"), 1u);  // single try

  // An Error tests true when it holds a failure, so EXPECT_FALSE here means success.
  EXPECT_FALSE(Disconnect(Background(), paired()));
  EXPECT_EQ(tarnel.Http().Count("DELETE", "auth/device"), 1u);
  tarnel.RevokeToken();
  EXPECT_TRUE(Is(Disconnect(Background(), paired()), ErrDisconnected));
}

TEST_F(PairingEndpoints, ConfigPullsWithTheirETag) {
  auto first = FetchConfig(Background(), paired(), "");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Changed);
  ASSERT_TRUE(first->Config);
  EXPECT_EQ(first->Config->Tenant.Name, "Oficina Central");
  EXPECT_EQ(first->ETag, tarnel.ETag());
  EXPECT_FALSE(tarnel.Http().RequestsTo("GET", "config").back().HasHeader("If-None-Match"));

  // The stub's ETag has not changed, so it answers 304: no configuration comes back and the caller
  // gets its own ETag again, ready to store.
  auto same = FetchConfig(Background(), paired(), first->ETag);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Changed);
  EXPECT_FALSE(same->Config);
  EXPECT_EQ(same->ETag, first->ETag);
  EXPECT_EQ(tarnel.Http().RequestsTo("GET", "config").back().Header("If-None-Match"), first->ETag);

  // Without an ETag header the version, quoted, stands for it.
  tarnel.Http().Script("GET", "config",
                       {Response::Json(200, {{"config_version", "42"}}), Response::Text(304, "")});
  auto v42 = FetchConfig(Background(), paired(), first->ETag);
  ASSERT_TRUE(v42);
  EXPECT_EQ(v42->ETag, "\"42\"");
  // The quotes are part of the tag and must go back as they came. The 304 scripted here names no
  // ETag, so the result repeats the one sent.
  auto again = FetchConfig(Background(), paired(), v42->ETag);
  ASSERT_TRUE(again);
  EXPECT_EQ(tarnel.Http().RequestsTo("GET", "config").back().Header("If-None-Match"), "\"42\"");
  EXPECT_EQ(again->ETag, "\"42\"");

  tarnel.Http().Script("GET", "config", {Response::Json(401, {{"message", "Unauthenticated."}})});
  auto gone = FetchConfig(Background(), paired(), "\"42\"");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrDisconnected));
}

TEST_F(PairingEndpoints, HeartbeatBodies) {
  // An untouched heartbeat shows the minimum body: zeros and false are sent, empty strings and
  // lists are not, and the absent printer list becomes null.
  Heartbeat hb;
  auto rep = SendHeartbeat(Background(), paired(), hb);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->ConfigVersion, tarnel.ConfigVersion());
  EXPECT_FALSE(timeutil::IsZero(rep->ServerTime));
  EXPECT_EQ(tarnel.Http().RequestsTo("POST", "devices/heartbeat").back().Body,
            R"({"paused":false,"queue":0,"sent_today":0,"errors":0,"printers":null})");

  // Designated initialisers must keep the declaration order. Printers holds an empty list here,
  // which is sent as [] and so stays distinct from null. Folder f-1 has no error text and sends no
  // "error" key, f-2 does.
  hb = {.AgentVersion = "1.5.0",
        .OSVersion = "10 22H2 (19045)",
        .MachineID = "ab12",
        .Paused = true,
        .Queue = 3,
        .SentToday = 7,
        .Errors = 1,
        .Folders = {{"f-1", "active", ""}, {"f-2", "error", "no access"}},
        .Printers = std::vector<PrinterInfo>{},
        .Notices = {"held"}};
  ASSERT_TRUE(SendHeartbeat(Background(), paired(), hb));
  EXPECT_EQ(tarnel.Http().RequestsTo("POST", "devices/heartbeat").back().Body,
            R"x({"agent_version":"1.5.0","os_version":"10 22H2 (19045)","machine_id":"ab12","paused":true,)x"
            R"x("queue":3,"sent_today":7,"errors":1,"folders":[{"uuid":"f-1","state":"active"},)x"
            R"x({"uuid":"f-2","state":"error","error":"no access"}],"printers":[],"notices":["held"]})x");

  hb.Printers = std::vector<PrinterInfo>{{"HP", "", true, {}}, {"PDF", "pdf", false, {{"duplex", true}}}};
  ASSERT_TRUE(SendHeartbeat(Background(), paired(), hb));
  // Parsing and dumping again puts the keys in alphabetical order, so this compares contents and
  // not the order sent. HP has neither kind nor capabilities and loses both keys, while "default"
  // stays even when false.
  json::Value body = lastBody("POST", "devices/heartbeat");
  EXPECT_EQ(
      json::DumpCompact(body["printers"]),
      R"([{"default":true,"name":"HP"},{"capabilities":{"duplex":true},"default":false,"kind":"pdf","name":"PDF"}])");
}

TEST_F(PairingEndpoints, WatchedFolders) {
  // Recursive is given as false and therefore sent; the optionals left unset produce no key.
  FolderInput in{.Name = "Facturas", .Path = "C:\\Facturas", .Channel = "ch-1", .Recursive = false};
  auto f = CreateFolder(Background(), paired(), in);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_FALSE(f->UUID.empty());
  EXPECT_EQ(f->Name, "Facturas");
  EXPECT_EQ(tarnel.Http().RequestsTo("POST", "watched-folders").back().Body,
            R"({"name":"Facturas","path":"C:\\Facturas","channel":"ch-1","recursive":false})");
  in = {
      .Name = "B", .Path = "/b", .Channel = "ch-1", .AfterSend = "delete", .KeepDays = 0, .SettleSeconds = 5};
  // The assignment replaced the whole struct, so the earlier Recursive is gone from the body,
  // while KeepDays, given as 0, is sent.
  ASSERT_TRUE(CreateFolder(Background(), paired(), in));
  EXPECT_EQ(
      tarnel.Http().RequestsTo("POST", "watched-folders").back().Body,
      R"({"name":"B","path":"/b","channel":"ch-1","after_send":"delete","keep_days":0,"settle_seconds":5})");

  // In a patch an empty name is a given value and is sent, unlike an empty AfterSend in a
  // FolderInput.
  auto changed = UpdateFolder(Background(), paired(), f->UUID, {.Name = "", .IsActive = false});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_FALSE(changed->IsActive);
  EXPECT_EQ(tarnel.Http().RequestsTo("PUT", "watched-folders/{uuid}").back().Body,
            R"({"name":"","is_active":false})");

  EXPECT_FALSE(DeleteFolder(Background(), paired(), f->UUID));
  EXPECT_FALSE(DeleteFolder(Background(), paired(), f->UUID));  // already gone: 404 counts as done
  // The slash must be escaped to keep the id in one path segment; otherwise the request would go
  // to a different path.
  EXPECT_FALSE(DeleteFolder(Background(), paired(), "a/b"));
  EXPECT_EQ(tarnel.Http().RequestsTo("DELETE", "watched-folders/{uuid}").back().Target,
            "/api/local/v1/watched-folders/a%2Fb");
  tarnel.Http().Script("DELETE", "watched-folders/{uuid}", {Response::Json(403, {{"message", "no"}})});
  // Only a 404 is forgiven; a 403 still comes back as a refusal.
  EXPECT_TRUE(Is(DeleteFolder(Background(), paired(), "x"), ErrRefused));
}

TEST_F(PairingEndpoints, LatestRelease) {
  // The replies are used in order: the first call gets the release, the second the 404.
  tarnel.Http().Script("GET", "releases/latest",
                       {Response::Json(200, {{"version", "1.6.0"},
                                             {"notes", nullptr},
                                             {"file", "tarnel-local-1.6.0.msi"},
                                             {"url", "https://r.example/a.msi"},
                                             {"sha256", "ab"},
                                             {"manifest_url", "https://r.example/m.json"},
                                             {"manifest_signature_url", "https://r.example/m.sig"}}),
                        Response::Json(404, {{"message", "none"}})});
  auto r = LatestRelease(Background(), anonymous(), "windows", "amd64");
  ASSERT_TRUE(r) << r.error().Text();
  // Two layers: the Result says that the call worked, the optional inside it that there is a
  // release.
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->Version, "1.6.0");
  EXPECT_FALSE((*r)->Notes);
  EXPECT_EQ((*r)->ManifestSignatureURL, "https://r.example/m.sig");
  auto reqs = tarnel.Http().RequestsTo("GET", "releases/latest");
  // The query has arch before platform although the arguments come the other way round.
  EXPECT_EQ(reqs.back().RawQuery, "arch=amd64&platform=windows");
  EXPECT_FALSE(reqs.back().HasHeader("Authorization"));

  // An empty arch is left out of the query, and the 404 gives a success holding no release.
  auto none = LatestRelease(Background(), anonymous(), "windows", "");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(tarnel.Http().RequestsTo("GET", "releases/latest").back().RawQuery, "platform=windows");
}

}  // namespace
}  // namespace tarnel::api
