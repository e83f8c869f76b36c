// The local queue list, its sharing and the heartbeat's printers.
#include "internal/print/printers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/config/config.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::print {
namespace {

namespace fs = std::filesystem;

Info queue(std::string name, std::string kind = "laser", Caps caps = {}) {
  Info q;
  q.Name = std::move(name);
  q.Kind = std::move(kind);
  q.Capabilities = std::move(caps);
  return q;
}

// With the same c, two results differ in their source alone, which the tests use to tell
// bookkeeping from a real change.
Caps colour(bool c, std::string source = "driver") {
  Caps k;
  k.Color = c;
  k.Model = "M404";
  k.Source = std::move(source);
  return k;
}

class PrintersTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the configuration is loaded from a directory
  // of its own and a choice saved by one test is not seen by the next.
  void SetUp() override { cfg_ = *config::Load(dir_); }

  // The callbacks read remote_ and queues_ through this when they are called, so a test may change
  // either after the object is built. The object must be destroyed before the fixture.
  std::unique_ptr<Printers> make(bool service) {
    return std::make_unique<Printers>(Printers::Params{.Log = Logger::Stderr(Level::Error),
                                                       .Service = service,
                                                       .Cfg = cfg_.get(),
                                                       .Remote = [this] { return remote_; },
                                                       .Enumerate =
                                                           [this] {
                                                             ++enumerations_;
                                                             // Keeps the enumeration open long enough for a
                                                             // second caller to arrive while it runs. The sleep
                                                             // comes before the lock, so setQueues is not held up
                                                             // by it.
                                                             std::this_thread::sleep_for(
                                                                 std::chrono::milliseconds(50));
                                                             std::lock_guard lock(mu_);
                                                             return queues_;
                                                           },
                                                       .KickHeartbeat = [this] { ++beats_; }});
  }
  void setQueues(std::vector<Info> q) {
    std::lock_guard lock(mu_);
    queues_ = std::move(q);
  }
  static std::vector<std::string> names(const std::optional<std::vector<api::PrinterInfo>>& hb) {
    std::vector<std::string> out;
    for (const auto& p : hb.value_or(std::vector<api::PrinterInfo>{})) out.push_back(p.Name);
    return out;
  }
  // False both for a queue that is absent and for one listed without capabilities; a test that
  // must tell these apart checks names() as well.
  static bool carriesCaps(const std::optional<std::vector<api::PrinterInfo>>& hb, const std::string& name) {
    for (const auto& p : hb.value_or(std::vector<api::PrinterInfo>{})) {
      if (p.Name == name) return !p.Capabilities.empty();
    }
    return false;
  }

  // Declared before dir_, which is initialised from its path; members are built in the order of
  // declaration.
  const ::tarnel::testing::TempDir tmp_{"tarnel-printers"};
  const fs::path dir_ = tmp_.path;
  std::shared_ptr<config::File> cfg_;
  std::shared_ptr<const api::Config> remote_;
  std::mutex mu_;
  std::vector<Info> queues_;
  std::atomic<int> enumerations_{0}, beats_{0};
};

TEST_F(PrintersTest, ConcurrentCallersShareOneEnumeration) {
  setQueues({queue("A")});
  auto p = make(false);
  std::vector<Info> a, b;
  std::thread t1([&] { a = p->localPrinters(false); });
  std::thread t2([&] { b = p->localPrinters(false); });
  t1.join();
  t2.join();
  // The count is read after both joins, so neither thread can still be enumerating.
  EXPECT_EQ(enumerations_, 1);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 1u);
  p->localPrinters(true);
  EXPECT_EQ(enumerations_, 2) << "forced";
}

TEST_F(PrintersTest, CapabilitiesTravelOnceAgainAfterAFailedBeatAChangeOrSharing) {
  setQueues({queue("A", "laser", colour(true))});
  auto p = make(true);

  auto hb = p->heartbeatPrinters();
  EXPECT_TRUE(carriesCaps(hb, "A")) << "first heartbeat";
  // A refused heartbeat must leave the capabilities unsent, so the next body has to carry them
  // again although the queue did not change.
  p->heartbeatSent(false);
  hb = p->heartbeatPrinters();
  EXPECT_TRUE(carriesCaps(hb, "A")) << "the Tarnel never got the last one";
  p->heartbeatSent(true);
  hb = p->heartbeatPrinters();
  EXPECT_EQ(names(hb), std::vector<std::string>{"A"});
  EXPECT_FALSE(carriesCaps(hb, "A")) << "unchanged since accepted";
  p->heartbeatSent(true);

  // Only the bookkeeping differs: not sent again.
  Caps same = colour(true, "driver+ipp");
  same.ReadAt = Now();
  setQueues({queue("A", "laser", same)});
  // Forced, because the list kept from the first heartbeat is far younger than the ten minutes of
  // ListAge and the new queues would otherwise go unseen.
  p->localPrinters(true);
  EXPECT_FALSE(carriesCaps(p->heartbeatPrinters(), "A"));
  p->heartbeatSent(true);

  setQueues({queue("A", "laser", colour(false))});
  p->localPrinters(true);
  EXPECT_TRUE(carriesCaps(p->heartbeatPrinters(), "A")) << "changed";
  p->heartbeatSent(true);
  EXPECT_FALSE(carriesCaps(p->heartbeatPrinters(), "A"));
  p->heartbeatSent(true);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(p->SetPrinterShared("A", true));
  EXPECT_EQ(beats_, 1);
  EXPECT_TRUE(carriesCaps(p->heartbeatPrinters(), "A")) << "after SetPrinterShared";

  EXPECT_EQ(p->SetPrinterShared("  ", true).Text(), "printer name required");
}

TEST_F(PrintersTest, TheServiceSharesOrdinaryQueuesExceptThoseRecordedOff) {
  setQueues({queue("PDF", "pdf"), queue("Virtual", "virtual"), queue("Off"), queue("On"), queue("New")});
  // The machine-wide file as an administrator may have written it.
  std::ofstream(dir_ / "config.json")
      << R"({"shared_printers":{"Off":false,"On":true},"shared_printers_set":true})";
  // SetUp loaded the configuration before config.json was written. It is loaded again before
  // make(), which hands over the raw pointer of the current object.
  cfg_ = *config::Load(dir_);
  auto p = make(true);
  SharedSet set = p->serviceSharedPrinters();
  // The map's operator[] inserts false for a missing name, so this line holds whether PDF is
  // absent or listed as false. For Off, contains() checks the absence itself.
  EXPECT_EQ(set["PDF"], false);
  EXPECT_EQ(set["Virtual"], false);
  EXPECT_EQ(set["On"], true);
  EXPECT_EQ(set["New"], true) << "absent from config.json: shared";
  EXPECT_FALSE(set.contains("Off"));
  // The heartbeat keeps the order of the enumeration, On before New, and not the alphabetical
  // order of the map.
  EXPECT_EQ(names(p->heartbeatPrinters()), (std::vector<std::string>{"On", "New"}));
}

TEST_F(PrintersTest, APersonsChoiceIsSeededOnceFromThePublishedPrinters) {
  setQueues({queue("A"), queue("C")});
  auto p = make(false);
  EXPECT_FALSE(p->heartbeatPrinters()) << "no choice and no configuration yet: null";

  auto cfg = std::make_shared<api::Config>();
  cfg->Printers = {{.Name = "A", .Alias = "a", .Default = false},
                   {.Name = "B", .Alias = "b", .Default = false}};
  remote_ = cfg;
  // The choice holds the published A and B. B has no queue here and C was not published, so A
  // alone is left.
  EXPECT_EQ(names(p->heartbeatPrinters()), std::vector<std::string>{"A"});
  // Loading the directory again shows that the choice reached the disk and not just the object in
  // memory.
  auto reloaded = *config::Load(dir_);
  auto saved = reloaded->SharedPrinters();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);

  // Seeded once: a later configuration changes nothing.
  auto later = std::make_shared<api::Config>();
  remote_ = later;
  EXPECT_EQ(names(p->heartbeatPrinters()), std::vector<std::string>{"A"});
}

TEST_F(PrintersTest, AFirstConfigurationWithoutPrintersSharesNothing) {
  setQueues({queue("A")});
  auto p = make(false);
  remote_ = std::make_shared<api::Config>();
  auto hb = p->heartbeatPrinters();
  // An empty list, unlike the null of the test before: a configuration has arrived, so the choice
  // is made and it is nothing.
  ASSERT_TRUE(hb);
  EXPECT_TRUE(hb->empty());
}

TEST_F(PrintersTest, AForcedReadDuringOneStartsNoSecond) {
  std::atomic<int> reads{0};
  // Declared before the Printers object, whose destructor waits for the read; the flag and the
  // counter therefore outlive the lambda that uses them.
  std::atomic<bool> release{false};
  // The read lasts until the other calls have been made, however slow the machine.
  Printers p({.Cfg = cfg_.get(), .EnumerateWithCaps = [&] {
                ++reads;
                while (!release) std::this_thread::yield();
                return std::vector<Info>{queue("A", "laser", colour(true)), queue("B")};
              }});
  p.maybeReadCaps(true);
  p.maybeReadCaps(true);
  p.maybeReadCaps(false);
  release = true;
  while (true) {
    // The lock is dropped at the end of each turn, which lets the read's task store its result
    // between two looks.
    std::lock_guard lock(p.State().mu);
    if (!p.State().capsBusy && p.State().capsAt != SysTime{}) break;
  }
  EXPECT_EQ(reads, 1);
  std::lock_guard lock(p.State().mu);
  EXPECT_EQ(p.State().caps.size(), 1u) << "only known capabilities are kept";
  EXPECT_EQ(p.capsFor(queue("A")).Color, true) << "a queue without its own takes the read's";
}

TEST(CapsFingerprint, IgnoresSourceAndReadTime) {
  Caps a = colour(true, "driver");
  Caps b = colour(true, "driver+ipp+snmp");
  b.ReadAt = Now();
  EXPECT_EQ(capsFingerprint(a), capsFingerprint(b));
  EXPECT_EQ(capsFingerprint(a).size(), 16u);
  // The counterpart of the equal pair above: the same model with another colour value must still
  // change the digest.
  EXPECT_NE(capsFingerprint(a), capsFingerprint(colour(false)));
}

}  // namespace
}  // namespace tarnel::print
