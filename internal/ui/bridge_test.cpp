// The bridge over real loopback HTTP, driven by libcurl.
#include "internal/ui/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/window/curl_client.hpp"

namespace tarnel::ui {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Do;

const PageFile kPage[] = {
    {"index.html", "<p>page</p>"},
    {"fonts/a.woff2", "wOF2"},
};

// Each test gets a bridge of its own on a free port and a call count that starts at zero, so a
// test can tell from the count whether a request got as far as the handler.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Bridge::Start(
        [this](const Context&, const std::string& name, const json::Value& args) -> Result<json::Ordered> {
          // Counted before the name is looked at, so a call to an unknown method counts too.
          ++calls;
          if (name == "tarnel.UI.Echo") return json::Ordered(args);
          return Fail(Errorf("no method %s", name));
        },
        {.Files = kPage});
    ASSERT_TRUE(b) << b.error().Text();
    bridge = std::move(*b);
    port = bridge->Origin().substr(std::string("http://127.0.0.1:").size());
  }
  std::string tokenHeader() const { return "X-Bridge-Token: " + bridge->Token(); }
  std::string url(const std::string& path) const { return bridge->Origin() + path; }

  std::unique_ptr<Bridge> bridge;
  std::string port;
  // Atomic because the handler runs while the test's own thread is blocked waiting for the HTTP
  // answer.
  std::atomic<int> calls{0};
};

// Crosses 11 bad requests with four endpoints, 44 requests in all, so that no endpoint can skip a
// check the others make.
TEST_F(BridgeTest, RefusesWhatDoesNotComeFromItsOwnPage) {
  struct Case {
    std::string what;
    std::vector<std::string> headers;
    // Set for the cases whose fault is the Origin or the Host: they carry the right token, so a
    // 403 can come only from the header under test.
    bool with_token;
  };
  // One character changed, whatever the token's first one is.
  std::string wrong = bridge->Token();
  // An 'a' becomes 'b' and anything else becomes 'a', so the result has the right length and
  // always differs from the token.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  std::vector<Case> cases = {
      {"no token", {}, false},
      {"wrong token", {"X-Bridge-Token: " + wrong}, false},
      {"wrong token in a cookie", {"Cookie: tarnel_bridge_" + port + "=abc"}, false},
      {"the token in another port's cookie", {"Cookie: tarnel_bridge_1=" + bridge->Token()}, false},
      {"the token under the old cookie name", {"Cookie: tarnel_bridge=" + bridge->Token()}, false},
      {"foreign origin", {"Origin: http://127.0.0.1:1"}, true},
      {"foreign site", {"Origin: https://evil.example"}, true},
      {"opaque origin", {"Origin: null"}, true},
      {"rebound name", {"Host: evil.example:" + port}, true},
      {"name ending like loopback", {"Host: 127.0.0.1.evil.example:" + port}, true},
      {"loopback on another port", {"Host: 127.0.0.1:1"}, true},
  };
  for (const auto& c : cases) {
    for (std::string method :
         {"GET /", "GET /bridge/events", "POST /bridge/call", "GET /bridge/runtime.js"}) {
      Call call;
      // The text before the space is the method and the rest is the path: "GET /bridge/events"
      // gives "GET" and "/bridge/events".
      call.Method = method.substr(0, method.find(' '));
      call.URL = url(method.substr(method.find(' ') + 1));
      call.Headers = c.headers;
      if (c.with_token) call.Headers.push_back(tokenHeader());
      // A body the handler would accept, so that a POST let through by mistake raises the call
      // count.
      call.Body = R"({"name":"tarnel.UI.Echo","args":[1]})";
      // An event stream opened by mistake would not end on its own; the limit turns that into a
      // failed check instead of a hang.
      call.TimeoutMs = 3000;
      auto r = Do(call);
      EXPECT_EQ(r.Status, 403) << c.what << ": " << method << " " << r.CurlError;
    }
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(BridgeTest, ListensOnTheLoopbackAddressOnly) {
  EXPECT_EQ(bridge->Origin().rfind("http://127.0.0.1:", 0), 0u);
  // 127.0.0.2 reaches this machine too; a listener on every address would answer there.
  auto r = Do({.URL = "http://127.0.0.2:" + port + "/", .Headers = {tokenHeader()}, .TimeoutMs = 2000});
  // Status 0 with a curl error means that no HTTP answer came at all; a 403 here would show that
  // something listens on that address.
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(r.CurlError.empty());
}

TEST_F(BridgeTest, TheStartAddressOpensThePageAndLeavesACookieForTheRest) {
  std::string start = bridge->StartURL("/?screen=folders");
  // The address holds a code of its own, never the token the cookie carries.
  EXPECT_EQ(start.find(bridge->Token()), std::string::npos);
  auto r = Do({.URL = start});
  ASSERT_EQ(r.Status, 200) << r.CurlError;
  EXPECT_EQ(r.Body, "<p>page</p>");
  EXPECT_NE(r.Headers.find("text/html"), std::string::npos);
  std::string name = "tarnel_bridge_" + port + "=";
  auto at = r.Headers.find("Set-Cookie: " + name);
  ASSERT_NE(at, std::string::npos) << r.Headers;
  // Only this header line, up to its carriage return, so that the attributes looked for below
  // can't be found in some other header.
  std::string line = r.Headers.substr(at, r.Headers.find('\r', at) - at);
  EXPECT_NE(line.find("; HttpOnly"), std::string::npos) << line;
  EXPECT_NE(line.find("; SameSite=Strict"), std::string::npos) << line;
  std::string cookie = line.substr(std::string("Set-Cookie: ").size());
  // Drops the attributes: "tarnel_bridge_5000=abc; HttpOnly" becomes "tarnel_bridge_5000=abc",
  // which can be sent back as it is in a Cookie header.
  cookie = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(cookie, name + bridge->Token());

  // A font the page loads has the cookie only, and localhost names the same listener.
  r = Do({.URL = "http://localhost:" + port + "/fonts/a.woff2", .Headers = {"Cookie: " + cookie}});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "wOF2");
  EXPECT_NE(r.Headers.find("font/woff2"), std::string::npos);
  r = Do({.URL = url("/bridge/runtime.js"), .Headers = {"Cookie: " + cookie}});
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find("window.bridge"), std::string::npos);
  r = Do({.URL = url("/missing.css"), .Headers = {"Cookie: " + cookie}});
  // With a valid cookie a missing file is 404, not 403: the refusal depends on who asks, not on
  // what is asked for.
  EXPECT_EQ(r.Status, 404);
  // The page's calls go with the cookie alone.
  r = Do({.Method = "POST",
          .URL = url("/bridge/call"),
          .Headers = {"Cookie: " + cookie, "Origin: " + bridge->Origin()},
          .Body = R"({"name":"tarnel.UI.Echo","args":[7]})"});
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, R"({"result":[7]})");
}

// Stands outside the fixture because it needs its own StartCodeGrace, which has to be set before
// the bridge starts.
TEST(BridgeStart, AStartCodeOpensOnlyThePageAndOnlyForAMoment) {
  Bridge::Options opt;
  opt.Files = kPage;
  // Long enough for the second load to come within it on a loaded machine;
  // the test waits for its end.
  opt.StartCodeGrace = 3s;
  auto b = Bridge::Start([](const Context&, const std::string&,
                            const json::Value& args) -> Result<json::Ordered> { return json::Ordered(args); },
                         opt);
  ASSERT_TRUE(b) << b.error().Text();
  auto& bridge = *b;
  // The 6 is the length of "token="; everything after it is taken as the code, which holds while
  // the code comes last in the address.
  auto codeOf = [](const std::string& start) { return start.substr(start.find("token=") + 6); };
  // Neither a call nor the event stream opens with a code.
  std::string code = codeOf(bridge->StartURL());
  auto r = Do({.Method = "POST",
               .URL = bridge->Origin() + "/bridge/call?token=" + code,
               .Body = R"({"name":"x","args":[]})"});
  EXPECT_EQ(r.Status, 403);
  r = Do({.URL = bridge->Origin() + "/bridge/events?token=" + code, .TimeoutMs = 3000});
  EXPECT_EQ(r.Status, 403);
  // Nor the token itself in an address.
  r = Do({.URL = bridge->Origin() + "/?token=" + bridge->Token()});
  EXPECT_EQ(r.Status, 403);

  // A used code opens the page again for a moment (a load started over), then never.
  std::string start = bridge->StartURL();
  // Every StartURL call makes a new code, so the refusals above have not touched the one used from
  // here on.
  EXPECT_NE(codeOf(start), code);
  EXPECT_EQ(Do({.URL = start}).Status, 200);
  EXPECT_EQ(Do({.URL = start}).Status, 200);
  long status = 200;
  // Polls until the first answer that is not 200, for at most 20 s. The grace has to run from the
  // first use: if each load renewed it, loads 50 ms apart would keep the code alive and the check
  // below would fail.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       status == 200 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    status = Do({.URL = start}).Status;
  }
  EXPECT_EQ(status, 403);
  // A reload of the used address still opens with the cookie.
  r = Do({.URL = start,
          .Headers = {"Cookie: tarnel_bridge_" + bridge->Origin().substr(17) + "=" + bridge->Token()}});
  EXPECT_EQ(r.Status, 200);
}

// A method that fails still answers 200, with its text under "error"; 400 is kept for a request
// the bridge can't turn into a call. Args left out count as an empty list, but args of another
// type are refused.
TEST_F(BridgeTest, CallsAnswerResultOrError) {
  struct Case {
    std::string body;
    long status;
    std::string reply;
  };
  std::vector<Case> cases = {
      {R"({"name":"tarnel.UI.Echo","args":["a",2,null,[],{"k":true}]})", 200,
       R"({"result":["a",2,null,[],{"k":true}]})"},
      {R"({"name":"tarnel.UI.Echo"})", 200, R"({"result":[]})"},
      {R"({"name":"tarnel.UI.Nope","args":[]})", 200, R"({"error":"no method tarnel.UI.Nope"})"},
      {R"({"args":[]})", 400, R"({"error":"bridge: the call has no name"})"},
      {R"({"name":"tarnel.UI.Echo","args":{"a":1}})", 400, R"({"error":"bridge: args must be a list"})"},
      {"not json", 400, R"({"error":"bridge: the call is not a JSON object"})"},
  };
  for (const auto& c : cases) {
    auto r = Do({.Method = "POST",
                 .URL = url("/bridge/call"),
                 .Headers = {tokenHeader(), "Origin: " + bridge->Origin(), "Content-Type: application/json"},
                 .Body = c.body});
    EXPECT_EQ(r.Status, c.status) << c.body;
    EXPECT_EQ(r.Body, c.reply) << c.body;
  }
}

TEST_F(BridgeTest, EventsReachEveryOpenStream) {
  auto listen = [&](std::string* got) {
    return std::thread([this, got] {
      *got = Do({.URL = url("/bridge/events"),
                 .Headers = {"Cookie: tarnel_bridge_" + port + "=" + bridge->Token()},
                 .OnData =
                     [](const std::string& body) {
                       // Returning false ends the transfer, so each listener stops once it has
                       // seen "agent:upload". That event must therefore be emitted last, or the
                       // stream could close before "state" arrives.
                       return body.find("event: agent:upload") == std::string::npos;
                     },
                 .TimeoutMs = 10000})
                 .Body;
    });
  };
  std::string a, b;
  std::thread ta = listen(&a), tb = listen(&b);
  auto until = std::chrono::steady_clock::now() + 5s;
  // Emit reaches only the streams open at that moment, so both must be counted before the first
  // event goes out.
  while (bridge->Listeners() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(bridge->Listeners(), 2u);
  // The line break in the text must travel as the two characters \n: a raw one would end the
  // "data:" line and split the event.
  bridge->Emit("state", json::Ordered{{"connection", "online"}, {"text", "a\nb"}});
  bridge->Emit("agent:upload", json::Ordered{{"path", "C:\\x.pdf"}});
  ta.join();
  tb.join();
  // Read only after both joins, since the listener threads write these strings.
  for (const auto* got : {&a, &b}) {
    EXPECT_NE(got->find("event: state\ndata: {\"connection\":\"online\",\"text\":\"a\\nb\"}\n\n"),
              std::string::npos)
        << *got;
    EXPECT_NE(got->find("event: agent:upload\ndata: {\"path\":\"C:\\\\x.pdf\"}\n\n"), std::string::npos)
        << *got;
  }
}

TEST_F(BridgeTest, StoppingEndsOpenStreams) {
  std::thread t([this] {
    (void)Do(
        {.URL = url("/bridge/events"), .Headers = {tokenHeader()}, .TimeoutMs = 20000});  // ends either way
  });
  auto until = std::chrono::steady_clock::now() + 30s;
  // Without an open stream the reset would have nothing to end and the test would prove nothing.
  while (bridge->Listeners() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto started = std::chrono::steady_clock::now();
  // The destructor waits for every connection, so the time measured covers both its own wait and
  // the client's return.
  bridge.reset();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not the stream's own 20 s
}

}  // namespace
}  // namespace tarnel::ui

namespace tarnel::ui {
namespace {

TEST(EmbeddedPage, HasAStartPageThatLoadsTheRuntime) {
  const PageFile* index = nullptr;
  for (const auto& f : EmbeddedPage()) {
    // The loop variable is a reference, so the pointer leads to the page's own entry and stays
    // valid after the loop.
    if (f.Path == "index.html") index = &f;
  }
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->Body.find("/bridge/runtime.js"), std::string_view::npos);
}

}  // namespace
}  // namespace tarnel::ui
