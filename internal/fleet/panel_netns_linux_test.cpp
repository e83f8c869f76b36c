// The panel relay against a real printer panel: an HTTP server (and socat's
// TLS in front of it) on 192.168.77.10 in a network namespace of its own,
// joined by a veth pair to a second namespace in which the relay runs and
// whose own address is 192.168.77.1.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/fleet/panel.hpp"
#include "internal/fleet/snmp_testing.hpp"
#include "tests/support/tarnel/server.hpp"
#include "tests/support/tempdir.hpp"

// Runs the panel relay against a live HTTP server across a real network link, with each side in
// its own Linux network namespace. The suite builds the namespaces, the link and the server once,
// and the tests share them. A test fills a Round with sessions and queued exchanges, wires it to a
// relay through callbacks, and runs one relay round at a time on a thread inside the agent's
// namespace. It then checks the collected answers and, in places, what the server recorded.
// Because the server is shared, its request log and the concurrency peak are reset before each
// test.
extern char** environ;

namespace tarnel::fleet {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPanel = "192.168.77.10";
constexpr const char* kOwn = "192.168.77.1";

// Gives back the raw status of std::system; callers rely only on 0 meaning that the whole command
// succeeded.
int shell(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// setns moves only the calling thread, so fn gets a thread of its own and the test's main thread
// stays where it was. Threads that fn starts inherit the namespace, which is how the relay's
// exchange threads end up there too. A failed switch aborts, since fn would otherwise run on the
// wrong network. The call returns once fn has finished, so fn may capture locals by reference.
template <typename F>
void inNet(const std::string& ns, F fn) {
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    fn();
  });
  t.join();
}

// The fixture's state is static because the setup is made once for the suite. An empty why_ means
// the setup succeeded; otherwise it holds the reason, and SetUp stops the test before server_,
// which may be null, is touched.
class PanelNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      why_ = "network namespaces need root here";
      return;
    }
    // The process id in the names keeps two runs on one machine from colliding.
    std::string id = std::to_string(::getpid());
    agent_ns_ = "tarnel-panel-a-" + id;
    printer_ns_ = "tarnel-panel-b-" + id;
    // Removes namespaces left by an earlier process that had the same id; there are normally none,
    // so errors are hidden and the status is ignored.
    shell("ip netns del " + agent_ns_ + " 2>/dev/null; ip netns del " + printer_ns_ + " 2>/dev/null");
    // With set -e the first failing step ends the shell with a nonzero status, so a half-built
    // network is reported below. Both ends of the veth pair are created directly inside their
    // namespaces, so the host's own network never holds v0 or v1.
    std::string cmd = "set -e; ip netns add " + agent_ns_ + "; ip netns add " + printer_ns_ +
                      "; ip link add v0 netns " + agent_ns_ + " type veth peer name v1 netns " + printer_ns_ +
                      "; ip -n " + agent_ns_ + " addr add " + kOwn + "/24 dev v0; ip -n " + printer_ns_ +
                      " addr add " + kPanel + "/24 dev v1; for n in " + agent_ns_ + " " + printer_ns_ +
                      "; do ip -n $n link set lo up; done; ip -n " + agent_ns_ + " link set v0 up; ip -n " +
                      printer_ns_ + " link set v1 up";
    if (shell(cmd) != 0) {
      why_ = "could not make the two namespaces and their veth pair";
      return;
    }
    // A socket belongs to the namespace of the thread that creates it, so the server is
    // constructed inside the printer's; its address does not exist elsewhere in this setup.
    inNet(printer_ns_, [] {
      stub::Server::Options o;
      o.Host = kPanel;
      o.Port = 80;
      server_ = new stub::Server(o);
    });
    routes(*server_);
  }

  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    // The names are still empty when the suite stopped for lack of root, and then there is nothing
    // to delete.
    if (!agent_ns_.empty())
      shell("ip netns del " + agent_ns_ + " 2>/dev/null; ip netns del " + printer_ns_ + " 2>/dev/null");
  }

  void SetUp() override {
    // Lack of root is always a plain skip; any other setup failure goes through the macro with its
    // reason.
    if (why_ == "network namespaces need root here") GTEST_SKIP() << why_;
    TARNEL_NEED_PEER(why_.empty(), why_);
    server_->ClearRequests();
    most_ = 0;
  }

  static void routes(stub::Server& s) {
    s.Handle("GET", "/login", [](const stub::Request& r) {
      return stub::Response::Text(200, "in").With("Set-Cookie", "sid=" + r.Query("who") + "; Path=/");
    });
    // Sends back what arrived as JSON, so a test can see which headers survived the relay.
    // X-Private is added to show that a response header outside the relayed list is held back.
    s.Handle("*", "/echo", [](const stub::Request& r) {
      nlohmann::json j = {{"cookie", r.Header("Cookie")},
                          {"authorization", r.Header("Authorization")},
                          {"host", r.Header("Host")},
                          {"x_custom", r.Header("X-Custom")},
                          {"upgrade", r.Header("Upgrade")},
                          {"proxy", r.Header("Proxy-Authorization")},
                          {"method", r.Method},
                          {"body", r.Body},
                          {"chunked", r.Chunked},
                          {"length", r.Header("Content-Length")}};
      return stub::Response::Json(200, j).With("Cache-Control", "no-store").With("X-Private", "1");
    });
    // "hola panel" compressed: sent when asked for, or always.
    s.Handle("GET", "/gz", [](const stub::Request& r) {
      // The explicit length keeps the zero bytes; without it the string would end at the first
      // one, after three bytes.
      static const std::string kGzip(
          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\xc8\xcf\x49\x54\x28\x48\xcc\x4b\xcd\x01\x00"
          "\x06\xb1\xc6\x6b\x0a\x00\x00\x00",
          30);
      bool asked = r.Header("Accept-Encoding").find("gzip") != std::string::npos;
      if (!asked && r.Query("always") != "1") return stub::Response::Text(200, "hola panel", "text/html");
      return stub::Response::Text(200, kGzip, "text/html").With("Content-Encoding", "gzip");
    });
    s.Handle("GET", "/moved", [](const stub::Request&) {
      return stub::Response::Text(302, "").With("Location", "/elsewhere");
    });
    s.Handle("GET", "/big", [](const stub::Request& r) {
      // kPanelMaxBody is 5 << 20 = 5242880, so the plain path sends exactly the limit and more=1
      // sends 5242881, the smallest body that is too large.
      size_t n = size_t(kPanelMaxBody) + (r.Query("more") == "1" ? 1 : 0);
      return stub::Response::Text(200, std::string(n, 'x'), "application/octet-stream");
    });
    s.Handle("GET", "/slow", [](const stub::Request&) {
      int now = ++active_;
      // Raises most_ to now unless it is already as high. A failed exchange reloads m, so with now
      // at 5 and most_ at 3, another thread storing 6 in between ends the loop without lowering
      // it.
      for (int m = most_; now > m && !most_.compare_exchange_weak(m, now);) {
      }
      // Holds each request open long enough for those of the same round to overlap.
      std::this_thread::sleep_for(250ms);
      --active_;
      return stub::Response::Text(200, "slow");
    });
  }

  // A relay as a round in the agent's namespace makes it.
  struct Round {
    // What the relay sees and produces in a test. Only answers needs mu during a round, because
    // exchange threads write it side by side; the test changes sessions and queue between rounds.
    std::map<std::string, api::PanelSession> sessions;
    std::vector<api::PanelExchange> queue;
    std::map<int64_t, PanelAnswer> answers;
    std::mutex mu;
  };
  // Tick joins its exchange threads before it returns, so the test may read the answers afterwards
  // without the lock.
  static void runRound(PanelRelay& relay) {
    inNet(agent_ns_, [&] { relay.Tick(Background()); });
  }
  // The callbacks hold r by reference, so the Round must outlive the relay. Do and Own stay unset,
  // which makes the relay use the real panelDo and ownAddress; the latter runs on a thread in the
  // agent's namespace.
  static PanelRelay::Options options(Round& r) {
    PanelRelay::Options o;
    o.Sessions = [&r] { return r.sessions; };
    o.Pending = [&r](const Context&) {
      // Empties the queue as it hands it over, so a later round does not repeat the exchanges.
      return Result<std::vector<api::PanelExchange>>(std::exchange(r.queue, {}));
    };
    o.Answer = [&r](const Context&, int64_t id, const PanelAnswer& a) {
      std::lock_guard l(r.mu);
      r.answers[id] = a;
      return Error{};
    };
    return o;
  }
  static api::PanelExchange ex(int64_t id, std::string sess, std::string path, std::string method = "GET") {
    api::PanelExchange e;
    e.ID = id;
    e.Session = std::move(sess);
    e.Method = std::move(method);
    e.Path = std::move(path);
    return e;
  }
  static api::PanelSession at(std::string id, std::string host = kPanel, std::string scheme = "http",
                              int64_t port = 80) {
    return {std::move(id), std::move(host), std::move(scheme), port};
  }

  static inline std::string why_;
  static inline std::string agent_ns_, printer_ns_;
  static inline stub::Server* server_ = nullptr;
  static inline std::atomic<int> active_{0}, most_{0};
};

TEST_F(PanelNet, CookiesAreKeptPerSessionAndGoWithIt) {
  Round r;
  r.sessions = {{"one", at("one")}, {"two", at("two")}};
  // One relay serves all the rounds here, since the cookie jars live inside it.
  PanelRelay relay(options(r));
  auto echo = ex(2, "one", "/echo");
  // The mixed case of the names checks that forbidden headers are recognised whatever their
  // spelling.
  echo.Headers = {{"Cookie", "forged=1"}, {"authorization", "Basic eDp5"}, {"HOST", "evil.example"}};
  // The login has a round to itself: exchanges of one round run side by side, so an echo queued
  // with it could go out before the cookie was stored.
  r.queue = {ex(1, "one", "/login?who=alice")};
  runRound(relay);
  r.queue = {echo, ex(3, "two", "/echo")};
  runRound(relay);
  auto body = [&](int64_t id) { return nlohmann::json::parse(r.answers.at(id).Body); };
  EXPECT_EQ(body(2)["cookie"], "sid=alice") << "the printer's cookie comes back, the exchange's own never";
  EXPECT_EQ(body(2)["authorization"], "");
  // The relay's URL spells out port 80, but Host carries no port because 80 is the default for
  // http.
  EXPECT_EQ(body(2)["host"], kPanel);
  EXPECT_EQ(body(3)["cookie"], "") << "another panel session has a jar of its own";
  EXPECT_EQ(*r.answers.at(2).Headers,
            (std::map<std::string, std::string>{{"Content-Type", "application/json"},
                                                {"Cache-Control", "no-store"}}));

  r.sessions.erase("one");
  // This round is what drops the jar: Tick discards jars of unlisted sessions when it starts. If
  // "one" were listed again before a round had run, its cookie would still be there.
  r.queue = {ex(4, "two", "/echo")};
  runRound(relay);
  r.sessions["one"] = at("one");
  r.queue = {ex(5, "one", "/echo")};
  runRound(relay);
  EXPECT_EQ(body(5)["cookie"], "") << "a session no longer listed lost its jar";
}

TEST_F(PanelNet, RelaysRedirectsAndBodiesUpToFiveMebibytes) {
  Round r;
  r.sessions = {{"s", at("s")}};
  PanelRelay relay(options(r));
  r.queue = {ex(1, "s", "/moved"), ex(2, "s", "/big"), ex(3, "s", "/big?more=1"),
             ex(4, "s", "/nothing-here")};
  runRound(relay);
  EXPECT_EQ(r.answers.at(1).Status, 302);
  EXPECT_EQ(r.answers.at(1).Headers->at("Location"), "/elsewhere");
  EXPECT_EQ(server_->Count("GET", "/elsewhere"), 0u) << "the redirect is not followed";
  EXPECT_EQ(r.answers.at(2).Status, 200);
  EXPECT_EQ(r.answers.at(2).Body.size(), size_t(kPanelMaxBody));
  EXPECT_EQ(r.answers.at(3).Status, 502);
  // The text comes from kPanelMaxBody >> 20, which is 5.
  EXPECT_EQ(r.answers.at(3).Body, "The printer sent more than 5 MB.");
  EXPECT_EQ(r.answers.at(4).Status, 404) << "the printer's own status";
}

TEST_F(PanelNet, BodiesComeBackAsTheyAreNotCompressed) {
  Round r;
  r.sessions = {{"s", at("s")}};
  PanelRelay relay(options(r));
  auto asked = ex(1, "s", "/gz");
  // The relay drops this header and asks for identity, so the first exchange gets the plain text.
  // The second gets a compressed body regardless, which the client has to decode.
  asked.Headers = {{"Accept-Encoding", "gzip, deflate"}};
  r.queue = {asked, ex(2, "s", "/gz?always=1")};
  runRound(relay);
  for (int64_t id : {1, 2}) {
    SCOPED_TRACE(id);
    const PanelAnswer& a = r.answers.at(id);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "hola panel") << "the Tarnel gets no Content-Encoding to undo it with";
    EXPECT_EQ(a.Headers->at("Content-Type"), "text/html");
  }
  auto seen = server_->RequestsTo("GET", "/gz");
  ASSERT_EQ(seen.size(), 2u);
  // The two requests may arrive in either order, but both are sent with identity, so checking the
  // first is enough whichever it is.
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "identity");
}

TEST_F(PanelNet, FramingAndHopHeadersNeverReachThePrinter) {
  Round r;
  r.sessions = {{"s", at("s")}};
  PanelRelay relay(options(r));
  // The method is given in lower case to show that it is upper-cased before it is checked and
  // sent.
  auto post = ex(1, "s", "/echo", "put");
  post.Body = "YWJj";  // "abc"
  post.Headers = {
      {"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive, Upgrade"},
      {"Upgrade", "h2c"},        {"Proxy-Authorization", "x"},     {"x-custom", "kept"}};
  r.queue = {post};
  runRound(relay);
  ASSERT_EQ(r.answers.at(1).Status, 200) << r.answers.at(1).Body;
  auto got = nlohmann::json::parse(r.answers.at(1).Body);
  EXPECT_EQ(got["method"], "PUT");
  EXPECT_EQ(got["body"], "abc");
  // The length is that of the decoded body, three bytes for "abc", and not the 999 the exchange
  // claimed.
  EXPECT_EQ(got["length"], "3");
  EXPECT_EQ(got["chunked"], false);
  EXPECT_EQ(got["upgrade"], "");
  EXPECT_EQ(got["proxy"], "");
  EXPECT_EQ(got["x_custom"], "kept");
}

TEST_F(PanelNet, RefusalsAnswerWithoutReachingThePrinter) {
  Round r;
  struct Case {
    api::PanelSession s;
    api::PanelExchange e;
    int status;
    std::string body;
  };
  auto with_header = [](api::PanelExchange e, std::string n, std::string v) {
    e.Headers[n] = v;
    return e;
  };
  std::vector<Case> cases = {
      {at("a", kOwn), ex(1, "a", "/echo"), 403, "panel: an address of this computer"},
      {at("b", "::ffff:" + std::string(kOwn)), ex(2, "b", "/echo"), 403,
       "panel: an address of this computer"},
      {at("c", "127.0.0.1"), ex(3, "c", "/echo"), 403, "panel: not a private address"},
      {at("d", "93.184.216.34"), ex(4, "d", "/echo"), 403, "panel: not a private address"},
      {at("e", kPanel, "https", 8443), ex(5, "e", "/echo"), 403, "panel: not a web port"},
      {at("f"), ex(6, "f", "/echo", "PATCH"), 403, "panel: method not allowed"},
      {at("g"), ex(7, "g", "//echo"), 403, "panel: bad path"},
      {at("h"), ex(8, "h", "/echo\nX: y"), 403, "panel: bad path"},
      {at("i"), with_header(ex(9, "i", "/echo"), "Bad Name", "1"), 400, ""},
      {at("j"), with_header(ex(10, "j", "/echo"), "X-A", "1\r\nX-B: 2"), 400, ""},
  };
  for (auto& c : cases) {
    r.sessions[c.s.Session] = c.s;
    r.queue.push_back(c.e);
  }
  PanelRelay relay(options(r));
  runRound(relay);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.ID);
    EXPECT_EQ(r.answers.at(c.e.ID).Status, c.status);
    EXPECT_EQ(r.answers.at(c.e.ID).Body, c.body);
  }
  // SetUp cleared the log, so zero means that no case got as far as the printer.
  EXPECT_EQ(server_->Requests().size(), 0u);
}

TEST_F(PanelNet, TwentyExchangesRunAtMostEightAtOnce) {
  Round r;
  r.sessions = {{"s", at("s")}};
  for (int i = 1; i <= 20; ++i) r.queue.push_back(ex(i, "s", "/slow"));
  PanelRelay relay(options(r));
  runRound(relay);
  ASSERT_EQ(r.answers.size(), 20u);
  for (const auto& [id, a] : r.answers) EXPECT_EQ(a.Status, 200) << id;
  // Eight is the relay's default limit. The lower bound shows that exchanges do overlap, with
  // slack for a slow machine that never reaches eight.
  EXPECT_LE(most_.load(), 8);
  EXPECT_GE(most_.load(), 4);
}

TEST_F(PanelNet, HttpsWithASelfSignedCertificateAndARefusedPort) {
  Round r;
  r.sessions = {{"s", at("s", kPanel, "https", 443)}};
  PanelRelay relay(options(r));
  // This round runs before anything listens on 443, to see a refused connection become a 502
  // answer rather than an error of the round.
  r.queue = {ex(1, "s", "/echo")};
  runRound(relay);
  EXPECT_EQ(r.answers.at(1).Status, 502) << "nothing listens on 443 yet";
  EXPECT_TRUE(r.answers.at(1).Body.starts_with("The printer did not answer: ")) << r.answers.at(1).Body;

  const ::tarnel::testing::TempDir tmp("tarnel-panel");
  const std::string dir = tmp.Utf8(), pem = dir + "/printer.pem";
  // The key and the certificate are joined in one file because socat's cert option reads both from
  // it.
  ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/k -out " + dir +
                  "/c -days 1 -subj /CN=printer 2>/dev/null && cat " + dir + "/k " + dir + "/c > " + pem),
            0);
  if (shell("command -v socat >/dev/null") != 0) {
    TARNEL_NEED_PEER(false, "socat is not installed (apt-get install socat)");
  }
  // With fork, socat keeps listening after the first connection; verify=0 means it asks the client
  // for no certificate. It ends the TLS and passes the plain request to the server on port 80.
  std::string listen =
      "OPENSSL-LISTEN:443,bind=" + std::string(kPanel) + ",reuseaddr,fork,verify=0,cert=" + pem;
  std::string to = "TCP:" + std::string(kPanel) + ":80";
  std::vector<std::string> args = {"ip", "netns", "exec", printer_ns_, "socat", listen, to};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn; the list ends with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // ip netns exec replaces itself with socat, so pid is socat's own and the signal below reaches
  // it.
  ASSERT_EQ(::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ), 0);
  // Until socat listens, the relay is refused.
  for (int i = 0; i < 50; ++i) {
    // Every try reuses id 2 and overwrites the previous answer. After 50 tries with 100 ms pauses,
    // about five seconds at least, the loop gives up and the check below shows the last answer's
    // body.
    r.queue = {ex(2, "s", "/echo")};
    runRound(relay);
    if (r.answers.at(2).Status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.answers.at(2).Status, 200) << r.answers.at(2).Body;
  EXPECT_EQ(nlohmann::json::parse(r.answers.at(2).Body)["method"], "GET");
}

}  // namespace
}  // namespace tarnel::fleet
