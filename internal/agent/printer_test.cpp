// The virtual printer inside a running agent: a document printed to it by a
// real IPP client reaches the stand-in Tarnel's channel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/base/proc.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::tarnel::testing::eventually;

class AgentPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves out the test body, but TearDown still runs, so it has to cope with a
    // runner, an agent and a folder that were not made.
    if (!proc::LookPath("ipptool")) GTEST_SKIP() << "peer unavailable: ipptool is not installed";
    // No print system to register with: the queues are served all the same.
    ::setenv("CUPS_SERVER", "127.0.0.1:9", 1);
    dir = ::tarnel::testing::MakeTempDir("tarnel-agent-printer");
    stub::Seed seed;
    // The one ask field has a default, so applying this configuration puts tipo=factura into the
    // channel's Defaults, and a document can go to ch-f without a person answering.
    seed.Config = {
        {"limits", {{"heartbeat_seconds", 1}}},
        {"channels",
         {{{"uuid", "ch-f"},
           {"name", "Facturas"},
           {"slug", "facturas"},
           {"dedicated_printer", false},
           {"ask", {{{"key", "tipo"}, {"label", "Tipo"}, {"type", "text"}, {"default", "factura"}}}}}}}};
    tarnel = std::make_unique<stub::Tarnel>(seed);
    secrets = std::make_shared<config::FileSecrets>(dir / "secrets.json", false);
  }
  void TearDown() override {
    // Run uses the agent from the runner's thread, so the order is cancel, join, and then Close. A
    // test that ended before start() reached its last line has no thread to join.
    if (runner.joinable()) {
      run_cancel();
      runner.join();
    }
    if (agent) {
      Error err = agent->Close();
      EXPECT_FALSE(err);
    }
    ::unsetenv("CUPS_SERVER");
    // With an error code the removal reports failure instead of throwing, so a leftover file does
    // not fail a test that passed.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Configuration and token are on disk before the agent is made, because it loads both from
  // there. A failed ASSERT returns from start() and not from the test, whose next wait on the log
  // then fails.
  void start(const config::PrinterSettings& printer) {
    auto file = config::Load(dir);
    ASSERT_TRUE(file);
    config::Account a;
    a.Tarnel = tarnel->URL();
    a.Tenant = tarnel->TenantUUID();
    a.Active = true;
    // The record is taken back from Upsert because its ID is the key under which the token is
    // stored below.
    a = (*file)->Upsert(a);
    (*file)->UpdatePrinter([&](config::PrinterSettings& p) { p = printer; });
    // An Error tests true when something failed, so ASSERT_FALSE here asks for success.
    ASSERT_FALSE((*file)->Save());
    ASSERT_FALSE(secrets->Set(Background(), a.ID, tarnel->Token()));
    Agent::Options opts;
    opts.Log = Logger({log}, Level::Debug);
    opts.Secrets = secrets;
    auto made = Agent::New(dir, opts);
    ASSERT_TRUE(made) << made.error().Text();
    agent = std::move(*made);
    auto [c, cancel] = WithCancel(Background());
    // Kept before the thread starts, so that a joinable runner has a cancel to go with it.
    run_cancel = cancel;
    runner = std::thread([this, c = c] { agent->Run(c); });
  }

  // Prints with ipptool to the general queue; true when the server took it.
  bool print(int port, const std::string& token) {
    // The unnamed streams close at the end of their statements, so both files are complete before
    // ipptool opens them.
    std::ofstream(dir / "doc.pdf") << "%PDF-1.7\n1 0 obj <<>> endobj\n%%EOF\n";
    // ipptool fills in $uri and $filename from its command line. The STATUS line makes any other
    // answer a failed run, which is how print() learns that the server refused the document.
    std::ofstream(dir / "print.test")
        << "{\n NAME \"print\"\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
           " ATTR charset attributes-charset utf-8\n"
           " ATTR naturalLanguage attributes-natural-language en\n"
           " ATTR uri printer-uri $uri\n ATTR name requesting-user-name ana\n"
           " ATTR name job-name \"Factura 7\"\n"
           " ATTR mimeMediaType document-format application/pdf\n"
           " FILE $filename\n STATUS successful-ok\n}\n";
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    // The path names the queue, general, and ends with its token.
    auto out =
        proc::Run(ctx, {.program = "ipptool",
                        .args = {"-f", (dir / "doc.pdf").string(),
                                 "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/general/" + token,
                                 (dir / "print.test").string()}});
    cancel();
    return out && out->Success();
  }

  fs::path dir;
  std::unique_ptr<stub::Tarnel> tarnel;
  std::shared_ptr<config::Secrets> secrets;
  // Made with the fixture rather than in start(), so log->Text() can be read at any point of a
  // test.
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::unique_ptr<Agent> agent;
  CancelFunc run_cancel;
  // Must be joined before the fixture goes: destroying a thread that is still joinable ends the
  // whole program.
  std::thread runner;
};

TEST_F(AgentPrinter, ADocumentOnTheGeneralQueueGoesIntoTheDefaultChannel) {
  const int port = testpeers::FreePort();
  start({.Enabled = true,
         .Port = port,
         .DefaultChannel = "ch-f",
         .AlwaysAsk = false,
         .Forward = "",
         .Token = ""});
  // The saved settings are read after the server listens, since start() gave an empty token and
  // the queue's address needs the one the agent has by then.
  ASSERT_TRUE(eventually([&] { return log->Text().find("IPP server listening") != std::string::npos; }))
      << log->Text();
  const config::PrinterSettings saved = agent->Cfg().Printer();
  ASSERT_FALSE(saved.Token.empty());
  ASSERT_TRUE(print(static_cast<int>(saved.Port), saved.Token)) << log->Text();

  ASSERT_TRUE(eventually([&] { return tarnel->Jobs().size() == 1; })) << log->Text();
  nlohmann::json job = tarnel->Jobs()[0];
  // The name comes from the IPP job-name with the extension added: "Factura 7" becomes "Factura
  // 7.pdf", whatever the file on disk was called.
  EXPECT_EQ(job["file_name"], "Factura 7.pdf") << job.dump();
  EXPECT_EQ(job["source"], "printer");
  EXPECT_EQ(job["source_ref"], "general");
  // Sent, the spool file is gone.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(dir / "spool"))
      if (e.path().filename().string().starts_with("job-")) return false;
    return true;
  }));
  // The line follows the spool file's removal.
  EXPECT_TRUE(eventually([&] {
    return log->Text().find("msg=\"printer: sent\" name=\"Factura 7.pdf\"") != std::string::npos;
  })) << log->Text();
  EXPECT_EQ(log->Text().find(saved.Token), std::string::npos);  // the queue token is never logged
}

// A waiting document belongs to the agent, not to the session that received
// it: it is still listed after the session is replaced, and the next one sends it.
TEST_F(AgentPrinter, AWaitingDocumentOutlivesItsSessionAndTheNextOneSendsIt) {
  // With no default channel and AlwaysAsk set, the document is held in PrintJobs until
  // ResolvePrintJob names a channel.
  start({.Enabled = true,
         .Port = testpeers::FreePort(),
         .DefaultChannel = "",
         .AlwaysAsk = true,
         .Forward = "",
         .Token = ""});
  ASSERT_TRUE(eventually([&] { return log->Text().find("IPP server listening") != std::string::npos; }))
      << log->Text();
  const config::PrinterSettings saved = agent->Cfg().Printer();
  ASSERT_TRUE(print(static_cast<int>(saved.Port), saved.Token)) << log->Text();
  ASSERT_TRUE(eventually([&] { return agent->Features().Printer().PrintJobs().size() == 1; })) << log->Text();
  const int64_t id = agent->Features().Printer().PrintJobs()[0].ID;

  // Holding the old session keeps its address in use, so the comparison below cannot mistake a new
  // session made at the same address for this one.
  std::shared_ptr<Session> first = agent->CurrentSession();
  // Switching to the account that is already active still replaces the session, which is all this
  // test wants from it.
  ASSERT_FALSE(agent->Accounts().Switch(agent->Cfg().Active()->ID));
  ASSERT_TRUE(eventually([&] {
    std::shared_ptr<Session> s = agent->CurrentSession();
    return s && s != first && agent->Held().Remote();
  }));
  // The list belongs to the printer in the agent's holder. The session's feature detaches from
  // that printer when it ends and does not destroy it, so the job and its ID remain.
  std::vector<printer::PrintJobView> waiting = agent->Features().Printer().PrintJobs();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].ID, id) << "held, not adopted again from its side file";
  // The new session starts the printer again once its first pull is done.
  ASSERT_TRUE(eventually([&] { return agent->Snapshot().Printer.Running; }));
  EXPECT_EQ(agent->Snapshot().Printer.Pending.size(), 1u);
  // Stands for the person's answer: the channel, and a value for tipo given explicitly instead of
  // left to its default.
  ASSERT_FALSE(agent->Features().Printer().ResolvePrintJob(waiting[0].ID, "ch-f", {{"tipo", "albarán"}}));
  ASSERT_TRUE(eventually([&] { return tarnel->Jobs().size() == 1; })) << log->Text();
  EXPECT_EQ(tarnel->Jobs()[0]["source_ref"], "general");
  EXPECT_TRUE(agent->Features().Printer().PrintJobs().empty());
}

// cupsd as this computer's print system: the agent registers its queue there
// and a PDF printed with lp goes through it into the channel.
TEST_F(AgentPrinter, APdfPrintedThroughCupsdReachesTheChannel) {
  for (const char* tool : {"cupsd", "lpadmin", "lp", "lpstat", "gs"}) {
    if (!proc::LookPath(tool)) GTEST_SKIP() << "peer unavailable: " << tool << " is not installed";
  }
  if (::geteuid() != 0 || !fs::exists("/usr/lib/cups/filter/pdftopdf"))
    GTEST_SKIP() << "peer unavailable: cupsd needs root and cups-filters here";
  // Declared before the cupsd guard and so destroyed after it: the lock is let go once this test's
  // cupsd has ended.
  testpeers::HostLock cups_lock("cupsd");  // one cupsd of the tests at a time
  const fs::path c = dir / "cups";
  for (const char* d : {"spool", "cache", "state", "log", "tmp", "conf/ppd", "conf/ssl"})
    fs::create_directories(c / d);
  // Mode 1777, as on /tmp, lets filters running as another user create their files here.
  fs::permissions(c / "tmp", fs::perms::all | fs::perms::sticky_bit);
  // Adds search permission from the test's folder up to, but not including, the system's temporary
  // folder. For /tmp/x that changes /tmp/x and stops at /tmp.
  for (fs::path p = dir; p.has_relative_path() && p != fs::temp_directory_path(); p = p.parent_path()) {
    std::error_code ec;  // cupsd's filters run as another user
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add, ec);
  }
  const int cups_port = testpeers::FreePort();
  std::ofstream(c / "conf/cups-files.conf")
      << "ServerRoot " << (c / "conf").string() << "\nRequestRoot " << (c / "spool").string() << "\nCacheDir "
      << (c / "cache").string() << "\nStateDir " << (c / "state").string() << "\nTempDir "
      << (c / "tmp").string() << "\nAccessLog " << (c / "log/access_log").string() << "\nErrorLog "
      << (c / "log/error_log").string() << "\nPageLog " << (c / "log/page_log").string() << "\n";
  // Listens on loopback and asks for no authentication, so the agent can register its queue
  // without a password.
  std::ofstream(c / "conf/cupsd.conf")
      << "LogLevel info\nListen 127.0.0.1:" << cups_port
      << "\nBrowsing Off\nBrowseLocalProtocols none\nDefaultShared No\nWebInterface No\nDefaultAuthType "
         "None\n"
         "MaxLogSize 0\n<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
         "<Location /admin>\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
         "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  // Set before any thread of the test starts: they read the environment.
  const std::string server = "127.0.0.1:" + std::to_string(cups_port);
  ::setenv("CUPS_SERVER", server.c_str(), 1);
  auto cups = WithCancel(Background());
  std::thread cupsd([&] {
    // With -f cupsd stays in the foreground, so this call lasts as long as the scheduler does and
    // cancelling its context stops it.
    auto out = proc::Run(cups.ctx, {.program = "cupsd",
                                    .args = {"-f", "-c", (c / "conf/cupsd.conf").string(), "-s",
                                             (c / "conf/cups-files.conf").string()}});
    (void)out;  // it runs until the test ends it
  });
  // Stops and joins cupsd on every way out of the test, a failed ASSERT included. The thread
  // refers to locals declared above, so it must end before they do. The agent is still running
  // then; TearDown stops it later.
  struct StopCupsd {
    CancelContext& cups;
    std::thread& t;
    ~StopCupsd() {
      cups.cancel();
      t.join();
    }
  } stop_cupsd{cups, cupsd};
  // The tools inherit CUPS_SERVER from this process, so lp and lpstat talk to the test's cupsd and
  // not to the computer's own.
  auto tool = [&](const std::string& program, std::vector<std::string> args) {
    auto [ctx, cancel] = WithTimeout(Background(), 60s);
    auto out = proc::Run(ctx, {.program = program, .args = std::move(args)});
    cancel();
    return out;
  };
  ASSERT_TRUE(eventually([&] {
    // A stopped scheduler is reported as "is not running", which does not contain "is running", so
    // the search tells the two apart.
    auto out = tool("lpstat", {"-r"});
    return out && out->output.find("is running") != std::string::npos;
  }));
  // A real page is drawn because the CUPS filters have to parse it; the bare text that print()
  // sends would not do.
  auto pdf =
      tool("gs", {"-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-o", (dir / "page.pdf").string(), "-c",
                  "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Factura) show showpage"});
  ASSERT_TRUE(pdf && pdf->Success());

  start({.Enabled = true,
         .Port = testpeers::FreePort(),
         .DefaultChannel = "ch-f",
         .AlwaysAsk = false,
         .Forward = "",
         .Token = ""});
  // lp needs the queue to exist in cupsd, so printing waits for the registration and not merely
  // for the IPP server.
  ASSERT_TRUE(eventually([&] {
    return log->Text().find("msg=\"printer registered\" name=MORVIK_Tarnel") != std::string::npos;
  })) << log->Text();
  auto printed = tool("lp", {"-d", "MORVIK_Tarnel", "-t", "Factura 8", (dir / "page.pdf").string()});
  ASSERT_TRUE(printed && printed->Success()) << (printed ? printed->output : printed.error().Text());
  ASSERT_TRUE(eventually([&] { return tarnel->Jobs().size() == 1; }, 60s)) << log->Text();
  nlohmann::json job = tarnel->Jobs()[0];
  EXPECT_EQ(job["file_name"], "Factura 8.pdf") << job.dump();
  EXPECT_EQ(job["source"], "printer");
  EXPECT_EQ(job["source_ref"], "general");
  EXPECT_EQ(log->Text().find(agent->Cfg().Printer().Token), std::string::npos);
  // CUPS follows the job until the printer calls it done: its backend, if the
  // test ended before that, went on asking a printer that had gone.
  EXPECT_TRUE(eventually(
      [&] {
        // lpstat -o lists unfinished jobs, so empty output means the job is done. Success is
        // checked too, since a failed call may also leave the output empty.
        auto out = tool("lpstat", {"-o", "MORVIK_Tarnel"});
        return out && out->Success() && out->output.empty();
      },
      60s));
}

}  // namespace
}  // namespace tarnel::agent
