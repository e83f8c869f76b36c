/*
 * Drives the test server over HTTP and compares its replies with the state read from the object
 * itself. The fixture tests hold a Tarnel in their own process and reach it through the program's
 * API client, so a request passes the client's retry and error handling before the test sees its
 * result. Changes made by a request show up in the Tarnel's getters, and changes made on the
 * object show up in later replies. The last test runs the built program as a child process
 * instead, and meets it through a seed file, an address file and a request log.
 */
#include "tests/support/tarnel/tarnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/base/proc.hpp"
#include "internal/crypto/crypto.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::stub {
namespace {

using namespace std::chrono_literals;
using api::kAuthIdempotent;
using api::kUnauthRetryTransport;

// GoogleTest builds a new fixture for each test, so each one gets its own server and state: the
// token revoked in one test still works in the next.
class TarnelTest : public ::testing::Test {
 protected:
  TarnelTest() : tarnel(seed()) {}
  // Static because it runs while the tarnel member is still being built, when no member may be
  // used.
  static Seed seed() {
    Seed s;
    // Pieces of 4 bytes let a ten-byte text exercise a chunked upload: two full pieces and a last
    // one of 2.
    s.ChunkBytes = 4;
    // The extra braces around the channel make "channels" an array of one object; with one pair
    // fewer it would become the object itself.
    s.Config = {{"channels", {{{"uuid", "c-1"}, {"name", "Facturas"}, {"slug", "facturas"}}}},
                {"limits", {{"max_upload_bytes", 1024}}}};
    return s;
  }
  // Takes the token and tenant straight from the server object, with no auth/connect request, so
  // these tests neither depend on pairing nor add its request to what the server records.
  api::Client paired() {
    api::Client c = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});
    // Retries follow at once, which keeps the tests with failing replies fast.
    c.Backoff = [](int) { return Duration::zero(); };
    return c;
  }
  // Sends one JSON request and parses the answer. A failed request comes back as its error and
  // leaves *status untouched; an empty reply body becomes a null JSON, and one that is not JSON
  // throws, which fails the test.
  Result<nlohmann::json> call(const api::Client& c, std::string method, std::string path, nlohmann::json body,
                              api::RequestFlags flags = kAuthIdempotent, int* status = nullptr) {
    api::Request req{.Method = std::move(method), .Path = std::move(path), .Flags = flags};
    // Null stands for "no body": dumping it would send the four letters "null" instead.
    if (!body.is_null()) req.Body = api::bytesBody(body.dump(), "application/json");
    auto rep = c.doRequest(Background(), req);
    if (!rep) return Fail(rep.error());
    if (status) *status = rep->Status;
    if (rep->Body.empty()) return nlohmann::json();
    return nlohmann::json::parse(rep->Body);
  }
  Tarnel tarnel;
};

TEST_F(TarnelTest, PairingGivesTheTokenThatAuthorisesTheRest) {
  api::Client anon = api::New(tarnel.URL());
  auto bad = call(anon, "POST", "auth/connect", {{"code", "ZZZZ-0000"}}, kUnauthRetryTransport);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), api::ErrRejected));
  // at() throws when the field is absent, so this also checks that the refusal names "code".
  EXPECT_FALSE(As<api::Error>(bad.error())->Fields.at("code").empty());

  // The seeded code is "ABCD-1234": spaces around it and lower case must not matter. The device
  // name sent here takes the place of the seeded one in the reply.
  auto ok = call(anon, "POST", "auth/connect", {{"code", "  abcd-1234 "}, {"device", {{"name", "PC-7"}}}},
                 kUnauthRetryTransport);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)["token"], tarnel.Token());
  EXPECT_EQ((*ok)["tenant"]["uuid"], tarnel.TenantUUID());
  EXPECT_EQ((*ok)["device"]["name"], "PC-7");

  // The tenant is right and only the token differs, so the refusal comes from the token.
  api::Client wrong = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), "other")});
  EXPECT_TRUE(Is(call(wrong, "GET", "config", nullptr).error(), api::ErrDisconnected));
  // The same request succeeds just before the revocation, so the failure after it can have no
  // other cause.
  EXPECT_TRUE(call(paired(), "GET", "config", nullptr));
  tarnel.RevokeToken();
  EXPECT_TRUE(Is(call(paired(), "GET", "config", nullptr).error(), api::ErrDisconnected));
}

TEST_F(TarnelTest, ConfigVersionsAndHeartbeat) {
  api::Client c = paired();
  // Sent through doRequest, as call() gives back only the JSON and the ETag header is needed here.
  auto rep = c.doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  ASSERT_TRUE(rep) << rep.error().Text();
  std::string etag = rep->Header("ETag");
  EXPECT_EQ(etag, tarnel.ETag());
  auto same = c.doRequest(
      Background(),
      {.Method = "GET", .Path = "config", .Headers = {{"If-None-Match", etag}}, .Flags = kAuthIdempotent});
  ASSERT_TRUE(same);
  // A 304 arrives as a successful result, not as an error, so the status has to be looked at.
  EXPECT_EQ(same->Status, 304);

  auto hb = call(c, "POST", "devices/heartbeat", {{"paused", false}, {"queue", 0}, {"printers", nullptr}});
  ASSERT_TRUE(hb) << hb.error().Text();
  EXPECT_EQ((*hb)["config_version"], tarnel.ConfigVersion());
  ASSERT_EQ(tarnel.Heartbeats().size(), 1u);
  // A null sent by the client must be kept as null, neither dropped nor turned into an empty list.
  EXPECT_TRUE(tarnel.Heartbeats()[0]["printers"].is_null());

  // A new folder changes the configuration: the old ETag no longer holds.
  auto f = call(c, "POST", "watched-folders", {{"name", "Escáner"}, {"path", "/srv/in"}, {"channel", "c-1"}},
                api::kAuthRetryTransport);
  ASSERT_TRUE(f) << f.error().Text();
  std::string uuid = (*f)["folder"]["uuid"];
  EXPECT_EQ(tarnel.Config()["watched_folders"].size(), 1u);
  auto changed = c.doRequest(
      Background(),
      {.Method = "GET", .Path = "config", .Headers = {{"If-None-Match", etag}}, .Flags = kAuthIdempotent});
  ASSERT_TRUE(changed);
  // The same If-None-Match that gave 304 above now gets the full configuration.
  EXPECT_EQ(changed->Status, 200);
  // Only the key to change is sent.
  auto patched = call(c, "PUT", "watched-folders/" + api::escapePath(uuid), {{"is_active", false}});
  ASSERT_TRUE(patched);
  EXPECT_EQ((*patched)["folder"]["is_active"], false);
  EXPECT_TRUE(call(c, "DELETE", "watched-folders/" + uuid, nullptr));
  // Deleting the folder a second time finds nothing, which shows that the first call really
  // removed it.
  EXPECT_TRUE(Is(call(c, "DELETE", "watched-folders/" + uuid, nullptr).error(), api::ErrNotFound));
}

TEST_F(TarnelTest, IntakeIsIdempotentByClientReference) {
  api::Client c = paired();
  std::string content = "%PDF-1.7 hello";
  // Sends the same file under the given client reference. The content is handed over as a function
  // that opens a new reader, so each sending starts at the first byte; it reads the local text by
  // reference, which outlives the calls.
  auto send = [&](std::string ref) {
    return c.doRequest(Background(), {.Method = "POST",
                                      .Path = "intake",
                                      .Body = api::formBody({{"channel", "c-1"},
                                                             {"source", "folder"},
                                                             {"client_ref", ref},
                                                             {"sha256", crypto::Sha256Hex(content)}},
                                                            "file", "a.pdf", "application/octet-stream",
                                                            [&]() -> Result<std::unique_ptr<api::Reader>> {
                                                              return api::StringReader(content);
                                                            }),
                                      .Flags = kAuthIdempotent});
  };
  auto first = send("folder:1");
  ASSERT_TRUE(first) << first.error().Text();
  auto j1 = nlohmann::json::parse(first->Body);
  EXPECT_EQ(j1["duplicate_request"], false);
  EXPECT_EQ(j1["job"]["bytes"], content.size());
  EXPECT_EQ(j1["job"]["channel"]["name"], "Facturas");
  // Equal reference, equal content: the reply must point to the first job, and the job list must
  // not grow.
  auto again = send("folder:1");
  ASSERT_TRUE(again);
  auto j2 = nlohmann::json::parse(again->Body);
  EXPECT_EQ(j2["duplicate_request"], true);
  EXPECT_EQ(j2["job"]["uuid"], j1["job"]["uuid"]);
  EXPECT_EQ(tarnel.Jobs().size(), 1u);

  std::string uuid = j1["job"]["uuid"];
  // Changed on the object, then read back through the routes: both work on the same state.
  EXPECT_TRUE(tarnel.SetJobStatus(uuid, "done"));
  auto job = call(c, "GET", "intake/" + uuid, nullptr);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["job"]["status"], "done");
  auto jobs = call(c, "GET", "jobs", nullptr);
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*jobs)["jobs"].size(), 1u);
}

TEST_F(TarnelTest, ChunkedUploadWithMissingPieces) {
  api::Client c = paired();
  std::string content = "0123456789";  // pieces of 4: "0123", "4567", "89"
  std::string sha = crypto::Sha256Hex(content);
  auto start = call(c, "POST", "intake/chunks",
                    {{"bytes", content.size()},
                     {"channel", "c-1"},
                     {"file_name", "a.txt"},
                     {"sha256", sha},
                     {"client_ref", "cr-1"}});
  ASSERT_TRUE(start) << start.error().Text();
  std::string id = (*start)["upload"];
  // 10 bytes in pieces of 4 round up to 3.
  EXPECT_EQ((*start)["chunks_total"], 3);
  // Pieces are numbered from 0, so the last of three is number 2.
  auto put = [&](int n, std::string data) {
    return c.doRequest(Background(), {.Method = "PUT",
                                      .Path = "intake/chunks/" + id + "/" + std::to_string(n),
                                      .Body = api::bytesBody(std::move(data), "application/octet-stream"),
                                      .Flags = kAuthIdempotent});
  };
  ASSERT_TRUE(put(0, "0123"));
  // Only the last piece may be shorter than 4 bytes: here it has 10 - 2 * 4 = 2.
  EXPECT_TRUE(Is(put(1, "45").error(), api::ErrRejected));  // a short middle piece
  // Piece 2 is taken while piece 1 is still absent, so the order of arrival is free.
  ASSERT_TRUE(put(2, "89"));
  auto fin = c.doRequest(
      Background(), {.Method = "POST", .Path = "intake/chunks/" + id + "/finish", .Flags = kAuthIdempotent});
  ASSERT_FALSE(fin);
  // Finishing with a gap is a conflict that lists the absent piece numbers. The short piece
  // refused above counts as absent, and the upload stays open, so sending piece 1 and finishing
  // again succeeds.
  EXPECT_EQ(As<api::Error>(fin.error())->Status, 409);
  EXPECT_EQ(nlohmann::json::parse(As<api::Error>(fin.error())->Body)["missing"], nlohmann::json::array({1}));
  ASSERT_TRUE(put(1, "4567"));
  fin = c.doRequest(Background(),
                    {.Method = "POST", .Path = "intake/chunks/" + id + "/finish", .Flags = kAuthIdempotent});
  ASSERT_TRUE(fin) << fin.error().Text();
  EXPECT_EQ(nlohmann::json::parse(fin->Body)["job"]["sha256"], sha);

  // The same file again, by its client reference: no upload is opened.
  auto dup = call(
      c, "POST", "intake/chunks",
      {{"bytes", 10}, {"channel", "c-1"}, {"file_name", "a.txt"}, {"sha256", sha}, {"client_ref", "cr-1"}});
  ASSERT_TRUE(dup);
  // An empty upload id together with a job tells the client that there is nothing left to send.
  EXPECT_EQ((*dup)["upload"], "");
  EXPECT_EQ((*dup)["job"]["uuid"], nlohmann::json::parse(fin->Body)["job"]["uuid"]);
}

TEST_F(TarnelTest, ScriptedRoutesOverrideTheModelAndRecordEverything) {
  // One reply is used per request: a cut connection, a 503 that allows an immediate retry, then a
  // 200. The client retries past the first two, so the single call below leaves three recorded
  // requests, the cut one included.
  tarnel.Http().Script("GET", "config",
                       {Response::Dropped(), Response::Json(503, {}).With("Retry-After", "0"),
                        Response::Json(200, {{"config_version", "x"}})});
  api::Client c = paired();
  auto got = call(c, "GET", "config", nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["config_version"], "x");
  auto reqs = tarnel.Http().RequestsTo("GET", "config");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("X-Tenant"), tarnel.TenantUUID());
  // Removing the script brings the model back.
  tarnel.Http().Unhandle("GET", "config");
  auto model = call(c, "GET", "config", nullptr);
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)["config_version"], tarnel.ConfigVersion());
}

// A whole HTTP/1.1 exchange over a plain socket, for routes outside the API's root.
std::string rawPost(uint16_t port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // An empty text means failure; the caller's search for the status line then finds nothing and
    // its assertion fails.
    return "";
  }
  // "Connection: close" makes the end of the stream mark the end of the reply, so the loop below
  // needs no parsing of lengths.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // A partial send counts as a failure, which suits the short bodies used here.
  if (::send(fd, req.data(), req.size(), 0) != ssize_t(req.size())) {
    ::close(fd);
    return "";
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// Findings requests answered as scripted, one status per request, each
// request's batch kept whatever its answer.
TEST_F(TarnelTest, FindingsRepliesScriptedPerRequest) {
  api::Client c = paired();
  // As a user of the program scripts it, outside the API's root.
  ASSERT_EQ(
      rawPost(tarnel.Http().Port(), "/_stub/findings", R"({"replies":[422,500]})").rfind("HTTP/1.1 200", 0),
      0u);
  nlohmann::json batch = {{"findings", {{{"key", "job_stuck:Q"}, {"type", "job_stuck"}}}}};
  // Each call has to make a single request: a retry after the 500 would reach the unscripted
  // answer and turn the second call into a success.
  auto refused = call(c, "POST", "fleet/findings", batch, api::kAuthSingle);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), api::ErrRejected));
  EXPECT_FALSE(call(c, "POST", "fleet/findings", batch, api::kAuthSingle));
  // Both scripted statuses are used up, so the normal route answers again.
  auto taken = call(c, "POST", "fleet/findings", batch, api::kAuthSingle);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ((*taken)["findings"][0]["key"], "job_stuck:Q");
  EXPECT_EQ(FindingBatches(tarnel).size(), 3u);
  // The findings are read straight from the shared state, which may be touched only under its
  // mutex.
  std::lock_guard lock(tarnel.state().mu);
  // Three batches arrived with the same key, yet one finding is held.
  EXPECT_EQ(FeaturesOf(tarnel).findings.size(), 1u);
}

TEST(Program, ServesTheSeedUntilStopped) {
  const ::tarnel::testing::TempDir tmp("tarnel-stub-test");
  const std::filesystem::path dir = tmp.path;
  // The unnamed stream closes at the end of this statement, so the seed is complete on disk before
  // the child starts.
  std::ofstream(dir / "seed.json")
      << R"({"code":"WXYZ-9876","token":"t0k","config":{"channels":[{"uuid":"c9"}]}})";
  auto url_file = dir / "url";
  auto [ctx, cancel] = WithCancel(Background());
  // The context is copied into the thread, while the paths are used by reference and so must
  // outlive it.
  std::thread child([&, ctx = ctx] {
    (void)proc::Run(ctx, {.program = TARNEL_STUB_BINARY,
                          .args = {"--seed", (dir / "seed.json").string(), "--url-file", url_file.string(),
                                   "--record", (dir / "requests.jsonl").string()}});
  });
  // A failed ASSERT leaves the test early, and destroying a thread that is still joinable ends the
  // whole process. Declared after the thread, this guard is destroyed first: it cancels the child
  // and joins it. After a normal run the join is skipped.
  struct Stop {
    CancelFunc cancel;
    std::thread& child;
    ~Stop() {
      cancel();
      if (child.joinable()) child.join();
    }
  } stop{cancel, child};
  std::string url;
  // Waits up to 100 * 50 ms = 5 s for the program to write its address; until the file exists, the
  // read leaves url empty.
  for (int i = 0; i < 100 && url.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(url_file);
    std::getline(in, url);
  }
  ASSERT_FALSE(url.empty());
  api::Client anon = api::New(url);
  auto rep =
      anon.doRequest(Background(), {.Method = "POST",
                                    .Path = "auth/connect",
                                    .Body = api::bytesBody(R"({"code":"WXYZ-9876"})", "application/json"),
                                    .Flags = kUnauthRetryTransport});
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(nlohmann::json::parse(rep->Body)["token"], "t0k");
  // The seed file gives no tenant, so the default one of Seed applies.
  api::Client c = api::New(url, {api::WithSession("7f1c0d2e-0000-4000-8000-00000000a001", "t0k")});
  auto cfg = c.doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(nlohmann::json::parse(cfg->Body)["channels"][0]["uuid"], "c9");
  // The child must have ended before its log is read, so that the count covers everything it
  // wrote.
  cancel();
  child.join();
  std::ifstream rec(dir / "requests.jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(rec, line)) ++lines;
  // One line per request: the pairing and the configuration.
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace tarnel::stub
