// The queue manager with a registrar that keeps its printers in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/printer/manager.hpp"
#include "internal/printer/memory_registrar_test.hpp"
#include "internal/printer/server_fixture_test.hpp"
#include "internal/printer/web.hpp"

namespace tarnel::printer {
namespace {

using namespace std::chrono_literals;
using printertest::MemoryRegistrar;
using printertest::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives a real Manager against a registrar that keeps printers in a map, so what would reach the
// operating system can be read back as a map and a list of calls. Registration goes in rounds that
// a test has to wait for: OnChange raises a counter under mu, and waitRounds blocks until the
// counter is high enough. A test therefore sets the manager's fields, starts it, waits for a round
// and only then looks at the registrar or at Status. TearDown cancels the context that was handed
// to Start.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set here. A test below expects the folder itself to exist once the manager
    // has started.
    m.SpoolDir = (dir.path / "spool").string();
    m.Registrar = reg;
    m.Log = Logger({sink}, Level::Debug);
    m.OnChange = [this] {
      std::lock_guard lock(mu);
      ++rounds;
      cv.notify_all();
    };
  }
  void TearDown() override { ctx.cancel(); }

  // Waits for the n-th round of registrations since the start.
  void waitRounds(int n) {
    // The count is never reset, so the second wait of a test asks for 2, not for 1. A failed
    // ASSERT leaves just this helper, and the calling test goes on.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return rounds >= n; })) << "rounds: " << rounds;
  }
  int start(int first) {
    m.Port = first;
    auto port = m.Start(ctx.ctx);
    // EXPECT is used because ASSERT cannot return from a function with a result. The text after <<
    // is evaluated only on failure, so error() is not asked of a good result.
    EXPECT_TRUE(port) << port.error().Text();
    return port.value_or(0);
  }

  TempDir dir;
  std::shared_ptr<MemoryRegistrar> reg = std::make_shared<MemoryRegistrar>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  CancelContext ctx = WithCancel(Background());
  std::mutex mu;
  std::condition_variable cv;
  int rounds = 0;
  // Declared last and so destroyed first: OnChange captures this and uses mu, cv and rounds, which
  // must outlive the manager.
  Manager m;
};

// Holds ports the way another program would.
std::vector<std::unique_ptr<web::HttpServer>> hold(int from, int to) {
  std::vector<std::unique_ptr<web::HttpServer>> held;
  for (int p = from; p <= to; ++p) {
    auto s = std::make_unique<web::HttpServer>([](web::Request&) { return web::Response{}; }, web::Options{});
    // Listen gives a true value on failure, so a port that somebody else has is skipped. An empty
    // result thus means that no port of the range was free, or that the range was empty, as with
    // from 63101 to 63100.
    if (!s->Listen("127.0.0.1:" + std::to_string(p))) held.push_back(std::move(s));
  }
  return held;
}

TEST_F(ManagerTest, TakesTheFirstFreeOfTwentyPortsFrom63100) {
  // Another program on this computer (another test run's) may hold some of
  // these ports too: the one taken is the first that nothing else holds.
  auto held = hold(63100, 63100);
  // With port 63100 held, by this test or by another program, the search has to move on to at
  // least 63101.
  int taken = start(0);
  EXPECT_GT(taken, 63100);
  EXPECT_LE(taken, 63119);
  EXPECT_EQ(m.Port, taken);
  EXPECT_TRUE(hold(63101, taken - 1).empty()) << "a port before " << taken << " was free";

  // The running manager holds its own port.
  auto more = hold(63101, 63119);
  Manager full;
  full.SpoolDir = m.SpoolDir;
  full.Registrar = reg;
  auto port = full.Start(Background());
  ASSERT_FALSE(port);
  EXPECT_THAT(port.error().Text(),
              ::testing::StartsWith("printer: no free port from 63100: listen tcp 127.0.0.1:63119"));
}

TEST_F(ManagerTest, StartRegistersTheGeneralQueueAndServesItsSpool) {
  m.Token = "S3cretT0ken";
  int port = start(46210);
  waitRounds(1);
  EXPECT_TRUE(std::filesystem::is_directory(fsutil::FromUtf8(m.SpoolDir)));
  // With a token set, the address carries the queue's slug and then the token as its last segment.
  EXPECT_THAT(reg->Printers(), ElementsAre(std::pair<const std::string, std::string>(
                                   "MORVIK_Tarnel", "ipp://127.0.0.1:" + std::to_string(port) +
                                                        "/ipp/print/general/S3cretT0ken")));
  auto st = m.Status(Background());
  ASSERT_EQ(st.size(), 1u);
  EXPECT_TRUE(st[0].Registered);
  // The whole text is compared, which also fixes the order and spelling of the keys and the
  // absence of an "error" key.
  EXPECT_EQ(
      json::DumpCompact(st[0].ToJson()),
      R"({"Slug":"general","Label":"MORVIK Tarnel","Channel":"","Dedicated":false,"uri":"ipp://127.0.0.1:)" +
          std::to_string(port) + R"(/ipp/print/general/S3cretT0ken","registered":true})");
  EXPECT_THAT(sink->Text(), HasSubstr("msg=\"printer registered\" name=MORVIK_Tarnel uri=ipp://127.0.0.1:"));
  EXPECT_THAT(sink->Text(), Not(HasSubstr("S3cretT0ken")));
}

TEST_F(ManagerTest, DedicatedQueuesFollowTheChannels) {
  // Before the start the set is only filled.
  m.SetDedicated({{.Slug = "Ventas", .Label = "Ventas", .Channel = "c1", .Dedicated = false}});
  EXPECT_TRUE(reg->Calls().empty());
  start(46230);
  waitRounds(1);
  // Five entries leave two queues. "Ventas" and "VENTAS" share the slug "ventas", "General"
  // collides with the slug of the general queue, "!!" has an empty slug, and "Compras Norte"
  // becomes "compras-norte". With the general queue that makes three.
  m.SetDedicated({
      {.Slug = "Ventas", .Label = "Ventas", .Channel = "c1", .Dedicated = false},
      {.Slug = "VENTAS", .Label = "Ventas 2", .Channel = "c2", .Dedicated = false},  // the later one wins
      {.Slug = "General", .Label = "x", .Channel = "c3", .Dedicated = false},
      {.Slug = "!!", .Label = "y", .Channel = "c4", .Dedicated = false},
      {.Slug = "Compras Norte", .Label = "Compras", .Channel = "c5", .Dedicated = false},
  });
  waitRounds(2);
  auto st = m.Status(Background());
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].Queue.Slug, "general");
  // The general queue comes first and the dedicated ones follow by slug, so compras-norte precedes
  // ventas although it was given last.
  EXPECT_EQ(st[1].Queue.Slug, "compras-norte");
  EXPECT_EQ(st[1].Queue.Label, "MORVIK Tarnel \u00b7 Compras");
  // The entry was passed with Dedicated false; the manager sets it itself.
  EXPECT_TRUE(st[1].Queue.Dedicated);
  EXPECT_EQ(st[2].Queue.Slug, "ventas");
  EXPECT_EQ(st[2].Queue.Channel, "c2");
  EXPECT_EQ(st[2].Queue.Label, "MORVIK Tarnel \u00b7 Ventas 2");
  for (const auto& s : st) EXPECT_TRUE(s.Registered) << s.Queue.Slug;
  EXPECT_EQ(reg->Printers().size(), 3u);

  // A printer removed behind our back shows as not registered.
  ASSERT_FALSE(reg->Unregister(Background(), "MORVIK_Tarnel_ventas"));
  EXPECT_FALSE(m.Status(Background())[2].Registered);

  m.SetDedicated({});
  waitRounds(3);
  // The compras-norte call is the one that proves something: an unregister of ventas is already in
  // the list from the test's own call above.
  EXPECT_THAT(reg->Calls(), ::testing::Contains("unregister MORVIK_Tarnel_compras-norte"));
  st = m.Status(Background());
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Queue.Slug, "general");
  EXPECT_EQ(reg->Printers().size(), 1u);
}

TEST_F(ManagerTest, APrinterPointingElsewhereIsRegisteredAgainWithoutTheTokenInTheLog) {
  reg->printers["MORVIK_Tarnel"] = "http://127.0.0.1:1/ipp/print/general/OldT0ken";
  m.Token = "NewT0ken";
  int port = start(46250);
  waitRounds(1);
  const std::string wants = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/general/NewT0ken";
  EXPECT_EQ(reg->Printers()["MORVIK_Tarnel"], wants);
  // The old printer is removed before the new one is made, and there is one call of each.
  EXPECT_THAT(reg->Calls(), ElementsAre("unregister MORVIK_Tarnel", "register MORVIK_Tarnel MORVIK Tarnel"));
  const std::string log = sink->Text();
  EXPECT_THAT(log, HasSubstr("msg=\"printer: re-registering, its address changed\" queue=general"));
  EXPECT_THAT(log, Not(HasSubstr("NewT0ken")));

  // An address that only differs in form is left alone.
  reg->printers["MORVIK_Tarnel"] =
      "HTTP://127.0.0.1:" + std::to_string(port) + "/ipp/print/general/newt0ken/";
  // The set was empty already, yet this brings another round, in which the addresses are compared
  // again. sameQueueURI ignores case and closing slashes and treats ipp as http, so the two match
  // and the calls stay at two.
  m.SetDedicated({});
  waitRounds(2);
  EXPECT_EQ(reg->Calls().size(), 2u);
}

TEST_F(ManagerTest, AFailedRegistrationShowsItsErrorUntilTheNextOne) {
  // The registrar appends the address to this text, so the error contains the token. That is what
  // makes the check of the log below meaningful.
  reg->refuse["MORVIK_Tarnel"] = "no se pudo crear la impresora:";
  m.Token = "S3cretT0ken";
  start(46270);
  waitRounds(1);
  auto st = m.Status(Background());
  ASSERT_EQ(st.size(), 1u);
  EXPECT_FALSE(st[0].Registered);
  EXPECT_THAT(st[0].Error,
              HasSubstr("no se pudo crear la impresora: ipp://"));  // the person's command keeps it
  EXPECT_THAT(sink->Text(), HasSubstr("msg=\"printer: could not register\" queue=general"));
  EXPECT_THAT(sink->Text(), Not(HasSubstr("S3cretT0ken")));

  reg->refuse.clear();
  // Repair has done its work when it returns, so no round is awaited before the status is read.
  m.Repair(Background());
  st = m.Status(Background());
  EXPECT_TRUE(st[0].Registered);
  EXPECT_EQ(st[0].Error, "");
  EXPECT_EQ(json::DumpCompact(st[0].ToJson()).find("\"error\""), std::string::npos);
}

TEST_F(ManagerTest, RepairAndRemoveAll) {
  start(46290);
  m.SetDedicated({{.Slug = "ventas", .Label = "Ventas", .Channel = "c1", .Dedicated = false}});
  waitRounds(2);
  // Remembers how many calls came before, so that only those made by Repair are compared.
  auto before = reg->Calls().size();
  m.Repair(Background());
  auto calls = reg->Calls();
  // Repair removes and registers each queue even though the addresses already match, finishing one
  // queue before it starts the next.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
              ElementsAre("unregister MORVIK_Tarnel", "register MORVIK_Tarnel MORVIK Tarnel",
                          "unregister MORVIK_Tarnel_ventas",
                          "register MORVIK_Tarnel_ventas MORVIK Tarnel \u00b7 Ventas"));
  m.RemoveAll(Background());
  EXPECT_TRUE(reg->Printers().empty());
  EXPECT_EQ(m.Status(Background()).size(), 2u);  // the queues stay
}

TEST_F(ManagerTest, EveryDocumentReachesTheOwnerWithItsQueue) {
  std::mutex jm;
  std::condition_variable jcv;
  std::vector<std::pair<Job, Queue>> got;
  m.OnJob = [&](const Job& j, const Queue& q) {
    std::lock_guard lock(jm);
    got.emplace_back(j, q);
    jcv.notify_all();
  };
  int port = start(46310);
  m.SetDedicated({{.Slug = "ventas", .Label = "Ventas", .Channel = "c1", .Dedicated = false}});
  waitRounds(2);
  // An IPP request over HTTP is the encoded message with the document directly behind it, hence
  // the plain concatenation below.
  auto bytes = ipp::Encode(printertest::Request(0x0002));
  ASSERT_TRUE(bytes);
  auto r = printertest::Post(port, "/ipp/print/ventas", *bytes + "%PDF-1.7 one");
  EXPECT_EQ(r.status, 200);
  // The job is handed on as a separate task, so the reply can arrive before OnJob has run and the
  // test has to wait.
  std::unique_lock lock(jm);
  ASSERT_TRUE(jcv.wait_for(lock, 120s, [&] { return got.size() == 1; }));
  EXPECT_EQ(got[0].second.Channel, "c1");
  EXPECT_TRUE(got[0].second.Dedicated);
  EXPECT_EQ(got[0].first.Queue, "ventas");
  EXPECT_EQ(got[0].first.Sniffed, "application/pdf");
}

}  // namespace
}  // namespace tarnel::printer
