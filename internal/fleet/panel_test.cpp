// The panel relay's checks and rounds, with the printer's side replaced by a
// recording request function (the real printer is in panel_netns_linux_test).
#include "internal/fleet/panel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/eventually.hpp"

namespace tarnel::fleet {
namespace {

using namespace std::chrono_literals;

// Checks how panel requests are validated, sent and answered. A table test drives panelTarget
// alone; the relay tests build a Rig, whose Options feed sessions and exchanges to a PanelRelay
// and record what it sends and answers. Tests call Tick for a single round, Fetch for a single
// exchange, or Run on a thread for the timed loop. The Rig's callbacks share its fields under one
// mutex, and a test must fill those fields before the relay starts to use them or hold the mutex
// while it does.
api::PanelSession session(std::string id, std::string host = "192.168.1.20", std::string scheme = "http",
                          int64_t port = 80) {
  return {std::move(id), std::move(host), std::move(scheme), port};
}
api::PanelExchange exchange(int64_t id, std::string sess, std::string method = "GET",
                            std::string path = "/") {
  api::PanelExchange ex;
  ex.ID = id;
  ex.Session = std::move(sess);
  ex.Method = std::move(method);
  ex.Path = std::move(path);
  return ex;
}

TEST(PanelTarget, RefusesWithTheFirstRuleThatApplies) {
  struct Case {
    std::string host, scheme;
    int64_t port;
    std::string method, path, want;  // want: the URL, or the refusal
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "http", 80, "GET", "/index.html?a=1", "http://192.168.1.20:80/index.html?a=1"},
      {"10.1.2.3", "https", 443, "get", "/", "https://10.1.2.3:443/"},
      {"172.16.0.1", "http", 80, "DELETE", "/x", "http://172.16.0.1:80/x"},
      {"172.31.255.254", "http", 80, "head", "/x", "http://172.31.255.254:80/x"},
      {"::ffff:192.168.0.9", "http", 80, "POST", "/", "http://[::ffff:192.168.0.9]:80/"},
      {"FC00:0:0::1", "http", 80, "PUT", "/", "http://[fc00::1]:80/"},
      {"fd12::5", "https", 443, "GET", "/", "https://[fd12::5]:443/"},
      {"172.32.0.1", "http", 80, "GET", "/", "panel: not a private address"},
      {"8.8.8.8", "http", 80, "GET", "/", "panel: not a private address"},
      {"127.0.0.1", "http", 80, "GET", "/", "panel: not a private address"},
      {"::ffff:8.8.8.8", "http", 80, "GET", "/", "panel: not a private address"},
      {"fe80::1", "http", 80, "GET", "/", "panel: not a private address"},
      {"fd12::5%1", "http", 80, "GET", "/", "panel: not a private address"},
      {"printer.local", "http", 80, "GET", "/", "panel: not a private address"},
      {"192.168.1", "http", 80, "GET", "/", "panel: not a private address"},
      {"", "http", 80, "GET", "/", "panel: not a private address"},
      {"8.8.8.8", "ftp", 21, "PATCH", "", "panel: not a private address"},
      {"192.168.1.20", "https", 8443, "GET", "/", "panel: not a web port"},
      {"192.168.1.20", "http", 443, "GET", "/", "panel: not a web port"},
      {"192.168.1.20", "HTTP", 80, "GET", "/", "panel: not a web port"},
      {"192.168.1.20", "http", 80, "PATCH", "", "panel: method not allowed"},
      {"192.168.1.20", "http", 80, "OPTIONS", "/", "panel: method not allowed"},
      {"192.168.1.20", "http", 80, "GET", "", "panel: bad path"},
      {"192.168.1.20", "http", 80, "GET", "index.html", "panel: bad path"},
      {"192.168.1.20", "http", 80, "GET", "//evil.example/x", "panel: bad path"},
      {"192.168.1.20", "http", 80, "GET", "/a\nHost: x", "panel: bad path"},
      {"192.168.1.20", "http", 80, "GET", "/a\r", "panel: bad path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.scheme + " " + c.method + " " + c.path);
    auto got = panelTarget(session("s", c.host, c.scheme, c.port), exchange(1, "s", c.method, c.path));
    // On success the URL is compared, otherwise the refusal text, so a wrongly accepted target
    // also fails here and shows the URL it produced.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want);
  }
}

// A relay whose printer, Tarnel and configuration are the test's.
struct Rig {
  // Guards the plain fields below. The callbacks take it themselves, and it is not recursive, so a
  // test must not call into the relay on the same thread while holding it.
  std::mutex mu;
  std::map<std::string, api::PanelSession> listed;
  std::map<std::string, api::PanelSession> after_refresh;  // what a refresh lists
  std::vector<api::PanelExchange> queue;
  // Keyed by exchange ID, so a second answer for the same ID would overwrite the first and not
  // raise the size.
  std::map<int64_t, PanelAnswer> answers;
  std::vector<PanelRequest> sent;
  int polls = 0, refreshes = 0;
  // Calls to Do in progress now, and the highest number seen at once. They are atomic because Do
  // counts before it takes mu.
  std::atomic<int> active{0}, most{0};
  // How long each call to Do lasts; a test raises it to make calls overlap.
  Duration hold{0};
  std::function<Result<PanelResponse>(const PanelRequest&)> reply = [](const PanelRequest&) {
    return Result<PanelResponse>(PanelResponse{.Status = 200, .Headers = {}, .Body = "ok"});
  };

  // The callbacks capture this, so the Rig must outlive any relay built from these options; the
  // tests declare it first for that reason.
  PanelRelay::Options Options() {
    PanelRelay::Options o;
    o.Tick = 30ms;
    o.Sessions = [this] {
      std::lock_guard l(mu);
      return listed;
    };
    o.Pending = [this](const Context&) -> Result<std::vector<api::PanelExchange>> {
      std::lock_guard l(mu);
      ++polls;
      // Hands the queue over and leaves it empty, so each exchange is delivered by one poll only.
      return std::exchange(queue, {});
    };
    o.Answer = [this](const Context&, int64_t id, const PanelAnswer& a) {
      std::lock_guard l(mu);
      answers[id] = a;
      return Error{};
    };
    o.Refresh = [this](const Context&) {
      std::lock_guard l(mu);
      ++refreshes;
      // The refresh replaces the whole list, so a session missing from after_refresh disappears
      // even if it was listed before.
      listed = after_refresh;
      return Error{};
    };
    // A fixed answer in place of the real interface lookup, so the result does not depend on the
    // machine that runs the test. The address is a private one, so only the own-address check can
    // refuse it.
    o.Own = [](std::string_view host) { return host == "192.168.1.1"; };
    o.Do = [this](const Context&, const PanelRequest& r, CookieJar&) {
      int now = ++active;
      // Raises most to now unless another thread has already stored more. A failed exchange
      // reloads m, so the loop ends once most is at least now.
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      // Sleeps before taking mu; under the lock, the calls would wait for each other and could not
      // overlap.
      std::this_thread::sleep_for(hold);
      --active;
      std::lock_guard l(mu);
      sent.push_back(r);
      // Runs with mu held, so a test's reply function must not lock it again.
      return reply(r);
    };
    return o;
  }
};

TEST(PanelRelay, AnUnknownSessionRefreshesOnceARound) {
  Rig rig;
  rig.after_refresh = {{"new", session("new")}};
  // None of the three sessions is listed at first, and the refresh adds only "new". One exchange
  // can therefore be relayed, and two must be refused.
  rig.queue = {exchange(1, "new"), exchange(2, "gone"), exchange(3, "gone2")};
  PanelRelay relay(rig.Options());
  relay.Tick(Background());
  EXPECT_EQ(rig.refreshes, 1) << "one refresh, whatever the number of unknown exchanges";
  ASSERT_EQ(rig.answers.size(), 3u) << "every exchange is answered once";
  EXPECT_EQ(rig.answers[1].Status, 200) << "relayed once the refresh lists its session";
  for (int64_t id : {2, 3}) {
    EXPECT_EQ(rig.answers[id].Status, 403);
    EXPECT_FALSE(rig.answers[id].Headers.has_value()) << "null headers";
    EXPECT_EQ(rig.answers[id].Body, "");
  }
  // The two refused exchanges never reached the printer.
  EXPECT_EQ(rig.sent.size(), 1u);
}

TEST(PanelRelay, TicksPollOnlyWhileSessionsAreListedAndAKickPollsAnyway) {
  Rig rig;
  PanelRelay relay(rig.Options());
  // Gives the first tick something to drop. Seeing the jar go proves that a tick has run, without
  // which the check for zero polls would pass before the loop had done anything.
  relay.Jar("old");
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, ctx = ctx] { relay.Run(ctx); });
  auto polls = [&] {
    std::lock_guard l(rig.mu);
    return rig.polls;
  };
  EXPECT_TRUE(tarnel::testing::eventually([&] { return relay.JarCount() == 0u; }))
      << "no session listed: the jars go";
  EXPECT_EQ(polls(), 0) << "no session listed: ticks ask the Tarnel nothing";
  relay.Kick();
  relay.Kick();
  EXPECT_TRUE(tarnel::testing::eventually([&] { return polls() >= 1; }))
      << "a kick polls though no session is listed";
  {
    // The count is checked and the session listed under one lock, so no poll can be counted
    // between the two steps.
    std::lock_guard l(rig.mu);
    // Two kicks are one round, or two when the loop woke between them (a
    // thread that wakes at once, as under Wine, takes the first alone).
    EXPECT_LE(rig.polls, 2) << "kicks do not queue up";
    rig.listed = {{"s", session("s")}};
  }
  relay.Recheck();
  // The kicks account for at most two polls, so a third shows that the listed session keeps the
  // rounds going.
  EXPECT_TRUE(tarnel::testing::eventually([&] { return polls() >= 3; }))
      << "listed sessions: every tick polls";
  // The loop runs until its context is cancelled, so join would wait forever without this. The
  // thread must end before relay and rig are destroyed.
  cancel();
  loop.join();
}

TEST(PanelRelay, DropsJarsOfSessionsNoLongerListed) {
  Rig rig;
  rig.listed = {{"a", session("a")}, {"b", session("b")}};
  PanelRelay relay(rig.Options());
  auto a = relay.Jar("a");
  EXPECT_EQ(relay.Jar("a"), a) << "one jar per panel session";
  relay.Jar("b");
  // No lock is needed, as no loop thread runs in this test.
  rig.listed.erase("b");
  relay.Tick(Background());
  EXPECT_EQ(relay.JarCount(), 1u);
  // The same jar as before the round: a session that stays listed keeps its cookies.
  EXPECT_EQ(relay.Jar("a"), a);
}

TEST(PanelRelay, RoundRunsAtMostEightExchangesAtOnceAndWaitsForAll) {
  Rig rig;
  rig.listed = {{"s", session("s")}};
  rig.hold = 60ms;
  // Twenty exchanges of 60 ms with at most eight at once need three batches, 8 + 8 + 4, so the
  // limit is really put to use.
  for (int i = 1; i <= 20; ++i) rig.queue.push_back(exchange(i, "s"));
  PanelRelay relay(rig.Options());
  relay.Tick(Background());
  EXPECT_EQ(rig.answers.size(), 20u) << "the round ends only when every exchange is answered";
  EXPECT_LE(rig.most.load(), 8);
  // Only two are demanded, since thread scheduling does not promise that all eight overlap.
  EXPECT_GE(rig.most.load(), 2) << "exchanges run side by side";
}

TEST(PanelFetch, BuildsTheRequestAndRelaysOnlyTheListedHeaders) {
  Rig rig;
  rig.listed = {{"s", session("s")}};
  rig.reply = [](const PanelRequest&) {
    PanelResponse r;
    r.Status = 201;
    r.Headers = {{"content-type", "text/html"},
                 {"Set-Cookie", "a=b"},
                 {"ETag", "\"1\""},
                 {"ETag", "\"2\""},
                 {"Server", "x"},
                 {"Location", "/next"}};
    // The explicit length keeps the leading NUL; built from the literal alone, the string would be
    // empty.
    r.Body = std::string("\0bin", 4);
    return Result<PanelResponse>(r);
  };
  PanelRelay relay(rig.Options());
  auto ex = exchange(1, "s", "post", "/form");
  ex.Body = "aGVsbG8=";
  // Of these twelve headers only x-custom-thing and accept may pass. The names come in mixed case
  // to show that the filter ignores case, and accept has an empty value, which must be kept and
  // not taken for a missing header.
  ex.Headers = {{"x-custom-thing", "1"},    {"Cookie", "stolen=1"},       {"authorization", "Basic x"},
                {"HOST", "evil"},           {"Content-Length", "99"},     {"Transfer-Encoding", "chunked"},
                {"connection", "close"},    {"TE", "trailers"},           {"Upgrade", "h2c"},
                {"Expect", "100-continue"}, {"Proxy-Authorization", "x"}, {"accept", ""}};
  PanelAnswer a = relay.Fetch(Background(), rig.listed["s"], ex);
  EXPECT_EQ(a.Status, 201);
  ASSERT_TRUE(a.Headers);
  // Set-Cookie and Server are dropped, content-type comes back in canonical case, and of the two
  // ETag values the first one stays.
  EXPECT_EQ(*a.Headers, (std::map<std::string, std::string>{
                            {"Content-Type", "text/html"}, {"ETag", "\"1\""}, {"Location", "/next"}}));
  EXPECT_EQ(a.Body, std::string("\0bin", 4));
  ASSERT_EQ(rig.sent.size(), 1u);
  const PanelRequest& r = rig.sent[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.URL, "http://192.168.1.20:80/form");
  EXPECT_EQ(r.Body, "hello");
  EXPECT_EQ(r.Headers, (HeaderPairs{{"Accept", ""}, {"X-Custom-Thing", "1"}}))
      << "canonical names, in the map's order";
}

// Calls Fetch directly with a session, so no listing or round is involved. Refusals with a message
// carry a text/plain header, while the others have null headers, which must stay distinct from the
// empty map that a relayed reply without headers gives.
TEST(PanelFetch, FailuresBecomeAnswersAndRefusalsSendNothing) {
  auto plain = [](int status, std::string body) {
    return PanelAnswer{status, std::map<std::string, std::string>{{"Content-Type", "text/plain"}}, body};
  };
  struct Case {
    std::string name;
    api::PanelSession s;
    api::PanelExchange ex;
    std::function<Result<PanelResponse>(const PanelRequest&)> reply;
    PanelAnswer want;
    bool sent;
  };
  auto with = [](api::PanelExchange ex, auto f) {
    f(ex);
    return ex;
  };
  const std::vector<Case> cases = {
      {"refused target", session("s", "8.8.8.8"), exchange(1, "s"), nullptr,
       plain(403, "panel: not a private address"), false},
      {"own address", session("s", "192.168.1.1"), exchange(1, "s"), nullptr,
       plain(403, "panel: an address of this computer"), false},
      {"bad base64",
       session("s"),
       with(exchange(1, "s", "POST"), [](auto& e) { e.Body = "not base64!"; }),
       nullptr,
       {400, std::nullopt, ""},
       false},
      {"null body",
       session("s"),
       with(exchange(1, "s", "POST"), [](auto& e) { e.Body = std::nullopt; }),
       nullptr,
       {200, std::map<std::string, std::string>{}, "ok"},
       true},
      {"header name not a token",
       session("s"),
       with(exchange(1, "s"),
            [](auto& e) {
              e.Headers = {{"X Bad", "1"}};
            }),
       nullptr,
       {400, std::nullopt, ""},
       false},
      {"header value with CR LF",
       session("s"),
       with(exchange(1, "s"),
            [](auto& e) {
              e.Headers = {{"X-A", "1\r\nHost: evil"}};
            }),
       nullptr,
       {400, std::nullopt, ""},
       false},
      {"header value with NUL",
       session("s"),
       with(exchange(1, "s"),
            [](auto& e) {
              // The length of 2 keeps the NUL in the value; without it the string would be just
              // "1" and valid.
              e.Headers = {{"X-A", std::string("1\0", 2)}};
            }),
       nullptr,
       {400, std::nullopt, ""},
       false},
      {"path not a URL path",
       session("s"),
       exchange(1, "s", "GET", "/a b"),
       nullptr,
       {400, std::nullopt, ""},
       false},
      {"bad escape", session("s"), exchange(1, "s", "GET", "/a%zz"), nullptr, {400, std::nullopt, ""}, false},
      {"no response", session("s"), exchange(1, "s"),
       [](const PanelRequest&) {
         return Result<PanelResponse>(std::unexpected(NewError("connection refused")));
       },
       plain(502, "The printer did not answer: connection refused"), true},
      {"body unreadable",
       session("s"),
       exchange(1, "s"),
       [](const PanelRequest&) {
         // The status is 200, yet the answer must be 502: a body that broke off may not be passed
         // on as a success.
         return Result<PanelResponse>(PanelResponse{.Status = 200, .ReadError = NewError("reset")});
       },
       {502, std::nullopt, ""},
       true},
      {"body too large", session("s"), exchange(1, "s"),
       [](const PanelRequest&) {
         return Result<PanelResponse>(PanelResponse{.Status = 200, .TooLarge = true});
       },
       plain(502, "The printer sent more than 5 MB."), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A null reply keeps the Rig's default of 200 with "ok", so a request that should have been
    // refused would show up as a success.
    if (c.reply) rig.reply = c.reply;
    PanelRelay relay(rig.Options());
    PanelAnswer a = relay.Fetch(Background(), c.s, c.ex);
    EXPECT_EQ(a.Status, c.want.Status);
    EXPECT_EQ(a.Headers, c.want.Headers);
    EXPECT_EQ(a.Body, c.want.Body);
    // Tells a refusal before sending from a failure after it.
    EXPECT_EQ(rig.sent.size(), c.sent ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tarnel::fleet
