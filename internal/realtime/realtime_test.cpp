/*
 * Checks the push channel from address building and data unwrapping up to whole sessions, run
 * against a scripted server, a real soketi, an HTTP proxy and a TLS endpoint. The session tests
 * run the client on a thread of its own; its callbacks append to a Recorder under a mutex, and the
 * test thread polls that record until a condition holds. Delays between connections are recorded
 * as the client asked for them but slept only briefly, so backoff can be checked without sitting
 * through it. Callbacks and timings have to be replaced before the client's thread starts.
 */
#include "internal/realtime/realtime.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/api/endpoints_broadcast.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/pusher/pusher.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::realtime {
namespace {

using namespace std::chrono_literals;

TEST(RealtimeURL, FollowsTheSchemePortAndPathRules) {
  struct Case {
    std::string scheme;
    int64_t port;
    std::string path, want;
  } cases[] = {
      {"https", 443, "/ws/", "wss://h/ws/app/KEY?client=tarnel-local&flash=false&protocol=7&version=1.5.0"},
      {"http", 6001, "", "ws://h:6001/app/KEY?client=tarnel-local&flash=false&protocol=7&version=1.5.0"},
      {"http", 443, "", "ws://h/app/KEY?client=tarnel-local&flash=false&protocol=7&version=1.5.0"},
      {"ws", 0, "//", "ws://h/app/KEY?client=tarnel-local&flash=false&protocol=7&version=1.5.0"},
      {"", 8443, "", "wss://h:8443/app/KEY?client=tarnel-local&flash=false&protocol=7&version=1.5.0"},
  };
  for (const auto& c : cases) {
    Options o{.Key = "KEY",
              .Host = "h",
              .Port = c.port,
              .Scheme = c.scheme,
              .Path = c.path,
              .Channel = "private-x",
              .Client = "tarnel-local",
              .Version = "1.5.0"};
    EXPECT_EQ(o.URL(), c.want) << c.scheme << " " << c.port;
  }
}

TEST(RealtimeUnwrap, ReadsATextHoldingJSONLikeTheObjectItself) {
  json::Value a, b;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(unwrap(R"("{\"socket_id\":\"1.2\",\"activity_timeout\":120}")", a));
  ASSERT_FALSE(unwrap(R"({"socket_id":"1.2","activity_timeout":120})", b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["activity_timeout"], 120);
  json::Value c;
  EXPECT_EQ(unwrap("", c).Text(), "realtime: empty data");
  // The text is unwrapped to the bare word hello, which is not JSON itself, so the second parse
  // fails.
  EXPECT_TRUE(unwrap(R"("hello")", c));
  EXPECT_EQ(encodeFrame("pusher:ping", "", "{}"), R"({"event":"pusher:ping","data":{}})");
  EXPECT_EQ(encodeFrame("e", "ch", ""), R"({"event":"e","channel":"ch"})");
}

// A client under test: what it reported, and the waits it asked for.
struct Recorder {
  // Guards the vectors below: the client's thread appends to them while the test thread reads.
  // Once that thread is joined they can be read without it.
  std::mutex mu;
  std::vector<std::string> states;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<Duration> waits;
  std::vector<std::string> auths;  // socket ids
  MemorySink* sink = nullptr;

  // Polls pred every 10 ms with mu held, so pred may read the vectors directly but must not lock
  // mu itself; the mutex is not recursive.
  template <typename P>
  bool waitFor(P pred, std::chrono::milliseconds timeout = 60s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu);
        if (pred()) return true;
      }
      // Sleeping happens outside the lock, or the client's callbacks could hardly get in to make
      // pred true.
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline catches a change made during the final sleep.
    std::lock_guard lock(mu);
    return pred();
  }
};

// Owns a client, the thread that runs it and the record of what it did. The callbacks capture
// this, so the thread must be joined before the members go; the destructor sees to that through
// stop.
class ClientFixture {
 public:
  Recorder rec;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Client client;
  CancelContext ctx = WithCancel(Background());
  std::thread runner;
  // Waits between connections: recorded, then shortened to this.
  Duration realWait = 20ms;

  explicit ClientFixture(Options o) {
    client.Options = std::move(o);
    client.Log = Logger({sink}, Level::Debug);
    // The signature is made up from the channel name. That satisfies a scripted server, while
    // soketi refuses it, which one test below relies on.
    client.Auth = [this](const Context&, const std::string& socket_id, const std::string& channel) {
      std::lock_guard lock(rec.mu);
      rec.auths.push_back(socket_id);
      return Result<std::string>("app-key:sig-for-" + channel);
    };
    client.OnEvent = [this](const std::string& e, const std::string& d) {
      std::lock_guard lock(rec.mu);
      rec.events.emplace_back(e, d);
    };
    client.OnState = [this](const std::string& s) {
      std::lock_guard lock(rec.mu);
      rec.states.push_back(s);
    };
    client.Wait = [this](const Context& c, Duration d) {
      {
        // Locked only for the append: holding mu through the sleep would block waitFor and the
        // other callbacks.
        std::lock_guard lock(rec.mu);
        rec.waits.push_back(d);
      }
      return Sleep(c, realWait);
    };
  }
  void start() {
    runner = std::thread([this] { client.Run(ctx.ctx); });
  }
  ~ClientFixture() { stop(); }
  // Cancelling comes first, since Run returns only when its context ends and join would otherwise
  // hang. The joinable check lets a test call this early and the destructor call it again.
  void stop() {
    ctx.cancel();
    if (runner.joinable()) runner.join();
  }
  bool logged(std::string_view text) {
    for (const auto& l : sink->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

Options scriptedOptions(const pusher::ScriptedServer& srv) {
  return Options{.Key = "app-key",
                 .Host = "127.0.0.1",
                 .Port = srv.Port(),
                 .Scheme = "ws",
                 .Path = "",
                 .Channel = "private-agent-42",
                 .Client = "tarnel-local",
                 .Version = "1.5.0"};
}

TEST(RealtimeScripted, SubscribesAnswersPingsAndHandsOnApplicationEvents) {
  pusher::ScriptedServer srv({.DataAsObject = true, .SocketID = "77.88"});
  ClientFixture f(scriptedOptions(srv));
  f.start();
  ASSERT_TRUE(f.rec.waitFor([&] { return !f.rec.states.empty(); })) << "never connected";
  // The state arrives only after the subscription has been authorised, so the socket id is already
  // recorded for the next check.
  EXPECT_EQ(f.rec.states, std::vector<std::string>{"connected"});
  EXPECT_EQ(f.rec.auths, std::vector<std::string>{"77.88"});
  auto got = srv.Received(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(
      got[0],
      R"({"event":"pusher:subscribe","data":{"auth":"app-key:sig-for-private-agent-42","channel":"private-agent-42"}})");
  EXPECT_TRUE(f.logged("msg=\"realtime: subscribed\" channel=private-agent-42"));

  srv.Send(R"({"event":"pusher:ping","data":{}})");
  ASSERT_TRUE(srv.WaitFor(
      [&] {
        for (const auto& m : srv.Received(1))
          if (m == R"({"event":"pusher:pong","data":{}})") return true;
        return false;
      },
      5s));

  // Five frames follow but only three become events: the two whose names start with "pusher:" are
  // handled inside the client. The one for another channel is handed on as well, so the client
  // does not filter by channel.
  srv.Send(R"({"event":"pusher:member_added","channel":"private-agent-42","data":"{}"})");
  srv.Send(R"({"event":"pusher:error","data":{"message":"over quota","code":4201}})");
  srv.Send(R"({"event":"local.print.job","channel":"private-agent-42","data":"{\"uuid\":\"x\"}"})");
  srv.Send(R"({"event":"local.data.run","channel":"another-channel","data":"hello"})");
  srv.Send(R"({"event":"local.config.changed"})");
  ASSERT_TRUE(f.rec.waitFor([&] { return f.rec.events.size() >= 3; }));
  {
    std::lock_guard lock(f.rec.mu);
    // Data arrives as raw JSON. A text holding JSON is unwrapped to the object, a text that is not
    // JSON keeps its quotes, and a frame without data gives an empty string.
    EXPECT_EQ(f.rec.events[0],
              std::make_pair(std::string("local.print.job"), std::string(R"({"uuid":"x"})")));
    EXPECT_EQ(f.rec.events[1], std::make_pair(std::string("local.data.run"), std::string(R"("hello")")));
    EXPECT_EQ(f.rec.events[2], std::make_pair(std::string("local.config.changed"), std::string()));
  }
  EXPECT_TRUE(f.logged("realtime: pusher error"));
  EXPECT_TRUE(f.logged("code=4201"));
  EXPECT_EQ(srv.Connections(), 1);  // 4201 did not end the session

  // An error code of 4000-4099 ends it: reconnection after the first delay.
  srv.Send(R"({"event":"pusher:error","data":{"message":"App key wrong","code":4001}})");
  ASSERT_TRUE(srv.WaitFor([&] { return srv.Connections() >= 2; }, 60s));
  ASSERT_TRUE(srv.WaitFor([&] { return srv.CloseCode(1) != 0; }, 60s));
  EXPECT_EQ(srv.CloseCode(1), 1000);
  EXPECT_EQ(srv.CloseReason(1), "bye");
  // A second connection is not yet a second "connected": the new subscription has to complete
  // first, hence another wait.
  ASSERT_TRUE(f.rec.waitFor([&] { return f.rec.states.size() >= 3; }));
  // Declared after f, the lock is released before f's destructor joins the client's thread. The
  // other way round, a callback waiting for mu would deadlock the join.
  std::lock_guard lock(f.rec.mu);
  EXPECT_EQ(f.rec.states, (std::vector<std::string>{"connected", "disconnected", "connected"}));
  // Exactly one wait of 1 s was requested, although the fixture slept only 20 ms.
  EXPECT_EQ(f.rec.waits, std::vector<Duration>{1s});
  EXPECT_TRUE(f.logged("realtime: reconnecting"));
  EXPECT_TRUE(f.logged("App key wrong (4001)"));
}

TEST(RealtimeScripted, SilencePastTheReadDeadlineEndsTheSession) {
  // activity_timeout 1 s: pings every 0.5 s, and each read may take 1 s
  // plus the grace.
  pusher::ScriptedServer srv({.ActivityTimeout = 1});
  ClientFixture f(scriptedOptions(srv));
  // Cut from 15 s so that the deadline falls at 1 s + 0.3 s = 1.3 s, the lower bound checked
  // below.
  f.client.Timing.ReadGrace = 300ms;
  auto started = std::chrono::steady_clock::now();
  f.start();
  ASSERT_TRUE(srv.WaitFor([&] { return srv.Connections() >= 2; }, 60s));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1300ms);
  // The ping task ran meanwhile.
  int pings = 0;
  // Each comparison adds 0 or 1. The first ping is due at 0.5 s, well before the read deadline, so
  // at least one must have been sent.
  for (const auto& m : srv.Received(1)) pings += m == R"({"event":"pusher:ping","data":{}})";
  EXPECT_GE(pings, 1);
  ASSERT_TRUE(f.logged("realtime: read: timed out"));
}

TEST(RealtimeScripted, FirstFrameAndMessageLimitFailuresReconnectWithGrowingDelays) {
  pusher::ScriptedServer srv({.SendEstablished = false});
  ClientFixture f(scriptedOptions(srv));
  f.client.Timing.FirstFrame = 200ms;
  f.start();
  // Nothing sent first: each connection ends after the first-frame deadline.
  ASSERT_TRUE(f.rec.waitFor([&] { return f.rec.waits.size() >= 2; }));
  // Joining the client's thread here is what lets the following lines read the record without the
  // lock.
  f.stop();
  EXPECT_EQ(f.rec.waits[0], 1s);
  EXPECT_EQ(f.rec.waits[1], 2s);
  // A connection that never got as far as "connected" still reports "disconnected" when it ends.
  EXPECT_TRUE(f.rec.states.size() >= 2 && f.rec.states[0] == "disconnected");

  pusher::ScriptedServer other;
  ClientFixture g(scriptedOptions(other));
  g.start();
  ASSERT_TRUE(g.rec.waitFor([&] { return !g.rec.states.empty(); }));
  // The data alone fills the limit of 1,048,576 bytes, and the 25 bytes of JSON around it push the
  // message over. The read then fails and the client reconnects.
  other.Send(R"({"event":"big","data":")" + std::string(kMaxMessage, 'x') + R"("})");
  ASSERT_TRUE(other.WaitFor([&] { return other.Connections() >= 2; }, 60s));
  std::lock_guard lock(g.rec.mu);
  // The oversized message must be dropped whole, not handed on cut short.
  EXPECT_TRUE(g.rec.events.empty());
}

TEST(RealtimeScripted, CancellingReturnsWithoutReportingAState) {
  pusher::ScriptedServer srv;
  ClientFixture f(scriptedOptions(srv));
  f.start();
  ASSERT_TRUE(f.rec.waitFor([&] { return !f.rec.states.empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  f.stop();
  // Left to itself the connection would end only past the activity period
  // and its 15 s of grace.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // Cancelling is the owner's own doing, so no "disconnected" follows.
  EXPECT_EQ(f.rec.states, std::vector<std::string>{"connected"});

  // During a wait: Run returns at once.
  Options closed = scriptedOptions(srv);
  // Nothing listens on this port, so the dial fails and the client goes on to its wait, the place
  // where it is to be cancelled.
  closed.Port = stub::Server::ClosedPort();
  ClientFixture g(closed);
  // A wait that only the context's end cuts short: a stop that waited it
  // out would take ten minutes.
  g.client.Wait = [](const Context& c, Duration) { return Sleep(c, std::chrono::minutes(10)); };
  g.start();
  ASSERT_TRUE(g.rec.waitFor([&] { return !g.rec.states.empty(); }));
  t0 = std::chrono::steady_clock::now();
  g.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

// ---- against soketi -------------------------------------------------------------

class RealtimeSoketi : public ::testing::Test {
 protected:
  std::unique_ptr<pusher::Soketi> soketi;
  stub::Tarnel tarnel;
  // Has to stay below tarnel: members are initialised in declaration order, and this initialiser
  // reads the stub's address and credentials.
  api::Client tarnelClient = api::New(tarnel.URL(), {api::WithSession(tarnel.TenantUUID(), tarnel.Token())});

  void SetUp() override {
    auto s = pusher::Soketi::Start();
    if (!s) PEER_UNAVAILABLE(s.error().Text());
    soketi = std::move(*s);
    // The stub signs with the key and secret of the running soketi; with any other secret its
    // signatures would be refused.
    stub::SetBroadcastApp(tarnel, soketi->App().Key, soketi->App().Secret);
  }
  // The key is a parameter so that a test can present one that soketi does not know.
  Options options(std::string key) {
    return Options{.Key = std::move(key),
                   .Host = "127.0.0.1",
                   .Port = soketi->Port(),
                   .Scheme = "http",
                   .Path = "",
                   .Channel = "private-agent-42",
                   .Client = "tarnel-local",
                   .Version = "1.5.0"};
  }
  // Swaps the fixture's made-up signature for a real request to the stub. Call it before start,
  // because the client's thread reads Auth without a lock.
  void authThroughTarnel(ClientFixture& f) {
    f.client.Auth = [this](const Context& ctx, const std::string& socket_id, const std::string& channel) {
      return api::BroadcastAuth(ctx, tarnelClient, "/broadcasting/auth", socket_id, channel);
    };
  }
};

TEST_F(RealtimeSoketi, SubscribesWithTheTarnelsSignatureAndReceivesTriggeredEvents) {
  ClientFixture f(options(soketi->App().Key));
  authThroughTarnel(f);
  f.start();
  ASSERT_TRUE(f.rec.waitFor([&] { return !f.rec.states.empty(); })) << "soketi refused the subscription";
  EXPECT_EQ(f.rec.states, std::vector<std::string>{"connected"});
  // One connection needs one authorisation; a higher count would mean repeated requests or a
  // hidden reconnect.
  EXPECT_EQ(tarnel.Http().Count("POST", "/broadcasting/auth"), 1u);

  ASSERT_FALSE(soketi->Trigger("private-agent-42", "local.print.job", R"({"uuid":"x"})"));
  ASSERT_TRUE(f.rec.waitFor([&] { return !f.rec.events.empty(); }));
  std::lock_guard lock(f.rec.mu);
  EXPECT_EQ(f.rec.events[0], std::make_pair(std::string("local.print.job"), std::string(R"({"uuid":"x"})")));
}

TEST_F(RealtimeSoketi, AWrongAppKeyEndsIn4001AndReconnectsAfterOneTwoAndFourSeconds) {
  ClientFixture f(options("wrong-key"));
  authThroughTarnel(f);
  f.start();
  ASSERT_TRUE(f.rec.waitFor([&] { return f.rec.waits.size() >= 3; }));
  f.stop();
  // Only the first three are compared, since a fourth wait may be recorded between the condition
  // holding and the stop.
  EXPECT_EQ(std::vector<Duration>(f.rec.waits.begin(), f.rec.waits.begin() + 3),
            (std::vector<Duration>{1s, 2s, 4s}));
  EXPECT_TRUE(f.logged("App key wrong-key does not exist. (4001)")) << f.sink->Text();
  // The key is refused before a subscription is attempted, so no authorisation is ever requested.
  EXPECT_EQ(tarnel.Http().Count("POST", "/broadcasting/auth"), 0u);
}

TEST_F(RealtimeSoketi, ARefusedAuthorisationKeepsTheConnectionOpenWithoutReportingIt) {
  // A wrong signature: soketi answers subscription_error and keeps the socket.
  ClientFixture f(options(soketi->App().Key));
  // Started without authThroughTarnel, so the fixture's made-up signature goes to soketi.
  f.start();
  ASSERT_TRUE(f.rec.waitFor([&] { return !f.rec.auths.empty(); }));
  // The test looks for things that must not happen, so there is no condition to poll; the pause
  // gives soketi time to answer.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(f.rec.mu);
  EXPECT_TRUE(f.rec.states.empty());
  // A recorded wait would mean the connection had ended and the client was about to dial again.
  EXPECT_TRUE(f.rec.waits.empty());
}

// ---- through a proxy ----------------------------------------------------------

TEST(RealtimeProxy, TunnelsThroughAnHTTPProxyWithCONNECT) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) PEER_UNAVAILABLE("tinyproxy is not installed");
  const testing::TempDir tmp("tarnel-tinyproxy");
  const std::string dir = tmp.Utf8();
  uint16_t port = stub::Server::ClosedPort();
  {
    // The enclosing block closes the stream, which flushes the configuration to disk before
    // tinyproxy is started to read it.
    std::ofstream conf(dir + "/tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogLevel Connect\nLogFile \""
         << dir << "/proxy.log\"\nMaxClients 10\n";
  }
  auto child = testpeers::Spawn({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, {}, dir + "/out.log");
  ASSERT_TRUE(child) << child.error().Text();
  // Stops the proxy on every way out, including the early return of a failed ASSERT. Being
  // declared after tmp, it runs before the directory is removed.
  struct Stop {
    testpeers::Child c;
    ~Stop() { c.Stop(); }
  } stop{*child};
  pusher::ScriptedServer srv;
  Options o = scriptedOptions(srv);
  // Naming the proxy here is necessary: the default taken from the environment never proxies a
  // loopback address, and the scripted server is on 127.0.0.1.
  DialOptions dial{.Proxy = [port](std::string_view) {
    return Result<std::string>("http://127.0.0.1:" + std::to_string(port));
  }};
  Result<std::unique_ptr<Conn>> conn = Fail(NewError("not dialled"));
  // The proxy needs a moment before it listens, so the dial is retried up to 100 times with 50 ms
  // between tries, about 5 s of pauses.
  for (int i = 0; i < 100; ++i) {
    conn = DialWebSocket(Background(), o.URL(), dial);
    if (conn) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(conn) << conn.error().Text();
  Result<std::string> first = (*conn)->Read(Background(), 5s);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_NE(first->find("pusher:connection_established"), std::string::npos);
  (*conn)->Close(1000, "bye");
  std::ifstream log(dir + "/proxy.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  // A direct connection would pass the checks above too; the proxy's own log proves that the
  // tunnel was used.
  EXPECT_NE(text.find("CONNECT 127.0.0.1:" + std::to_string(srv.Port())), std::string::npos) << text;

  // A proxy that refuses the tunnel is the dial's error.
  stub::Server refusing;
  refusing.Handle("*", "/*", [](const stub::Request&) { return stub::Response::Text(403, "no"); });
  DialOptions bad{.Proxy = [&](std::string_view) { return Result<std::string>(refusing.URL()); }};
  Result<std::unique_ptr<Conn>> refused = DialWebSocket(Background(), o.URL(), bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("proxy CONNECT"), std::string::npos) << refused.error().Text();
}

TEST(RealtimeTLS, VerifiesTheCertificateAndTheHostName) {
  const testing::TempDir tmp("tarnel-wss");
  const std::string dir = tmp.Utf8();
  // The certificate is self-signed, so the same file serves as the server's certificate and as the
  // trusted root. Its only name is localhost, which the address check below depends on.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + dir +
                    "/cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto s = pusher::Soketi::Start({.CertPath = dir + "/cert.pem", .KeyPath = dir + "/key.pem"});
  if (!s) PEER_UNAVAILABLE(s.error().Text());
  std::string port = std::to_string((*s)->Port());
  std::string path = ":" + port + "/app/app-key?client=tarnel-local&flash=false&protocol=7&version=1.5.0";
  DialOptions trusted{.CAFile = dir + "/cert.pem"};

  auto conn = DialWebSocket(Background(), "wss://localhost" + path, trusted);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto first = (*conn)->Read(Background(), 5s);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_NE(first->find("pusher:connection_established"), std::string::npos);
  (*conn)->Close(1000, "bye");

  // The certificate names localhost, not the address; and the system's store
  // does not know it.
  EXPECT_FALSE(DialWebSocket(Background(), "wss://127.0.0.1" + path, trusted));
  EXPECT_FALSE(DialWebSocket(Background(), "wss://localhost" + path));
  s->reset();
}

}  // namespace
}  // namespace tarnel::realtime
