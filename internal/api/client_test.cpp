/*
 * Exercises the HTTP client's request layer against a scripted stub server and checks what goes
 * over the wire, how many attempts are made and which error comes back. The usual path is to
 * script replies for a method and path, send a request through doRequest with flags that set its
 * authorisation and retry rule, then compare the result with the server's record of requests and
 * the recorded back-offs. Both records belong to the fixture and add up across calls, so a test
 * that needs a fresh count clears them first. The tests after the fixture's own cover the real
 * back-off, Retry-After parsing, JSON decoding and error texts, mostly by calling the helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/api/api.hpp"
#include "internal/api/transport.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/timeutil.hpp"
#include "tests/support/tarnel/server.hpp"

namespace tarnel::api {
namespace {

using namespace std::chrono_literals;
using stub::Response;

// Records the back-off asked for and waits nothing, so retries are quick.
struct Backoffs {
  // Guards the append because one test sends requests from a second thread through the same
  // record. The tests read retries without the lock, once the calls have returned and that thread
  // has been joined.
  std::mutex mu;
  // Holds the argument of each back-off call, which is the number of the coming retry counted from
  // 1. Four attempts therefore leave 1, 2, 3.
  std::vector<int> retries;
  // The returned function captures this object by pointer, so the object must outlive each client
  // that holds it.
  std::function<Duration(int)> fn() {
    return [this](int n) {
      std::lock_guard lock(mu);
      retries.push_back(n);
      return Duration::zero();
    };
  }
};

// GoogleTest builds a new fixture object for each test, so the server's scripts and counts and the
// back-off record start out empty every time.
class ClientTest : public ::testing::Test {
 protected:
  stub::Server srv;
  Backoffs backoffs;

  // An empty base stands for the stub server's own URL. Each call makes a separate client with the
  // same session, but all of them write to the one back-off record, so its contents span several
  // clients within a test. MaxAttempts is left at its default, which the tests below show to be
  // four.
  Client client(std::string base = "") {
    Client c = New(base.empty() ? srv.URL() : base, {WithSession("tenant-1", "tok-1")});
    c.Backoff = backoffs.fn();
    return c;
  }
};

TEST_F(ClientTest, IdempotentRequestGivesUpAfterFourServiceUnavailable) {
  // One scripted reply serves all four attempts: the last entry of a script is repeated once the
  // script has run out.
  srv.Script("GET", "config", {Response::Json(503, {{"message", "down"}})});
  auto rep = client().doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  ASSERT_FALSE(rep);
  const Error* e = As<Error>(rep.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 503);
  EXPECT_EQ(rep.error().Text(), "tarnel: 503 down");
  // The sentinels stand for particular statuses, and 503 is not among them, so callers must not
  // mistake an outage for a lost session or a rejected request.
  for (const auto& s : {ErrDisconnected, ErrRefused, ErrNotFound, ErrRejected})
    EXPECT_FALSE(Is(rep.error(), s));
  EXPECT_EQ(srv.Count("GET", "config"), 4u);
  // Three waits lie between four attempts. A fourth entry would mean that the client also waited
  // after the last attempt, with nothing left to try.
  EXPECT_EQ(backoffs.retries, (std::vector<int>{1, 2, 3}));
}

TEST_F(ClientTest, AWatchOnTheThreadIsToldEachRetryAndOnlyWhileItLives) {
  srv.Script("GET", "config", {Response::Json(503, {{"message", "down"}})});
  std::vector<int> told;
  std::vector<int> outer;
  {
    // The watch hears only the thread that created it, and only until the enclosing block ends.
    // That is why the block is there: the request after it runs on the same thread with no watch
    // alive.
    RetryWatch watch([&](int attempt, Duration wait) {
      told.push_back(attempt);
      EXPECT_GE(wait, Duration::zero());
    });
    ASSERT_FALSE(
        client().doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent}));
    // Another thread's requests are not this watch's.
    std::thread([&] {
      ASSERT_FALSE(
          client().doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent}));
    }).join();
  }
  // A watch is given the number of the attempt about to start, so four attempts report 2, 3, 4,
  // where the back-off function gets 1, 2, 3 for the same retries. Entries from the other thread
  // would make this list longer.
  EXPECT_EQ(told, (std::vector<int>{2, 3, 4}));
  {
    // This watch is gone before a request is made, so outer must stay empty. The unchanged size of
    // told shows that the earlier watch does not come back either.
    RetryWatch watch([&](int attempt, Duration) { outer.push_back(attempt); });
  }
  ASSERT_FALSE(
      client().doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent}));
  EXPECT_EQ(told.size(), 3u);
  EXPECT_TRUE(outer.empty());
}

TEST_F(ClientTest, RetriedOnTransportErrorsOnlyStopsAtTheFirstReply) {
  // A 500 is still a reply, and under kAuthRetryTransport a reply ends the request: the server may
  // already have acted on the POST. The body is not JSON, so the error text falls back to the bare
  // status.
  srv.Script("POST", "watched-folders", {Response::Text(500, "<html>oops</html>", "text/html")});
  auto rep = client().doRequest(Background(), {.Method = "POST",
                                               .Path = "watched-folders",
                                               .Body = jsonBody(json::Ordered{{"name", "x"}}),
                                               .Flags = kAuthRetryTransport});
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().Text(), "tarnel: HTTP 500");
  EXPECT_EQ(srv.Count("POST", "watched-folders"), 1u);
  EXPECT_TRUE(backoffs.retries.empty());
}

TEST_F(ClientTest, RefusedConnectionIsTriedFourTimes) {
  // These three flags differ in authorisation and in which replies they retry, but all of them
  // repeat a request that got no reply. The record is cleared on each pass because the clients
  // share it.
  for (RequestFlags flags : {kAuthIdempotent, kAuthRetryTransport, kUnauthRetryTransport}) {
    backoffs.retries.clear();
    // Nothing listens on the closed port, so each attempt fails while connecting and no HTTP
    // exchange begins.
    Client c = client("http://127.0.0.1:" + std::to_string(stub::Server::ClosedPort()));
    auto rep = c.doRequest(Background(), {.Method = "POST", .Path = "auth/connect", .Flags = flags});
    ASSERT_FALSE(rep);
    EXPECT_TRUE(isConnError(rep.error())) << rep.error().Text();
    // Three back-offs prove four tries here, since there is no server to count the requests.
    EXPECT_EQ(backoffs.retries.size(), 3u);
  }
  // A single try is a single try.
  backoffs.retries.clear();
  Client c = client("http://127.0.0.1:" + std::to_string(stub::Server::ClosedPort()));
  EXPECT_FALSE(c.doRequest(Background(), {.Method = "POST", .Path = "x", .Flags = kAuthSingle}));
  EXPECT_TRUE(backoffs.retries.empty());
}

TEST_F(ClientTest, DroppedConnectionIsRetriedEvenWhenOnlyTransportErrorsAre) {
  // The first exchange is cut off without a reply, which counts as a transport error and is
  // repeated; the second gets the 201. The server counts the dropped request too, hence 2 below.
  srv.Script("POST", "watched-folders",
             {Response::Dropped(), Response::Json(201, {{"folder", {{"uuid", "f1"}}}})});
  auto rep = client().doRequest(Background(), {.Method = "POST",
                                               .Path = "watched-folders",
                                               .Body = jsonBody(json::Ordered{{"name", "x"}}),
                                               .Flags = kAuthRetryTransport});
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Status, 201);
  EXPECT_EQ(srv.Count("POST", "watched-folders"), 2u);
}

TEST_F(ClientTest, TooManyRequestsWaitsForRetryAfterButNotOnTheLastAttempt) {
  srv.Script("GET", "config",
             {Response::Json(429, {}).With("Retry-After", "1"), Response::Json(200, {{"a", 1}})});
  auto start = std::chrono::steady_clock::now();
  auto rep = client().doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  ASSERT_TRUE(rep) << rep.error().Text();
  // The recorded back-off returns zero, so the whole second measured here comes from Retry-After.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(backoffs.retries, (std::vector<int>{1}));  // the back-off comes on top

  srv.Script("GET", "jobs", {Response::Json(429, {}).With("Retry-After", "5")});
  Client c = client();
  // With a single attempt allowed, the first is also the last, so the 5 s named by the server must
  // not be waited out. The 4 s bound below leaves room for a slow machine yet stays under those 5
  // s.
  c.MaxAttempts = 1;
  start = std::chrono::steady_clock::now();
  rep = c.doRequest(Background(), {.Method = "GET", .Path = "jobs", .Flags = kAuthIdempotent});
  ASSERT_FALSE(rep);
  EXPECT_EQ(As<Error>(rep.error())->Status, 429);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the Retry-After of 5 s
}

TEST_F(ClientTest, ErrorRepliesMatchTheirSentinelsAfterOneExchange) {
  for (auto [status, sentinel] : std::vector<std::pair<int, ::tarnel::Error>>{
           {401, ErrDisconnected}, {403, ErrRefused}, {404, ErrNotFound}, {422, ErrRejected}}) {
    // The server is shared by all passes of the loop, so without this the count of one exchange
    // would hold only for the first status.
    srv.ClearRequests();
    srv.Script("GET", "intake/{uuid}", {Response::Json(status, {{"message", "no"}})});
    auto rep =
        client().doRequest(Background(), {.Method = "GET", .Path = "intake/j1", .Flags = kAuthIdempotent});
    ASSERT_FALSE(rep);
    EXPECT_TRUE(Is(rep.error(), sentinel)) << status;
    // Wrapping with %w keeps the chain, so callers that add context can still match the sentinel.
    EXPECT_TRUE(Is(Errorf("upload a.pdf: %w", rep.error()), sentinel)) << status;
    // These statuses are final even for an idempotent request: asking again would give the same
    // answer.
    EXPECT_EQ(srv.Requests().size(), 1u) << status;
  }
}

TEST_F(ClientTest, UnprocessableReplyCarriesMessageAndFields) {
  // The reply's "errors" object maps a field name to a list of messages. Fields must keep the
  // whole list in order, while the error text shows only the general message.
  srv.Script("POST", "auth/connect",
             {Response::Json(422, {{"message", "The code is wrong"},
                                   {"errors", {{"code", {"El código no es válido", "Caducado"}}}}})});
  auto rep = client().doRequest(Background(),
                                {.Method = "POST", .Path = "auth/connect", .Flags = kUnauthRetryTransport});
  ASSERT_FALSE(rep);
  const Error* e = As<Error>(rep.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "The code is wrong");
  EXPECT_EQ(e->Fields.at("code"), (std::vector<std::string>{"El código no es válido", "Caducado"}));
  EXPECT_EQ(rep.error().Text(), "tarnel: 422 The code is wrong");
  EXPECT_TRUE(Is(rep.error(), ErrRejected));
}

TEST_F(ClientTest, ErrorBodiesAreReadOnlyUpToTheirLimits) {
  // One MiB is well beyond both limits, so each body must be cut: the 400 keeps 262144 bytes and
  // the 502 keeps 65536.
  std::string big(1 << 20, 'x');
  srv.Script("GET", "a", {Response::Text(400, big)});
  srv.Script("GET", "b", {Response::Text(502, big)});
  auto a = client().doRequest(Background(), {.Method = "GET", .Path = "a", .Flags = kAuthSingle});
  auto b = client().doRequest(Background(), {.Method = "GET", .Path = "b", .Flags = kAuthSingle});
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(As<Error>(a.error())->Body.size(), 256u * 1024);
  EXPECT_EQ(As<Error>(b.error())->Body.size(), 64u * 1024);
  // The connection is still good for the next request.
  srv.Script("GET", "c", {Response::Json(200, {{"ok", true}})});
  EXPECT_TRUE(client().doRequest(Background(), {.Method = "GET", .Path = "c", .Flags = kAuthSingle}));
}

TEST_F(ClientTest, RedirectIsAnErrorAndIsNotFollowed) {
  // The target lies on the same server, so a followed redirect would show up as a second request.
  // The count of 1 also shows that a 302 is not retried, although the request is idempotent.
  srv.Script("GET", "config", {Response::Text(302, "").With("Location", srv.URL() + "/elsewhere")});
  auto rep = client().doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  ASSERT_FALSE(rep);
  EXPECT_EQ(As<Error>(rep.error())->Status, 302);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(ClientTest, TrailingSlashesOfTheBaseGiveOneSlash) {
  for (std::string suffix : {"", "/", "//"}) {
    // No session is needed, as this part only builds URLs and sends nothing.
    Client c = New(srv.URL() + suffix);
    EXPECT_EQ(c.BaseURL, srv.URL());
    // The path's leading slash is dropped as well, so joining it to the base gives one slash
    // whichever side brings one.
    EXPECT_EQ(c.url("/config"), srv.URL() + "/api/local/v1/config");
  }
  // The loop checked only the strings; this sends a real request to see the same path arrive at
  // the server.
  Client c = client(srv.URL() + "//");
  (void)c.doRequest(Background(), {.Method = "GET", .Path = "releases/latest", .Flags = kUnauthIdempotent});
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(srv.Requests()[0].Target, "/api/local/v1/releases/latest");
}

TEST_F(ClientTest, QueryIsFormEncodedWithSortedKeysAndSegmentsStayEscaped) {
  Client c = client();
  // The keys are given as since, arch and come out as arch, since. In a query a space becomes +
  // and a colon %3A.
  EXPECT_EQ(c.url("jobs", {{"since", {"2024-05-03T12:07:09Z"}}, {"arch", {"amd 64"}}}),
            srv.URL() + "/api/local/v1/jobs?arch=amd+64&since=2024-05-03T12%3A07%3A09Z");
  EXPECT_EQ(c.url("jobs", {}), srv.URL() + "/api/local/v1/jobs");
  // Path escaping differs from query escaping: a space becomes %20, since + is a literal plus in a
  // path. The slash is escaped too, so the value stays one segment, and é becomes its two UTF-8
  // bytes, C3 A9.
  EXPECT_EQ(escapePath("a/b c?é"), "a%2Fb%20c%3F%C3%A9");

  srv.Script("GET", "intake/{uuid}", {Response::Json(200, {{"job", {{"uuid", "x"}}}})});
  // The path is handed over already escaped and must pass through unchanged. Decoding it would
  // split a/b into two segments that no longer match {uuid}, and escaping it again would turn %2F
  // into %252F.
  auto rep = c.doRequest(Background(),
                         {.Method = "GET", .Path = "intake/" + escapePath("a/b"), .Flags = kAuthIdempotent});
  ASSERT_TRUE(rep) << rep.error().Text();
  auto reqs = srv.RequestsTo("GET", "intake/{uuid}");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Params.at("uuid"), "a%2Fb");
}

TEST_F(ClientTest, AuthorisedCallWithoutTenantSendsNothing) {
  // Tenant and token are both required. Each is left empty in turn, and both cases must end with
  // the plain sentinel before anything is sent.
  Client c = New(srv.URL(), {WithSession("", "tok")});
  auto rep = c.doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error(), ErrDisconnected);
  c = New(srv.URL(), {WithSession("t", "")});
  EXPECT_EQ(c.doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthSingle}).error(),
            ErrDisconnected);
  EXPECT_TRUE(srv.Requests().empty());

  // The client still lacks a token here, yet a request with an unauthorised flag goes through. It
  // must also leave out the tenant that the client does have.
  srv.Script("GET", "releases/latest", {Response::Json(200, {{"version", "1.6.0"}})});
  auto rel =
      c.doRequest(Background(), {.Method = "GET", .Path = "releases/latest", .Flags = kUnauthIdempotent});
  ASSERT_TRUE(rel) << rel.error().Text();
  ASSERT_EQ(srv.Requests().size(), 1u);
  EXPECT_FALSE(srv.Requests()[0].HasHeader("Authorization"));
  EXPECT_FALSE(srv.Requests()[0].HasHeader("X-Tenant"));
}

TEST_F(ClientTest, HeadersAndJsonBody) {
  srv.Script("PUT", "watched-folders/{uuid}", {Response::Json(200, {{"folder", {}}})});
  // json::Ordered keeps the members in the order given, which the exact comparison of the body
  // relies on: sorted keys would put is_active before name.
  auto rep = client().doRequest(Background(),
                                {.Method = "PUT",
                                 .Path = "watched-folders/f1",
                                 .Body = jsonBody(json::Ordered{{"name", "Facturas"}, {"is_active", false}}),
                                 .Headers = {{"If-None-Match", "\"7\""}},
                                 .Flags = kAuthIdempotent});
  ASSERT_TRUE(rep) << rep.error().Text();
  auto r = srv.Requests().at(0);
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "tarnel-local/1.5.0");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.Header("X-Tenant"), "tenant-1");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("If-None-Match"), "\"7\"");
  // With an Expect header a client may hold the body back until the server tells it to go on,
  // which costs a round trip or a wait.
  EXPECT_FALSE(r.HasHeader("Expect"));
  EXPECT_EQ(r.Body, R"({"name":"Facturas","is_active":false})");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.Body.size()));

  // A POST without a body declares a length of 0 and no content type.
  srv.Script("POST", "auth/connect-code", {Response::Json(200, {{"code", "X"}})});
  ASSERT_TRUE(client().doRequest(Background(),
                                 {.Method = "POST", .Path = "auth/connect-code", .Flags = kAuthSingle}));
  auto post = srv.RequestsTo("POST", "auth/connect-code").at(0);
  EXPECT_EQ(post.Header("Content-Length"), "0");
  EXPECT_FALSE(post.HasHeader("Content-Type"));
}

TEST_F(ClientTest, FormBodyIsStreamedAndReopenedOnEveryAttempt) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The low byte of i * 131 repeats every 256 bytes, while i >> 9 changes every 512. Neighbouring
  // 512-byte blocks therefore differ, and a piece that is lost, doubled or moved next door shows
  // up in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  // Boundaries and CRLF-like bytes inside the file must not confuse anyone.
  content.replace(1000, 12, "\r\n--boundary");
  std::atomic<int> opened{0};
  // A reader can be consumed only once, so the body holds a function that opens a new one. Each
  // attempt calls it and starts again from the first byte; resuming the old reader would send a
  // short file.
  OpenFunc open = [&]() -> Result<std::unique_ptr<Reader>> {
    ++opened;
    return StringReader(content);
  };
  // The idempotent flag lets even this POST be repeated after a 503, which kAuthRetryTransport
  // would not allow.
  srv.Script("POST", "intake", {Response::Json(503, {}), Response::Json(201, {{"job", {{"uuid", "j1"}}}})});
  auto rep =
      client().doRequest(Background(), {.Method = "POST",
                                        .Path = "intake",
                                        .Body = formBody({{"channel", "c1"}, {"fields[copies]", "3"}}, "file",
                                                         "factura 1.pdf", "application/octet-stream", open),
                                        .Flags = kAuthIdempotent});
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(opened.load(), 2);
  auto reqs = srv.RequestsTo("POST", "intake");
  ASSERT_EQ(reqs.size(), 2u);
  // The second request is the one to inspect, because a reader not opened afresh would first show
  // there as a truncated file part.
  const auto& r = reqs[1];
  // The body is sent in chunks with no length declared up front. HTTP does not allow both framings
  // in one message, so Content-Length must be absent.
  EXPECT_TRUE(r.Chunked);
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  EXPECT_TRUE(r.Header("Content-Type").starts_with("multipart/form-data; boundary="))
      << r.Header("Content-Type");
  EXPECT_EQ(r.MultipartError, "");
  // The two form fields come first, in the order given, and the file part last.
  ASSERT_EQ(r.Parts.size(), 3u);
  EXPECT_EQ(r.Parts[0].Name, "channel");
  EXPECT_EQ(r.Parts[0].Data, "c1");
  EXPECT_EQ(r.Parts[1].Name, "fields[copies]");
  EXPECT_EQ(r.Parts[1].Data, "3");
  EXPECT_EQ(r.Parts[2].Name, "file");
  EXPECT_EQ(r.Parts[2].FileName, "factura 1.pdf");
  EXPECT_EQ(r.Parts[2].ContentType, "application/octet-stream");
  EXPECT_EQ(r.Parts[2].Size, static_cast<int64_t>(content.size()));
  // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 3 MB, as EXPECT_EQ
  // would.
  EXPECT_TRUE(r.Parts[2].Data == content);
  // A fresh boundary for every attempt.
  EXPECT_NE(reqs[0].Header("Content-Type"), reqs[1].Header("Content-Type"));
}

TEST_F(ClientTest, FailingOpenEndsTheAttemptWithItsError) {
  ::tarnel::Error gone = NewError("open C:\\a.pdf: file does not exist");
  int opened = 0;
  OpenFunc open = [&]() -> Result<std::unique_ptr<Reader>> {
    ++opened;
    return Fail(gone);
  };
  auto rep = client().doRequest(Background(),
                                {.Method = "POST",
                                 .Path = "edit/doc/1/versions",
                                 .Body = formBody({}, "file", "a.pdf", "application/octet-stream", open),
                                 .Flags = kAuthRetryTransport});
  ASSERT_FALSE(rep);
  // The opener's error comes back unwrapped, so the caller can compare it directly.
  EXPECT_EQ(rep.error(), gone);
  EXPECT_FALSE(isConnError(rep.error()));
  EXPECT_EQ(opened, 1);  // not a transport error: not repeated
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(ClientTest, ReaderFailingMidBodyAbortsTheExchange) {
  class Broken : public Reader {
   public:
    Result<size_t> Read(char* buf, size_t n) override {
      // With reads of 4096 bytes, 24 of them give 98304, still under the limit, so a 25th succeeds
      // and brings the total to 102400. The 26th read fails, by which time part of the body may
      // already be on its way.
      if (sent_ > 100000) return Fail(NewError("read a.pdf: input/output error"));
      size_t k = std::min<size_t>(n, 4096);
      std::memset(buf, 'a', k);
      sent_ += k;
      return k;
    }

   private:
    size_t sent_ = 0;
  };
  OpenFunc open = []() -> Result<std::unique_ptr<Reader>> { return std::unique_ptr<Reader>(new Broken()); };
  // A success is scripted on purpose: if the client ended the body normally after the failed read,
  // the server would accept a truncated file with 201 and the request would seem to have worked.
  srv.Script("POST", "intake", {Response::Json(201, {})});
  Client c = client();
  c.MaxAttempts = 2;
  auto rep =
      c.doRequest(Background(), {.Method = "POST",
                                 .Path = "intake",
                                 .Body = formBody({}, "file", "a.pdf", "application/octet-stream", open),
                                 .Flags = kAuthIdempotent});
  ASSERT_FALSE(rep);
  // Only part of the text is compared, so the client may add its own words as long as the reader's
  // reason survives.
  EXPECT_NE(rep.error().Text().find("input/output error"), std::string::npos) << rep.error().Text();
}

TEST_F(ClientTest, DownloadGoesIntoTheSinkAndErrorsDoNot) {
  std::string doc(2 * 1024 * 1024 + 5, 'd');
  // The 503 comes first to show that an error body stays out of the sink. Were "busy" passed on,
  // got would be 4 bytes longer than the document.
  srv.Script("GET", "print-jobs/{uuid}/file",
             {Response::Text(503, "busy"), Response::Text(200, doc, "application/pdf")});
  std::string got;
  int pieces = 0;
  auto rep = client().doRequest(Background(), {.Method = "GET",
                                               .Path = "print-jobs/p1/file",
                                               .Flags = kAuthIdempotent,
                                               .Sink = [&](std::string_view piece) -> ::tarnel::Error {
                                                 got.append(piece);
                                                 ++pieces;
                                                 // An empty error tells the client to carry on; a set
                                                 // one stops the download, as the second half of the
                                                 // test shows.
                                                 return {};
                                               }});
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->Status, 200);
  EXPECT_TRUE(rep->Body.empty());
  EXPECT_EQ(got.size(), doc.size());
  // More than one piece shows that the download is streamed rather than gathered and handed over
  // at the end.
  EXPECT_GT(pieces, 1);

  // A sink that fails stops the download with its error, which is not retried.
  ::tarnel::Error full = NewError("write C:\\spool\\x: no space left on device");
  // This clears the recorded requests but not the script, which stays at its last entry, the 200.
  // The failing sink is thus reached on the first attempt, and the count of 1 proves there was no
  // retry.
  srv.ClearRequests();
  rep = client().doRequest(Background(), {.Method = "GET",
                                          .Path = "print-jobs/p1/file",
                                          .Flags = kAuthIdempotent,
                                          .Sink = [&](std::string_view) { return full; }});
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error(), full);
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST_F(ClientTest, ContextEndAbortsTheExchangeAndTheWait) {
  srv.Script("GET", "config", {Response::Json(200, {}).After(10s)});
  // The deadline passes while the client is waiting for a reply, so it must break off an exchange
  // in progress. The caller gets the context's own error and no further attempt.
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto rep = client().doRequest(ctx, {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error(), ErrDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // not the reply 10 s late

  srv.Script("GET", "jobs", {Response::Json(503, {})});
  Client c = client();
  // This replaces the recording back-off with a long one, so that the cancel after 200 ms falls
  // within the wait between attempts and not within an exchange.
  c.Backoff = [](int) { return Duration(std::chrono::seconds(30)); };
  auto [ctx2, cancel2] = WithCancel(Background());
  std::thread t([cancel2 = cancel2] {
    std::this_thread::sleep_for(200ms);
    cancel2();
  });
  start = std::chrono::steady_clock::now();
  rep = c.doRequest(ctx2, {.Method = "GET", .Path = "jobs", .Flags = kAuthIdempotent});
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  t.join();
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error(), ErrCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the back-off of 30 s
}

TEST_F(ClientTest, StallTimeOutEndsAStreamedExchangeThatStopsMoving) {
  srv.Script("GET", "drivers/{id}", {Response::Text(200, "x").After(4s)});
  Client c = client();
  // A stall counts as a connection error and would be retried. With four attempts of about 1 s
  // each the test would overrun its 3.5 s bound, so only one is allowed.
  c.MaxAttempts = 1;
  c.HTTP.StallTimeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto rep = c.doRequest(Background(), {.Method = "GET",
                                        .Path = "drivers/42",
                                        .Flags = kAuthIdempotent,
                                        .Sink = [](std::string_view) { return ::tarnel::Error(); }});
  ASSERT_FALSE(rep);
  EXPECT_TRUE(isConnError(rep.error())) << rep.error().Text();
  // The bound lies below the 4 s delay of the reply, so passing shows that the stall limit ended
  // the exchange and not the reply's arrival.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
}

TEST_F(ClientTest, AJSONReplyLongerThanTheCapIsRefusedAndARetryAfterBeyondTheLimitReturnsAtOnce) {
  // Held whole in memory, a JSON reply stops at the cap; a download into a
  // sink is the sink's to limit.
  std::string big(static_cast<size_t>(api::detail::kReplyLimit) + 1, ' ');
  srv.Script("GET", "config", {Response::Text(200, big, "application/json")});
  Client c = client();
  auto rep = c.doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  ASSERT_FALSE(rep);
  EXPECT_NE(rep.error().Text().find("longer than"), std::string::npos) << rep.error().Text();
  EXPECT_EQ(srv.Count("GET", "config"), 1u);  // a reply had begun: not asked again

  srv.Script("GET", "drivers/{id}", {Response::Text(200, big)});
  size_t got = 0;
  auto sunk = c.doRequest(
      Background(),
      {.Method = "GET", .Path = "drivers/42", .Flags = kAuthIdempotent, .Sink = [&](std::string_view piece) {
         got += piece.size();
         return ::tarnel::Error();
       }});
  ASSERT_TRUE(sunk) << sunk.error().Text();
  // The same oversized content passes in full when a sink takes it, since nothing is then held in
  // memory.
  EXPECT_EQ(got, big.size());

  // A Retry-After longer than the client waits in place ends the request at
  // once, saying how long.
  srv.Script("GET", "jobs", {Response::Json(429, {{"message", "later"}}).With("Retry-After", "90")});
  // The server asks for 90 s and the client waits at most 10 s in place, so it gives up after one
  // exchange. RetryAfter in the error carries the full 90 s, which lets the caller schedule a
  // later try.
  c.RetryAfterInPlace = std::chrono::seconds(10);
  auto start = std::chrono::steady_clock::now();
  auto later = c.doRequest(Background(), {.Method = "GET", .Path = "jobs", .Flags = kAuthIdempotent});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // not the 10 s it would wait in place
  ASSERT_FALSE(later);
  const Error* e = As<Error>(later.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 429);
  EXPECT_EQ(e->RetryAfter, std::chrono::seconds(90));
  EXPECT_EQ(srv.Count("GET", "jobs"), 1u);
}

TEST_F(ClientTest, ProxyIsChosenByTheClientNotByTheEnvironment) {
  // The environment names a proxy that does not exist; the client's choice
  // (none) wins.
  std::string dead = "http://127.0.0.1:" + std::to_string(stub::Server::ClosedPort());
  // Both spellings are set because programs differ in which one they read. If either were
  // honoured, the request would go to a closed port and fail.
  setenv("http_proxy", dead.c_str(), 1);
  setenv("HTTP_PROXY", dead.c_str(), 1);
  srv.Script("GET", "config", {Response::Json(200, {})});
  auto rep = client().doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthSingle});
  // The variables belong to the whole process, so they are removed before the ASSERT, which could
  // leave the test early and pass them on to later ones.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(rep) << rep.error().Text();

  // A proxy that the client names gets the request in absolute form.
  stub::Server proxy;
  // The wildcards match whatever method and path arrive. The reply comes from this second server,
  // so its record shows which way the request went.
  proxy.Script("*", "/*", {Response::Json(200, {{"via", "proxy"}})});
  Client c =
      New(srv.URL(), {WithSession("t", "k"),
                      WithProxyFunc([&](const std::string&) -> Result<std::string> { return proxy.URL(); },
                                    proxy.URL() + " (config.json)")});
  rep = c.doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthSingle});
  ASSERT_TRUE(rep) << rep.error().Text();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Target, srv.URL() + "/api/local/v1/config");
  // The description is kept exactly as given and is separate from the function that picks the
  // proxy.
  EXPECT_EQ(c.ProxyDescription, proxy.URL() + " (config.json)");
}

TEST_F(ClientTest, RetriesAreLoggedAtDebugLevel) {
  auto sink = std::make_shared<MemorySink>();
  Client c = New(srv.URL(), {WithSession("t", "k"), WithLogger(Logger({sink}, Level::Debug))});
  c.Backoff = [](int) { return Duration::zero(); };
  // Two attempts mean one retry and so exactly one log line. It names the coming attempt, 2, and
  // the wait of 0s returned by the back-off above.
  c.MaxAttempts = 2;
  srv.Script("GET", "config", {Response::Json(500, {})});
  ASSERT_FALSE(c.doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent}));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=DEBUG msg=\"tarnel: retrying\" method=GET path=config attempt=2 wait=0s "
                          "error=\"tarnel: HTTP 500\""),
            std::string::npos)
      << lines[0];
}

TEST(Backoff, RealBackoffBetweenTwoAttempts) {
  stub::Server srv;
  srv.Script("GET", "config", {Response::Json(503, {}), Response::Json(200, {})});
  // Backoff is left untouched here, unlike in the fixture's clients, so the client's own waiting
  // is what gets measured.
  Client c = New(srv.URL(), {WithSession("t", "k")});
  auto start = std::chrono::steady_clock::now();
  auto rep = c.doRequest(Background(), {.Method = "GET", .Path = "config", .Flags = kAuthIdempotent});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(srv.Count("GET", "config"), 2u);
  // The first retry's wait (DefaultBackoffRanges holds its range), not the
  // longest: a loaded machine adds its own time to the two requests.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);
}

TEST(Backoff, DefaultBackoffRanges) {
  struct Case {
    int retry;
    Duration lo, hi;
  };
  // The lower bound doubles from 1 s, giving 16 s for retry 5, and the upper bound is a quarter
  // more, 20 s. Retry 6 would reach 32 s but is held at 30 s, with the quarter on top making 37.5
  // s. Retry 60 checks that the cap also holds where plain doubling would give 2^59 s.
  for (const Case& c : std::vector<Case>{{1, 1s, 1250ms},
                                         {2, 2s, 2500ms},
                                         {3, 4s, 5s},
                                         {5, 16s, 20s},
                                         {6, 30s, 37500ms},
                                         {60, 30s, 37500ms}}) {
    // The range allows the wait to vary from call to call, so one draw could hide a value outside
    // it.
    for (int i = 0; i < 50; ++i) {
      Duration d = defaultBackoff(c.retry);
      EXPECT_GE(d, c.lo) << c.retry;
      EXPECT_LE(d, c.hi) << c.retry;
    }
  }
}

TEST(RetryAfter, SecondsAndTheThreeDateForms) {
  // The clock stands still at 08:49:27, so a date of 08:49:37 is exactly 10 s ahead and the
  // comparison can be exact.
  FakeClock clock(*timeutil::ParseRFC3339("1994-11-06T08:49:27Z"));
  SetClock(&clock);
  struct Case {
    std::string value;
    Duration want;
  };
  // Blanks around a number and a plus sign are accepted; negative, fractional or unreadable values
  // give no wait. Anything over 300 s is cut to 5 min, even a number too large for 64 bits, which
  // must not be taken for unreadable. A date 10 s in the past gives zero, and one a century ahead
  // is cut as well.
  for (const Case& c : std::vector<Case>{
           {"", 0s},
           {"2", 2s},
           {" 7 ", 7s},
           {"+3", 3s},
           {"-1", 0s},
           {"0", 0s},
           {"1.5", 0s},
           {"soon", 0s},
           {"300", 5min},
           {"301", 5min},
           {"99999999999999999999999999", 5min},
           {"9223372036854775807", 5min},
           {"Sun, 06 Nov 1994 08:49:37 GMT", 10s},
           {"Sunday, 06-Nov-94 08:49:37 GMT", 10s},
           {"Sun Nov  6 08:49:37 1994", 10s},
           {"Sun, 06 Nov 1994 08:49:17 GMT", 0s},
           {"Sun, 06 Nov 2094 08:49:37 GMT", 5min},
       }) {
    EXPECT_EQ(retryAfter(c.value), c.want) << c.value;
  }
  // The global clock points at a local variable and must be reset before that goes out of scope.
  // The loop uses EXPECT, not ASSERT, so a failed case still reaches this line.
  SetClock(nullptr);
}

TEST(Decode, FirstValueCaseInsensitiveKeysAndWrongTypes) {
  struct Rec {
    std::string Name;
    int64_t Count = 0;
    // json::Get reports a problem through the error it returns, which tests true when set. The
    // first bad field therefore ends the decoding.
    static Result<Rec> FromJson(const json::Value& v) {
      Rec r;
      if (auto e = json::Get(v, "name", r.Name)) return Fail(e);
      if (auto e = json::Get(v, "count", r.Count)) return Fail(e);
      return r;
    }
  };
  Reply rep;
  // NAME fills the field asked for as "name", the unknown member "other" is ignored, and reading
  // stops after the first JSON value, so the trailing words do no harm.
  rep.Body = R"({"NAME":"a","Count":3,"other":[1]} trailing bytes that are not JSON)";
  auto r = decodeAs<Rec>(rep);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Name, "a");
  EXPECT_EQ(r->Count, 3);

  // A number in quotes is not converted: a string where an integer is expected is an error.
  rep.Body = R"({"count":"3"})";
  EXPECT_FALSE(decodeAs<Rec>(rep));
  // A body of blanks alone has its own sentinel, so callers can tell an empty reply from a
  // malformed one.
  rep.Body = "  \n";
  EXPECT_EQ(decodeAs<Rec>(rep).error(), ErrNoJSON);
  rep.Body = "<html>";
  EXPECT_FALSE(decodeAs<Rec>(rep));
}

TEST(Errors, SpecialErrorTexts) {
  // An empty message falls back to a fixed text, while a given one replaces it. The tenant is
  // carried in the error object and does not appear in the text.
  EXPECT_EQ(NewServiceCodeError("Oficina", "").Text(), "tarnel: this code installs the agent as a service");
  auto e = NewServiceCodeError("Oficina", "Este código instala el servicio");
  EXPECT_EQ(e.Text(), "tarnel: Este código instala el servicio");
  EXPECT_EQ(As<ServiceCodeError>(e)->Tenant, "Oficina");
  auto m = NewMissingChunksError({2, 5});
  // The 2 is the number of missing pieces, not the first entry of the list {2, 5}. The indices
  // themselves are read from the error, even through a wrapper.
  EXPECT_EQ(m.Text(), "tarnel: 2 pieces still missing");
  EXPECT_EQ(As<MissingChunksError>(Errorf("upload: %w", m))->Missing, (std::vector<int64_t>{2, 5}));
  // A 401 error matches only its own sentinel.
  auto unauth = errorFrom(401, "");
  EXPECT_TRUE(Is(unauth, ErrDisconnected));
  EXPECT_FALSE(Is(unauth, ErrRefused));
  EXPECT_EQ(unauth.Text(), "tarnel: HTTP 401");
  // "errors" of the wrong shape: no message either.
  auto odd = errorFrom(422, R"({"message":"m","errors":["x"]})");
  // The readable "m" is dropped along with the malformed "errors", so the text falls back to the
  // bare status.
  EXPECT_EQ(As<Error>(odd)->Message, "");
  EXPECT_EQ(odd.Text(), "tarnel: HTTP 422");
}

}  // namespace
}  // namespace tarnel::api
