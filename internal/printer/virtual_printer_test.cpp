// The owner's side of the virtual printer with a real server, a registrar in
// memory and a send that records what it was asked.
#include "internal/printer/virtual_printer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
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
namespace fs = std::filesystem;

// With process id 1234 the base is 46500 + 34 * 40 = 47860, so the first test starts at 47863 and
// the next at 47866. Processes whose ids differ modulo 40 begin at least 40 ports apart.
int nextBase() {
  // Each test its own range of ports, apart from the manager's tests.
  static int base = 46500 + (::getpid() % 40) * 40;
  return base += 3;
}

// The hooks and the send run on the printer's threads and write what they see into the fields
// below, under mu, and wake cv; a test prints over HTTP, waits with waitFor, then looks at the
// records. The settings live here and not in the printer, so they survive when a test replaces vp
// to play a restart.
class VirtualPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.Enabled = true;
    settings.Port = nextBase();
    vp = make();
  }
  void TearDown() override {
    // The printer goes first: its destructor waits for sends that still use the records, and these
    // are destroyed after TearDown.
    vp.reset();
    session.cancel();
  }

  std::unique_ptr<VirtualPrinter> make() {
    VirtualPrinter::Hooks h;
    h.SpoolDir = spool().string();
    h.Log = Logger({sink}, Level::Debug);
    h.Settings = [this] {
      std::lock_guard lock(mu);
      return settings;
    };
    h.Update = [this](const std::function<void(Settings&)>& change) {
      std::lock_guard lock(mu);
      // The change is applied even when saveErr is set, so a failed save leaves the new settings
      // in memory.
      change(settings);
      ++saves;
      return saveErr;
    };
    h.Token = [this]() -> Result<std::string> {
      if (tokenErr) return Fail(tokenErr);
      return std::string("T0k");
    };
    h.Emit = [this](const std::string& kind, const std::any& payload) {
      std::lock_guard lock(mu);
      events.push_back(kind);
      // The cast throws if "print-job" ever carries something other than a PrintJobView, so the
      // payload's type is tested along the way.
      if (kind == "print-job") views.push_back(std::any_cast<PrintJobView>(payload));
      cv.notify_all();
    };
    h.Changed = [] {};
    h.Registrar = reg;
    h.OtherPrinters = [this](const Context&) {
      // Counted to show how often the list is really read and how often it comes from the cache.
      ++physicalReads;
      return std::vector<std::string>{"HP LaserJet"};
    };
    return std::make_unique<VirtualPrinter>(std::move(h));
  }

  // The request is recorded before sendErr is looked at, so a failed send also appears in sent.
  SendFunc sender() {
    return [this](const Context&, const SendRequest& r) -> Result<SendResult> {
      std::lock_guard lock(mu);
      sent.push_back(r);
      cv.notify_all();
      if (sendErr) return Fail(sendErr);
      return SendResult{.JobUUID = "job-1", .Status = "received", .Record = std::string("record")};
    };
  }
  void attach() { vp->Attach(session.ctx, sender()); }
  fs::path spool() const { return dir.path / "spool"; }
  // Asked of the view, because the start may have moved on from the configured port.
  int port() { return vp->View(Background()).Port; }

  // Prints a document to the queue's path.
  void print(const std::string& path, const std::string& doc, const std::string& name = "informe") {
    auto bytes =
        ipp::Encode(printertest::Request(0x0002, {ipp::Attribute{"job-name", {ipp::Value::Name(name)}}}));
    ASSERT_TRUE(bytes);
    auto r = printertest::Post(port(), path, *bytes + doc);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Events wake it at once; what no event announces (the registrar's list) is
  // looked at again every few milliseconds.
  bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::unique_lock lock(mu);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv.wait_for(lock, 20ms);
    }
    return true;
  }

  TempDir dir;
  std::shared_ptr<MemoryRegistrar> reg = std::make_shared<MemoryRegistrar>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  CancelContext session = WithCancel(Background());
  std::mutex mu;
  std::condition_variable cv;
  Settings settings;
  int saves = 0;
  // Unset, they let the hooks and the send succeed. An Error counts as true when it holds a
  // failure, so ASSERT_FALSE on a returned one means that the call worked.
  Error saveErr, tokenErr, sendErr;
  std::vector<std::string> events;
  std::vector<PrintJobView> views;
  std::vector<SendRequest> sent;
  // Atomic because the hook changes it without taking mu.
  std::atomic<int> physicalReads{0};
  std::unique_ptr<VirtualPrinter> vp;
};

// No printer of its own, but defaults for two fields: it shows what a document gets from its
// channel without the person.
const Channel kFacturas{.UUID = "ch-f",
                        .Slug = "facturas",
                        .Name = "Facturas",
                        .DedicatedPrinter = false,
                        .Defaults = {{"tipo", "factura"}, {"urgente", false}}};
// The slug has a capital, while its queue is printed to, and reported as the source, in lower
// case. Having no defaults, it must give a send without fields.
const Channel kVentas{
    .UUID = "ch-v", .Slug = "Ventas", .Name = "Ventas", .DedicatedPrinter = true, .Defaults = {}};

TEST_F(VirtualPrinterTest, TheDefaultChannelTakesWhatTheGeneralQueueReceives) {
  settings.DefaultChannel = "ch-f";
  attach();
  vp->SetChannels({kFacturas});
  print("/ipp/print/general/T0k", "%PDF-1.7 body");
  // "printed" is emitted after the files are removed and the log line is written, so the checks
  // below need no further wait.
  ASSERT_TRUE(waitFor([&] { return std::count(events.begin(), events.end(), "printed") == 1; }));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Channel, "ch-f");
  EXPECT_EQ(sent[0].SourceRef, "general");
  EXPECT_EQ(sent[0].ShownName, "informe.pdf");
  EXPECT_EQ(sent[0].Fields.at("tipo"), "factura");
  EXPECT_FALSE(fs::exists(fsutil::FromUtf8(sent[0].Path)));  // the spool file goes after the send
  EXPECT_FALSE(fs::exists(fsutil::FromUtf8(sent[0].Path + ".json")));
  EXPECT_THAT(sink->Text(), HasSubstr("msg=\"printer: sent\" name=informe.pdf job=job-1 status=received"));
  EXPECT_TRUE(vp->PrintJobs().empty());
}

// The general default and AlwaysAsk are both set, so either of them winning over the queue's own
// channel would show as ch-f or as no send.
TEST_F(VirtualPrinterTest, ADedicatedQueueSendsIntoItsChannelEvenWhenAsked) {
  settings.DefaultChannel = "ch-f";
  settings.AlwaysAsk = true;
  settings.Forward = "HP LaserJet";  // kept and shown only
  attach();
  vp->SetChannels({kFacturas, kVentas});
  // The general queue and that of kVentas; kFacturas adds none. The registration is not finished
  // when SetChannels returns, hence the wait.
  ASSERT_TRUE(waitFor([&] { return reg->Printers().size() == 2; }));
  print("/ipp/print/ventas/T0k", "%PDF-1.7 body");
  ASSERT_TRUE(waitFor([&] { return sent.size() == 1; }));
  EXPECT_EQ(sent[0].Channel, "ch-v");
  EXPECT_EQ(sent[0].SourceRef, "ventas");
  EXPECT_TRUE(sent[0].Fields.empty());
}

TEST_F(VirtualPrinterTest, AskedOrWithoutADefaultTheDocumentWaitsWithItsSideFile) {
  // Two ways to the same result: asked although a default is set, then not asked but without a
  // default.
  for (bool ask : {true, false}) {
    SCOPED_TRACE(ask);
    settings.AlwaysAsk = ask;
    settings.DefaultChannel = ask ? "ch-f" : "";
    attach();
    vp->SetChannels({kFacturas});
    print("/ipp/print/general/T0k", "%PDF-1.7 body", "Factura 12");
    ASSERT_TRUE(waitFor([&] { return views.size() == 1; }));
    auto jobs = vp->PrintJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].Name, "Factura 12.pdf");
    // "%PDF-1.7 body" is 8 + 1 + 4 = 13 bytes; the IPP message in front of it is not counted.
    EXPECT_EQ(jobs[0].Bytes, 13);
    EXPECT_EQ(views[0].ID, jobs[0].ID);
    // A missing side file becomes an empty text, which does not parse, so the next line fails
    // cleanly. The file is written before the event that was waited for.
    auto side = json::Parse(fsutil::ReadFile(fsutil::FromUtf8(jobs[0].Path + ".json")).value_or(""));
    ASSERT_TRUE(side);
    EXPECT_EQ((*side)["name"], "Factura 12.pdf");
    EXPECT_EQ((*side)["bytes"], 13);
    EXPECT_TRUE(timeutil::ParseRFC3339((*side)["at"].get<std::string>()));
    EXPECT_TRUE(sent.empty());

    // The person picks the channel; their value wins over the default.
    ASSERT_FALSE(vp->ResolvePrintJob(jobs[0].ID, "ch-f", {{"tipo", "albaran"}, {"extra", 1}}));
    ASSERT_TRUE(
        waitFor([&] { return sent.size() == 1 && std::count(events.begin(), events.end(), "printed"); }));
    EXPECT_EQ(sent[0].SourceRef, "general");
    // The defaults tipo=factura and urgente=false meet tipo=albaran and extra=1: tipo is replaced,
    // urgente stays and extra is added, which gives three fields.
    EXPECT_EQ(sent[0].Fields, (Fields{{"tipo", "albaran"}, {"urgente", false}, {"extra", 1}}));
    EXPECT_FALSE(fs::exists(fsutil::FromUtf8(jobs[0].Path)));
    EXPECT_FALSE(fs::exists(fsutil::FromUtf8(jobs[0].Path + ".json")));
    vp->Detach();
    // The second round waits for exactly one view and one send, so what the first one recorded has
    // to go.
    sent.clear();
    views.clear();
    events.clear();
  }
}

// No channels are set, which does not stop the send to ch-f: it merely has no defaults. The
// failure then brings the document into the waiting list.
TEST_F(VirtualPrinterTest, AFailedSendKeepsTheJobForThePerson) {
  settings.DefaultChannel = "ch-f";
  sendErr = NewError("tarnel: 500");
  attach();
  print("/ipp/print/general/T0k", "RaS2 raster", "scan");
  ASSERT_TRUE(waitFor([&] { return views.size() == 1; }));
  auto jobs = vp->PrintJobs();
  ASSERT_EQ(jobs.size(), 1u);
  // Not a PDF: sent as it is, under the name of what it is.
  EXPECT_EQ(jobs[0].Name, "scan.pwg");
  EXPECT_THAT(sink->Text(), HasSubstr("msg=\"printer: job is not a PDF; sending as is\" queue=general"));
  // Logged before keepPending emits its event, so it is already there once views has an entry.
  EXPECT_THAT(sink->Text(), HasSubstr("msg=\"printer: send failed; job kept for a retry\" name=scan.pwg"));
  EXPECT_TRUE(fs::exists(fsutil::FromUtf8(jobs[0].Path + ".json")));
}

TEST_F(VirtualPrinterTest, ResolveAndDiscardErrors) {
  attach();
  print("/ipp/print/general/T0k", "%PDF-1.7 body");
  ASSERT_TRUE(waitFor([&] { return views.size() == 1; }));
  const int64_t id = vp->PrintJobs()[0].ID;
  // Tried while attached, since the session is checked before the number; after Detach the same
  // call would say "not connected".
  EXPECT_EQ(vp->ResolvePrintJob(42, "ch-f", {}).Text(), "print job 42 is gone");
  vp->Detach();
  EXPECT_EQ(vp->ResolvePrintJob(id, "ch-f", {}).Text(), "not connected");
  ASSERT_EQ(vp->PrintJobs().size(), 1u);  // still waiting
  const std::string path = vp->PrintJobs()[0].Path;
  // An unknown number must leave the waiting job alone; the next call removes the real one with
  // both its files.
  vp->DiscardPrintJob(42);
  vp->DiscardPrintJob(id);
  EXPECT_TRUE(vp->PrintJobs().empty());
  EXPECT_FALSE(fs::exists(fsutil::FromUtf8(path)));
  EXPECT_FALSE(fs::exists(fsutil::FromUtf8(path + ".json")));
}

TEST_F(VirtualPrinterTest, SideFilesAreAdoptedOnceAfterARestartAboveTheHighestNumber) {
  fs::create_directories(spool());
  // Both side files carry id 3, which adoption does not use. Their 12 bytes are those of "%PDF-1.7
  // old": 8 + 1 + 3.
  auto write = [&](const std::string& doc, const std::string& name) {
    std::ofstream(spool() / doc) << "%PDF-1.7 old";
    std::ofstream(spool() / (doc + ".json"))
        << R"({"id": 3, "name": ")" << name << R"(", "bytes": 12, "at": "2026-12-15T08:01:47.5+01:00"})";
  };
  // Written in reverse, so that a.pdf getting the lower number shows the sorting by path.
  write("job-002-general.pdf", "b.pdf");
  write("job-001-general.pdf", "a.pdf");
  // Three files that must not become jobs: a side file without its document, one that is not JSON,
  // and the ports file, which shares the extension but is left out by name.
  std::ofstream(spool() / "job-009-general.pdf.json") << R"({"name": "orphan.pdf"})";
  std::ofstream(spool() / "job-010-general.pdf") << "%PDF";
  std::ofstream(spool() / "job-010-general.pdf.json") << "{broken";
  std::ofstream(spool() / "ports.json") << R"({"MORVIK_Tarnel": "ipp://x"})";

  attach();
  // Adoption runs inside attach, so the list is complete here without a wait.
  auto jobs = vp->PrintJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].ID, 100001);
  EXPECT_EQ(jobs[0].Name, "a.pdf");
  EXPECT_EQ(jobs[1].ID, 100002);
  EXPECT_EQ(jobs[1].Name, "b.pdf");
  EXPECT_EQ(jobs[1].Bytes, 12);
  EXPECT_FALSE(fs::exists(spool() / "job-009-general.pdf.json"));  // its document is gone
  EXPECT_TRUE(fs::exists(spool() / "job-010-general.pdf.json"));   // unreadable: kept
  EXPECT_EQ(fsutil::ReadFile(spool() / "ports.json").value_or(""), R"({"MORVIK_Tarnel": "ipp://x"})");

  // Sending one and starting again lists the other once, under its number.
  ASSERT_FALSE(vp->ResolvePrintJob(100001, "ch-f", {}));
  // The wait is needed before the second attach: the job has already left the list, and a start
  // reads the folder again, so its files must be gone by then.
  ASSERT_TRUE(waitFor([&] { return std::count(events.begin(), events.end(), "printed") == 1; }));
  vp->Detach();
  attach();
  jobs = vp->PrintJobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ID, 100002);

  // A new process adopts it again; a document received then takes a number
  // of its own.
  vp->Detach();
  vp.reset();
  vp = make();
  attach();
  print("/ipp/print/general/T0k", "%PDF new");
  ASSERT_TRUE(waitFor([&] { return views.size() == 1; }));
  jobs = vp->PrintJobs();
  ASSERT_EQ(jobs.size(), 2u);
  // The new object starts with an empty list, so b.pdf, which was 100002 before, is now the first
  // one adopted.
  EXPECT_EQ(jobs[1].ID, 100001);
  EXPECT_EQ(jobs[1].Name, "b.pdf");
  // The received job has the smaller number and so comes first in the list, although it arrived
  // last.
  EXPECT_LT(jobs[0].ID, 100000);
  EXPECT_NE(jobs[0].Path, jobs[1].Path);
}

TEST_F(VirtualPrinterTest, APortChosenOnceIsSavedAndTheViewShowsIt) {
  auto held =
      std::make_unique<web::HttpServer>([](web::Request&) { return web::Response{}; }, web::Options{});
  const int64_t first = settings.Port;
  // Holding the configured port forces the start to take another one.
  ASSERT_FALSE(held->Listen("127.0.0.1:" + std::to_string(first)));
  attach();
  // The next free one: usually first + 1, unless a test beside this one holds it.
  EXPECT_GT(settings.Port, first);
  ASSERT_TRUE(waitFor([&] { return reg->Printers().size() == 1; }));
  PrinterView v = vp->View(Background());
  EXPECT_TRUE(v.Running);
  EXPECT_EQ(v.Port, settings.Port);
  ASSERT_EQ(v.Queues.size(), 1u);
  EXPECT_TRUE(v.Queues[0].Registered);
  EXPECT_THAT(v.Physical, ElementsAre("HP LaserJet"));
  json::Ordered j = v.ToJson();
  EXPECT_TRUE(j["pending"].is_array());
  EXPECT_FALSE(j.contains("error"));
  vp->View(Background());
  // Two views, one reading: the second falls within the default PhysicalEvery.
  EXPECT_EQ(physicalReads, 1);  // cached for a minute
}

TEST_F(VirtualPrinterTest, AStartThatFailsIsShownAndAMissingTokenLeavesTheQueuesOpen) {
  std::vector<std::unique_ptr<web::HttpServer>> held;
  for (int p = 0; p < 20; ++p) {
    auto s = std::make_unique<web::HttpServer>([](web::Request&) { return web::Response{}; }, web::Options{});
    // A port that cannot be taken here is held by someone else, which serves the test as well; the
    // servers that did listen are kept so that their ports stay occupied.
    if (!s->Listen("127.0.0.1:" + std::to_string(settings.Port + p))) held.push_back(std::move(s));
  }
  attach();
  PrinterView v = vp->View(Background());
  EXPECT_FALSE(v.Running);
  // The failed start is not returned by attach; the view's error is where it shows.
  EXPECT_THAT(v.Error, ::testing::StartsWith("printer: no free port from " + std::to_string(settings.Port)));
  EXPECT_TRUE(v.ToJson()["queues"].is_array());
  EXPECT_THAT(sink->Text(), HasSubstr("msg=\"printer: could not start\""));
  // The ports are freed so that the second start can succeed, which must also clear the error of
  // the first.
  held.clear();
  vp->Detach();

  tokenErr = NewError("secrets: locked");
  attach();
  EXPECT_THAT(sink->Text(), HasSubstr("the queues stay open to any local process"));
  EXPECT_EQ(vp->View(Background()).Error, "");
  // Printed to the path without a token, which is accepted because the manager was started with an
  // empty one.
  print("/ipp/print", "%PDF-1.7 body");
  ASSERT_TRUE(waitFor([&] { return views.size() == 1; }));
}

TEST_F(VirtualPrinterTest, SwitchingOffRemovesTheOSPrintersAndKeepsTheWaitingJobs) {
  settings.Enabled = false;
  // With the printer disabled the session is still remembered, and that is what lets SetPrinter
  // start it below.
  attach();
  EXPECT_FALSE(vp->View(Background()).Running);
  ASSERT_FALSE(vp->SetPrinter(Background(), true, "", false, ""));
  EXPECT_TRUE(settings.Enabled);
  ASSERT_TRUE(waitFor([&] { return reg->Printers().size() == 1; }));
  print("/ipp/print/general/T0k", "%PDF-1.7 body");
  ASSERT_TRUE(waitFor([&] { return views.size() == 1; }));

  ASSERT_FALSE(vp->SetPrinter(Background(), false, "ch-f", true, "HP LaserJet"));
  // No wait is needed: SetPrinter removes the registrations before it returns.
  EXPECT_TRUE(reg->Printers().empty());
  PrinterView v = vp->View(Background());
  EXPECT_FALSE(v.Running);
  EXPECT_EQ(v.DefaultChannel, "ch-f");
  EXPECT_TRUE(v.AlwaysAsk);
  EXPECT_EQ(v.Forward, "HP LaserJet");
  EXPECT_EQ(v.Pending.size(), 1u);

  // Without a session switching on only saves.
  vp->Detach();
  saveErr = NewError("config: disk full");
  // The error comes back before any start is tried, while the hook has already changed the
  // settings in memory; hence enabled below, but not running.
  EXPECT_EQ(vp->SetPrinter(Background(), true, "", false, "").Text(), "config: disk full");
  EXPECT_TRUE(settings.Enabled);  // kept in memory
  EXPECT_FALSE(vp->View(Background()).Running);
}

}  // namespace
}  // namespace tarnel::printer
