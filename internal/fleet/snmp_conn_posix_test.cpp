// The live connection against a small agent on our own codec, for the answers
// a real agent will not give on demand.
#include <gtest/gtest.h>

#include "internal/fleet/snmp.hpp"
#include "internal/fleet/snmp_testing.hpp"

namespace tarnel::fleet {
namespace {

using testing::FakeAgent;
using testing::Outgoing;
using namespace std::chrono_literals;

// No resends by default, so a dropped request fails after one timeout and the request counts in
// the tests are exact.
std::unique_ptr<Conn> dial(const FakeAgent& agent, Duration timeout = 300ms, int retries = 0,
                           const Context& ctx = Background()) {
  auto c = liveDial(ctx, "127.0.0.1", agent.Settings(timeout, retries));
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

// Gives a ready-made value the name it is to be answered under, mostly the one in the request.
ber::VarBind named(ber::VarBind vb, const ber::OID& name) {
  vb.name = name;
  return vb;
}

TEST(SnmpConn, GetWithNothingStoredFailsWithNoAnswer) {
  // The first OID is answered with noSuchInstance, the second not at all.
  FakeAgent agent([](const ber::Message& req, int n) -> std::vector<Outgoing> {
    // n counts the agent's requests from 1, so only the first OID gets an answer.
    if (n > 1) return {};
    return {{FakeAgent::Answer(req, {{req.pdu.varbinds[0].name, ber::TagNoSuchInstance, {}}})}};
  });
  auto got = dial(agent)->Get({"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"});
  // The first answer is no failure but stores nothing, so the map is still empty when the second
  // request times out and the error comes back.
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoAnswer));
  EXPECT_TRUE(Is(got.error(), ErrRequestTimeout));
  // Both causes are found by Is(), and the text puts the general one first.
  EXPECT_EQ(got.error().Text(), "no SNMP answer\nrequest timeout (after 0 retries)");
}

TEST(SnmpConn, GetKeepsWhatWasStoredWhenALaterRequestFails) {
  FakeAgent agent([](const ber::Message& req, int n) -> std::vector<Outgoing> {
    // The second OID times out after a value was stored, so Get skips it and goes on to the third.
    if (n == 2) return {};
    return {{FakeAgent::Answer(req, {named(FakeAgent::Int(7), req.pdu.varbinds[0].name)})}};
  });
  // The blank and the dot in front of the first OID must be gone from the key it is stored under.
  auto got = dial(agent)->Get({" .1.3.6.1.2.1.1.7.0", "1.3.6.1.2.1.1.8.0", "1.3.6.1.2.1.1.9.0"});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("1.3.6.1.2.1.1.7.0").Int, 7) << "kept under the OID as asked, trimmed";
  EXPECT_EQ(got->at("1.3.6.1.2.1.1.9.0").Int, 7);
  EXPECT_EQ(agent.Requests(), 3) << "one request per OID";
}

TEST(SnmpConn, GetStoresUnderTheAskedNameNotTheAnsweredOne) {
  FakeAgent agent([](const ber::Message& req, int) -> std::vector<Outgoing> {
    return {{FakeAgent::Answer(req, {named(FakeAgent::Octets("x"), *ber::ParseOID("1.3.9.9"))})}};
  });
  auto got = dial(agent)->Get({"1.3.6.1"});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->count("1.3.6.1"));
  // The name the agent really used is still to be found in the value.
  EXPECT_EQ(got->at("1.3.6.1").OID, "1.3.9.9");
}

TEST(SnmpConn, LargestCounter64BecomesZero) {
  // 2^64-1 comes through the codec intact, as the codec's own test shows; the zero is made when
  // the varbind is turned into a Value.
  FakeAgent agent(
      FakeAgent::Table({{"1.3.6.1.4.1.1.1.0", FakeAgent::Unsigned(ber::TagCounter64, UINT64_MAX)}}));
  auto got = dial(agent)->Get({"1.3.6.1.4.1.1.1.0"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("1.3.6.1.4.1.1.1.0").Int, 0);
  EXPECT_EQ(got->at("1.3.6.1.4.1.1.1.0").Text, "0");
}

TEST(SnmpConn, NextFindsOrSaysNothing) {
  FakeAgent agent(FakeAgent::Table({{"1.3.6.1.2.1.43.5.1.1.17.1", FakeAgent::Octets("SER")}}));
  auto conn = dial(agent);
  // The asked name is only a prefix here; the agent returns the first entry after it.
  auto v = conn->Next("1.3.6.1.2.1.43.5.1.1.17");
  ASSERT_TRUE(v);
  ASSERT_TRUE(*v);
  EXPECT_EQ((*v)->OID, "1.3.6.1.2.1.43.5.1.1.17.1");
  EXPECT_EQ((*v)->Text, "SER");
  // Nothing follows the only entry, so the result is a success holding an empty optional, not an
  // error.
  v = conn->Next("1.3.6.1.2.1.43.5.1.1.17.1");
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v) << "end of the view";
}

TEST(SnmpConn, WalkIsAllOrNothing) {
  FakeAgent agent([](const ber::Message& req, int n) -> std::vector<Outgoing> {
    if (n == 3) return {};  // the third request is dropped
    // Each answer appends a 1 to the name asked for, so names keep increasing below the root and
    // only the dropped request can end the walk.
    ber::OID next = req.pdu.varbinds[0].name;
    next.push_back(1);
    return {{FakeAgent::Answer(req, {named(FakeAgent::Int(n), next)})}};
  });
  // Two values had been read by the time the third request timed out; the walk gives them up and
  // returns the error alone.
  auto got = dial(agent, 200ms)->Walk("1.3.6.1.2.1.43");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrRequestTimeout));
  EXPECT_FALSE(Is(got.error(), ErrNoAnswer)) << "a walk returns the client's error";
}

// The entries 2 and 10 also show numeric order, and the null entry shows that a variable without a
// usable value still moves the walk forward.
TEST(SnmpConn, WalkEndsWhereTheSubtreeEnds) {
  FakeAgent agent(FakeAgent::Table({
      {"1.3.6.1.2.1.43.11.1.1.6.1.1", FakeAgent::Octets("a")},
      {"1.3.6.1.2.1.43.11.1.1.6.1.2", {{}, ber::TagNull, {}}},  // dropped, the walk goes on
      {"1.3.6.1.2.1.43.11.1.1.6.1.10", FakeAgent::Octets("c")},
      {"1.3.6.1.2.1.43.11.1.1.7.1.1", FakeAgent::Int(19)},
  }));
  auto got = dial(agent)->Walk(".1.3.6.1.2.1.43.11.1.1.6");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].OID, "1.3.6.1.2.1.43.11.1.1.6.1.1");
  EXPECT_EQ((*got)[1].OID, "1.3.6.1.2.1.43.11.1.1.6.1.10");
  // One request each leads to the entries ending in 1, 2 and 10, and the fourth lands on column 7,
  // outside the root.
  EXPECT_EQ(agent.Requests(), 4);

  // The first request finds the single entry of column 7, and the second runs off the table.
  auto past_end = dial(agent)->Walk("1.3.6.1.2.1.43.11.1.1.7");
  ASSERT_TRUE(past_end);
  EXPECT_EQ(past_end->size(), 1u) << "endOfMibView ends it quietly";
}

TEST(SnmpConn, WalkOfALeafGetsTheLeaf) {
  FakeAgent agent(FakeAgent::Table({
      {"1.3.6.1.2.1.1.5.0", FakeAgent::Octets("printer")},
      {"1.3.6.1.2.1.1.6.0", FakeAgent::Octets("lab")},
  }));
  // The name after the root is 1.3.6.1.2.1.1.6.0, which is not below it. As this is the first
  // answer, the walk falls back to a plain get of the root.
  auto got = dial(agent)->Walk("1.3.6.1.2.1.1.5.0");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Text, "printer");
  // Takes the same path, but the get finds no such entry and has no value to add.
  auto none = dial(agent)->Walk("1.3.6.1.2.1.1.5.7");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "a missing leaf: nothing, no error";
}

TEST(SnmpConn, WalkRefusesNamesThatDoNotIncrease) {
  FakeAgent agent([](const ber::Message& req, int) -> std::vector<Outgoing> {
    return {{FakeAgent::Answer(req, {named(FakeAgent::Int(1), *ber::ParseOID("1.3.6.1.5.1"))})}};
  });
  // The first answer lies below the root and is accepted. The second has the same name as the
  // current position, compares as 0 and is refused.
  auto got = dial(agent)->Walk("1.3.6.1.5");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("OID not increasing"), std::string::npos);
}

TEST(SnmpConn, WalkReadsErrorStatus) {
  FakeAgent agent([](const ber::Message& req, int n) -> std::vector<Outgoing> {
    ber::OID next = req.pdu.varbinds[0].name;
    next.push_back(1);
    // The second answer carries a well-formed increasing name, so only its status can end the
    // walk; the value from the first is kept.
    int64_t status = n == 1 ? 0 : ber::kNoSuchName;
    return {{FakeAgent::Answer(req, {named(FakeAgent::Int(1), next)}, status)}};
  });
  auto got = dial(agent)->Walk("1.3.6.1.5");
  ASSERT_TRUE(got) << "noSuchName ends a walk as old agents mean it";
  EXPECT_EQ(got->size(), 1u);

  FakeAgent failing([](const ber::Message& req, int) -> std::vector<Outgoing> {
    // Status 5 is neither success nor noSuchName, so the walk fails although the answer holds a
    // variable.
    return {{FakeAgent::Answer(req, {req.pdu.varbinds[0]}, 5)}};
  });
  EXPECT_FALSE(dial(failing)->Walk("1.3.6.1.5"));
}

TEST(SnmpConn, TakesOnlyMatchingAnswersFromThePeer) {
  // Before the real answer: the same answer from another port, one for
  // another request id, one of another PDU type, and garbage.
  FakeAgent agent([](const ber::Message& req, int) -> std::vector<Outgoing> {
    auto vb = named(FakeAgent::Int(42), req.pdu.varbinds[0].name);
    ber::Message other_id = req;
    // Only ids that this request has sent are taken; with no resends that is a single one, so 1000
    // further on cannot match.
    other_id.pdu.request_id = req.pdu.request_id + 1000;
    ber::Message not_response = req;
    // Keeps the right id and version, so the PDU type is the only ground for passing it over.
    not_response.pdu.type = ber::TagGetRequest;
    not_response.pdu.varbinds = {named(FakeAgent::Int(9), req.pdu.varbinds[0].name)};
    // The value tells which answer was taken: 666 came from the other port, 667 had the wrong id,
    // 9 the wrong type. The garbage announces three octets of content and has more, so it does not
    // decode.
    return {
        {FakeAgent::Answer(req, {named(FakeAgent::Int(666), req.pdu.varbinds[0].name)}), true},
        {FakeAgent::Answer(other_id, {named(FakeAgent::Int(667), req.pdu.varbinds[0].name)})},
        {ber::Encode(not_response)},
        {"\x30\x03garbage"},
        {FakeAgent::Answer(req, {vb})},
    };
  });
  auto got = dial(agent)->Get({"1.3.6.1.2.1.1.7.0"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("1.3.6.1.2.1.1.7.0").Int, 42);

  // Without a genuine answer behind it, the one from the other port must leave the request to time
  // out.
  FakeAgent spoof_only([](const ber::Message& req, int) -> std::vector<Outgoing> {
    return {{FakeAgent::Answer(req, {named(FakeAgent::Int(666), req.pdu.varbinds[0].name)}), true}};
  });
  EXPECT_FALSE(dial(spoof_only)->Get({"1.3.6.1.2.1.1.7.0"}));
}

TEST(SnmpConn, ResendsAndTakesALateAnswerToAnEarlierAttempt) {
  // The first attempt goes unanswered; the second is answered twice: once as
  // if to the first attempt (its request id), once to itself.
  std::atomic<int64_t> first_id{0};
  FakeAgent agent([&](const ber::Message& req, int n) -> std::vector<Outgoing> {
    if (n == 1) {
      first_id = req.pdu.request_id;
      return {};
    }
    ber::Message late = req;
    // The answer carries only the first attempt's id, so it is accepted because the ids of earlier
    // attempts still count.
    late.pdu.request_id = first_id;
    return {{FakeAgent::Answer(late, {named(FakeAgent::Int(1), req.pdu.varbinds[0].name)})}};
  });
  auto got = dial(agent, 200ms, 1)->Get({"1.3.6.1.2.1.1.7.0"});
  ASSERT_TRUE(got) << got.error().Text();
  // The answer arrived during the second attempt, so one resend was needed and no more.
  EXPECT_EQ(agent.Requests(), 2);

  FakeAgent silent([](const ber::Message&, int) -> std::vector<Outgoing> { return {}; });
  auto t0 = std::chrono::steady_clock::now();
  auto none = dial(silent, 100ms, 2)->Next("1.3.6.1");
  ASSERT_FALSE(none);
  EXPECT_EQ(silent.Requests(), 3) << "sent once and resent twice";
  // Each of the three attempts waits its full 100 ms, which gives the lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(none.error().Text(), "no SNMP answer\nrequest timeout (after 2 retries)");
}

TEST(SnmpConn, CancellationEndsTheRequestUnderWay) {
  FakeAgent silent([](const ber::Message&, int) -> std::vector<Outgoing> { return {}; });
  auto [ctx, cancel] = WithCancel(Background());
  // Left alone, four attempts of ten seconds would take 40 seconds, so an early return can only
  // come from the cancellation.
  auto conn = dial(silent, 10s, 3, ctx);
  // The init capture gives the thread its own copy; C++17 does not allow a structured binding to
  // be captured by its plain name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto got = conn->Get({"1.3.6.1.2.1.1.7.0"});
  // Joined before the ASSERT below, which may leave the test early; destroying a thread that is
  // still joinable would end the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrNoAnswer));
  EXPECT_TRUE(Is(got.error(), ErrCanceled));

  // The deadline falls long before the ten-second timeout and must cut the wait short with its own
  // error.
  auto [dctx, dcancel] = WithTimeout(Background(), 150ms);
  auto walk = dial(silent, 10s, 0, dctx)->Walk("1.3.6.1");
  ASSERT_FALSE(walk);
  EXPECT_TRUE(Is(walk.error(), ErrDeadlineExceeded));
  dcancel();

  // ctx was cancelled above, so dialling has to fail at once.
  EXPECT_FALSE(liveDial(ctx, "127.0.0.1", silent.Settings())) << "dialling under an ended context";
}

TEST(SnmpConn, ClosedConnectionAndBadOIDs) {
  FakeAgent agent(FakeAgent::Table({{"1.3.6.1.2.1.1.5.0", FakeAgent::Octets("p")}}));
  auto conn = dial(agent);
  // The bad OID comes first, with nothing stored yet, so its error is returned.
  EXPECT_FALSE(conn->Get({"not an oid"}));
  // Here a value is already stored, so the same kind of mistake only drops the second entry.
  auto mixed = conn->Get({"1.3.6.1.2.1.1.5.0", "1.x"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->size(), 1u);
  EXPECT_FALSE(conn->Walk(""));
  // An Error converts to true when it holds an error, so false means the close succeeded.
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Close()) << "closing twice is harmless";
  // The OID itself is fine; the request fails because the socket is gone.
  EXPECT_FALSE(conn->Next("1.3.6.1"));
}

TEST(SnmpConn, DialsAName) {
  FakeAgent agent(FakeAgent::Table({{"1.3.6.1.2.1.1.5.0", FakeAgent::Octets("p")}}));
  // localhost is answered from the hosts file; IPv4 is taken first.
  auto byname = liveDial(Background(), "localhost", agent.Settings());
  ASSERT_TRUE(byname) << byname.error().Text();
  auto got = (*byname)->Get({"1.3.6.1.2.1.1.5.0"});
  EXPECT_TRUE(got) << got.error().Text();
  // An empty host name must be refused at dialling, before there is a connection to use.
  EXPECT_FALSE(liveDial(Background(), "", agent.Settings()));
}

}  // namespace
}  // namespace tarnel::fleet
