// Real IPP clients against the server: ipptool with CUPS' stock tests and our
// own, each once with chunked requests and once with Content-Length, and
// cupsd spooling to the virtual printer as a computer's print system would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/printer/manager.hpp"
#include "internal/printer/server_fixture_test.hpp"
#include "tests/support/peers/peers.hpp"

namespace tarnel::printer {
namespace {

using namespace printertest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs real print clients and a real cupsd against the virtual printer and checks what arrives.
// Tools are started through run, which bounds their time, and the documents come from makePdf. The
// ipptool tests talk to the fixture's server directly. The Cupsd class writes its own
// configuration, starts the daemon on a loopback port and points the CUPS tools at it through
// CUPS_SERVER. The last test joins all parts: a Manager registers its queues in that cupsd, and a
// document printed there has to come back through OnJob.
constexpr const char* kStockTests = "/usr/share/cups/ipptool";

Result<proc::Output> run(const std::string& program, std::vector<std::string> args,
                         std::vector<std::pair<std::string, std::string>> env = {},
                         std::chrono::seconds limit = 60s) {
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  auto out = proc::Run(ctx, {.program = program, .args = std::move(args), .env = std::move(env)});
  // Ends the context as soon as the program is done, rather than leaving it until the limit
  // passes.
  cancel();
  return out;
}

// A PDF of one A4 page made by Ghostscript.
Error makePdf(const fs::path& dir, const fs::path& pdf) {
  // The stream is a temporary that closes at the end of this statement, so the page is completely
  // on disk before gs reads it.
  std::ofstream(dir / "page.ps")
      << "%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Test page) show "
         "showpage\n";
  auto out = run("gs", {"-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sPAPERSIZE=a4", "-o",
                        pdf.string(), (dir / "page.ps").string()});
  // Two failures are told apart: gs could not be run, or it ran and ended badly, in which case its
  // own output becomes the error text.
  if (!out) return out.error();
  if (!out->Success()) return Errorf("gs: %s", out->output);
  return {};
}

class IpptoolPeer : public ServerFixture {
 protected:
  void SetUp() override {
    // The tools are looked for before the base class sets anything up.
    for (const char* tool : {"ipptool", "gs"}) {
      if (!proc::LookPath(tool)) PEER_UNAVAILABLE(std::string(tool) + " is not installed");
    }
    // Checked separately, because ipptool can be installed without the stock test files.
    if (!fs::exists(fs::path(kStockTests) / "print-job.test")) PEER_UNAVAILABLE("CUPS' stock ipptool tests");
    ServerFixture::SetUp();
    pdf = dir.path / "document-a4.pdf";
    ASSERT_FALSE(makePdf(dir.path, pdf));
  }

  // Runs one test file in both transfer modes; the report when it fails.
  void expectPass(const std::string& test_file, const std::string& path = "/ipp/print") {
    // With -C the request is sent chunked, with -L it has a Content-Length. Every call thus runs
    // the test twice, and a test that prints leaves two documents.
    for (const char* mode : {"-C", "-L"}) {
      auto out = run("ipptool", {"-t", mode, "-T", "20", "-f", pdf.string(),
                                 "ipp://127.0.0.1:" + std::to_string(port) + path, test_file});
      ASSERT_TRUE(out) << out.error().Text();
      // A failed run does not stop the loop, so the other transfer mode is still tried and
      // reported.
      EXPECT_EQ(out->exit_code, 0) << test_file << " " << mode << "\n" << out->output;
    }
  }

  fs::path pdf;
};

TEST_F(IpptoolPeer, StockTestsPass) {
  Start();
  for (const char* t : {"get-printer-attributes.test", "print-job.test", "create-job.test", "get-jobs.test",
                        "validate-job.test", "identify-printer.test", "print-job-password.test"}) {
    SCOPED_TRACE(t);
    expectPass((fs::path(kStockTests) / t).string());
  }
  // Every document arrived whole.
  const std::string want = ReadAll(pdf);
  auto jobs = WaitJobs(6);
  ASSERT_EQ(jobs.size(), 6u);  // print-job, create-job and print-job-password, in both modes
  // Compares the bytes and not just the sizes, so leftovers of the chunked framing or a lost end
  // would show.
  for (const auto& j : jobs) EXPECT_EQ(ReadAll(j.Path), want) << j.Path;
}

TEST_F(IpptoolPeer, StockGetJobAttributesNamesTheJobByUriAndIsRefused) {
  // The server names jobs by "job-id" alone: the stock test, which sends only
  // "job-uri", gets client-error-bad-request.
  Start();
  // Started directly because expectPass demands success. The job address satisfies the check for a
  // target, but no "job-id" is found, so the lookup answers 0x0400 before it searches the table.
  // The -v makes ipptool print the status name that is looked for below.
  auto out = run("ipptool", {"-tv", "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/job/1",
                             (fs::path(kStockTests) / "get-job-attributes.test").string()});
  ASSERT_TRUE(out);
  EXPECT_NE(out->exit_code, 0);
  EXPECT_THAT(out->output, ::testing::HasSubstr("client-error-bad-request"));
}

TEST_F(IpptoolPeer, OurTestsPassOnEveryQueueAndWithAToken) {
  server->Queues = {"general", "sales"};
  const std::string ours = std::string(TARNEL_SOURCE_DIR) + "/tests/peers/ipp/virtual-printer.test";
  Start();
  expectPass(ours);
  // Torn down and set up by hand to get a fresh server for the second half; the framework calls
  // TearDown once more at the end.
  TearDown();
  SetUp();
  server->Token = "Zm9vYmFyYmF6cXV4MTIzNA";
  Start();
  // With a token the path has to name the queue and then the token, even for the general queue.
  expectPass(ours, "/ipp/print/general/Zm9vYmFyYmF6cXV4MTIzNA");
}

// ---------------------------------------------------------------------------

// cupsd as a plain process with its folders under dir, on a loopback port.
class Cupsd {
 public:
  // Gives back a running daemon or an error that says what was missing. It does not fail the test
  // itself, so the caller can report the peer as unavailable.
  static Result<std::unique_ptr<Cupsd>> Start(const fs::path& dir) {
    if (::geteuid() != 0) return Fail(NewError("cupsd needs root here"));
    if (!proc::LookPath("cupsd") || !proc::LookPath("lpadmin") || !proc::LookPath("lp")) {
      return Fail(NewError("cupsd, lpadmin or lp is not installed"));
    }
    if (!fs::exists("/usr/lib/cups/filter/pdftopdf")) return Fail(NewError("cups-filters is not installed"));
    // The constructor is private, which rules out make_unique. Constructing the object also takes
    // the host lock, before a port is picked or a process started.
    std::unique_ptr<Cupsd> c(new Cupsd());
    c->dir_ = dir;
    // The conf folder is created as the parent of conf/ppd; the two configuration files below are
    // written into it.
    for (const char* d : {"spool", "cache", "state", "log", "tmp", "conf/ppd", "conf/ssl"}) {
      fs::create_directories(dir / d);
    }
    // These are the rights of a usual temporary folder, 01777: everyone may write, but only remove
    // their own files.
    fs::permissions(dir / "tmp", fs::perms::all | fs::perms::sticky_bit);
    // Its filters run as another user, who must reach the queue's files.
    for (fs::path p = dir; p.has_relative_path() && p != fs::temp_directory_path(); p = p.parent_path()) {
      std::error_code ec;
      // Adds the right to pass through and keeps the other bits. For /tmp/x/cups this touches
      // /tmp/x/cups and /tmp/x and stops before /tmp. The error code is ignored, so a folder that
      // cannot be changed does not end the start.
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add, ec);
    }
    std::ofstream(dir / "conf/cups-files.conf")
        << "ServerRoot " << (dir / "conf").string() << "\nRequestRoot " << (dir / "spool").string()
        << "\nCacheDir " << (dir / "cache").string() << "\nStateDir " << (dir / "state").string()
        << "\nTempDir " << (dir / "tmp").string() << "\nAccessLog " << (dir / "log/access_log").string()
        << "\nErrorLog " << (dir / "log/error_log").string() << "\nPageLog "
        << (dir / "log/page_log").string() << "\n";
    // The port is picked free just before; a start that loses it to another
    // process tries another one.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Only cupsd.conf contains the port, so it is rewritten for each attempt while
      // cups-files.conf stays.
      c->port_ = testpeers::FreePort();
      std::ofstream(dir / "conf/cupsd.conf")
          << "LogLevel info\nListen 127.0.0.1:" << c->port_
          << "\nBrowsing Off\nBrowseLocalProtocols none\nDefaultShared No\nWebInterface No\nDefaultAuthType "
             "None\n"
             "MaxLogSize 0\n<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
             "<Location /admin>\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
             "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
      // The -f keeps cupsd in the foreground, so the child started here is the daemon itself and
      // stopping it ends the daemon.
      auto child = testpeers::Spawn({"cupsd", "-f", "-c", (dir / "conf/cupsd.conf").string(), "-s",
                                     (dir / "conf/cups-files.conf").string()},
                                    {}, (dir / "cupsd.out").string());
      if (!child) return Fail(child.error());
      c->child_ = *child;
      // Up to 100 tries with 50 ms between them, so about five seconds plus the time lpstat takes.
      for (int i = 0; i < 100; ++i) {
        auto out = c->tool("lpstat", {"-r"});
        // The words "is not running" do not contain "is running", so only a daemon that answers
        // ends the wait.
        if (out && out->output.find("is running") != std::string::npos) return c;
        std::this_thread::sleep_for(50ms);
      }
      // The next attempt overwrites child_, so this process has to be stopped first.
      c->child_.Stop();
    }
    return Fail(Errorf("cupsd did not start: %s", ReadAll(dir / "log/error_log")));
  }
  // Also runs after a failed start, when the child was already stopped or never started, so Stop
  // must bear both.
  ~Cupsd() { child_.Stop(); }

  Result<proc::Output> tool(const std::string& program, std::vector<std::string> args) {
    // The variable is set for this one program and not for the test process.
    return run(program, std::move(args), {{"CUPS_SERVER", "127.0.0.1:" + std::to_string(port_)}});
  }
  std::string ErrorLog() const { return ReadAll(dir_ / "log/error_log"); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Cupsd() = default;
  // Held as long as the object lives. The destructor stops the daemon before its members go, so
  // the next test gets the lock only after that.
  testpeers::HostLock lock_{"cupsd"};  // one cupsd of the tests at a time
  fs::path dir_;
  int port_ = 0;
  testpeers::Child child_;
};

// Needs neither ipptool nor the stock tests, so it builds on the plain fixture.
class CupsdPeer : public ServerFixture {};

TEST_F(CupsdPeer, PrintsToTheVirtualPrinter) {
  if (!proc::LookPath("gs")) PEER_UNAVAILABLE("gs is not installed");
  auto cupsd = Cupsd::Start(dir.path / "cups");
  if (!cupsd) PEER_UNAVAILABLE(cupsd.error().Text());
  const fs::path pdf = dir.path / "document-a4.pdf";
  ASSERT_FALSE(makePdf(dir.path, pdf));
  Start();
  Cupsd& c = **cupsd;
  // On a busy machine cupsd sometimes builds the queue before it has read
  // what the printer takes, then refuses the PDF or aborts the job as not
  // printable: the queue is made again, three times at most.
  std::vector<Job> jobs;
  for (int attempt = 0; attempt < 3 && jobs.empty(); ++attempt) {
    // The model "everywhere" makes CUPS ask the printer itself for its abilities, which is why a
    // Get-Printer-Attributes request is expected in the log at the end.
    auto added =
        c.tool("lpadmin", {"-p", "vq", "-E", "-v", "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print",
                           "-m", "everywhere"});
    ASSERT_TRUE(added && added->Success()) << (added ? added->output : added.error().Text());
    auto printed = c.tool("lp", {"-d", "vq", "-t", "from cupsd", pdf.string()});
    // Only this refusal leads to another attempt; any other failure of lp ends the test at the
    // assertion below.
    if (printed && !printed->Success() &&
        printed->output.find("Unsupported document-format") != std::string::npos)
      continue;
    ASSERT_TRUE(printed && printed->Success()) << (printed ? printed->output : printed.error().Text());
    // An empty result after 20 seconds counts as an aborted job and brings the next attempt.
    jobs = WaitJobs(1, 20s);
  }
  ASSERT_EQ(jobs.size(), 1u) << c.ErrorLog();
  const Job& j = jobs[0];
  EXPECT_EQ(j.Name, "from cupsd");
  EXPECT_EQ(j.Sniffed, "application/pdf");
  EXPECT_EQ(j.State, kJobCompleted);
  // cupsd passes the PDF through its filter; what arrives is a whole PDF.
  std::string got = ReadAll(j.Path);
  EXPECT_EQ(static_cast<int64_t>(got.size()), j.Bytes);
  EXPECT_TRUE(got.starts_with("%PDF-"));
  // The end mark may be followed by a line break, so the last 64 bytes are searched. A shorter
  // document is searched from its start, since the unsigned subtraction would otherwise wrap.
  EXPECT_NE(std::string_view(got).substr(got.size() > 64 ? got.size() - 64 : 0).find("%%EOF"),
            std::string::npos);
  EXPECT_TRUE(Logged("\u2190 Get-Printer-Attributes"));
}

// The registrar's tools reach the cupsd that CUPS_SERVER names.
struct CupsServerEnv {
  // Set for the whole test process, because NewCupsRegistrar takes no address. It holds as long as
  // the object lives.
  explicit CupsServerEnv(const std::string& server) { ::setenv("CUPS_SERVER", server.c_str(), 1); }
  ~CupsServerEnv() { ::unsetenv("CUPS_SERVER"); }
};

TEST(CupsRegistrar, WithoutCupsdNothingIsRegistered) {
  if (!proc::LookPath("lpstat")) PEER_UNAVAILABLE("lpstat is not installed");
  // Nothing is started on this free port, which makes it look like a computer without a print
  // system.
  CupsServerEnv env("127.0.0.1:" + std::to_string(testpeers::FreePort()));
  auto reg = NewCupsRegistrar();
  Error err = reg->Register(Background(), "MORVIK_Tarnel", "MORVIK Tarnel", "ipp://127.0.0.1:1/ipp/print");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("no print system runs on this computer"));
  // The "?" would appear if the call returned an error, so this demands a success with an empty
  // address.
  EXPECT_EQ(reg->RegisteredURI(Background(), "MORVIK_Tarnel").value_or("?"), "");
  // Removing a printer where no print system runs counts as done, not as an error.
  EXPECT_FALSE(reg->Unregister(Background(), "MORVIK_Tarnel"));
  EXPECT_TRUE(CupsPhysicalPrinters(Background()).empty());
}

TEST(CupsRegistrarPeer, TheManagersQueuesBecomeCupsQueuesThatPrintIntoIt) {
  if (!proc::LookPath("gs")) PEER_UNAVAILABLE("gs is not installed");
  TempDir dir;
  auto cupsd = Cupsd::Start(dir.path / "cups");
  if (!cupsd) PEER_UNAVAILABLE(cupsd.error().Text());
  Cupsd& c = **cupsd;
  CupsServerEnv env(c.Server());
  const fs::path pdf = dir.path / "document-a4.pdf";
  ASSERT_FALSE(makePdf(dir.path, pdf));

  std::mutex mu;
  std::condition_variable cv;
  int rounds = 0;
  std::vector<std::pair<Job, Queue>> got;
  auto life = WithCancel(Background());
  {
    // The inner block makes the manager go first, while cupsd, the environment and the variables
    // used by its callbacks still exist.
    Manager m;
    m.SpoolDir = (dir.path / "spool").string();
    m.Port = testpeers::FreePort();
    m.Token = "Zm9vYmFyYmF6cXV4MTIzNA";
    m.Registrar = NewCupsRegistrar();
    m.Log = Logger::Discard();
    m.OnChange = [&] {
      // Both callbacks share one mutex and one condition variable; each wait below checks only its
      // own condition, so a wake-up meant for the other does no harm.
      std::lock_guard lock(mu);
      ++rounds;
      cv.notify_all();
    };
    m.OnJob = [&](const Job& j, const Queue& q) {
      std::lock_guard lock(mu);
      got.emplace_back(j, q);
      cv.notify_all();
    };
    auto port = m.Start(life.ctx);
    ASSERT_TRUE(port) << port.error().Text();
    m.SetDedicated({{.Slug = "ventas", .Label = "Ventas", .Channel = "c1", .Dedicated = false}});
    {
      std::unique_lock lock(mu);
      // One round belongs to Start and one to SetDedicated, after which both queues should be
      // known to cupsd.
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return rounds >= 2; }));
    }
    auto st = m.Status(Background());
    ASSERT_EQ(st.size(), 2u);
    for (const auto& s : st) EXPECT_TRUE(s.Registered) << s.Queue.Slug << ": " << s.Error;
    auto v = c.tool("lpstat", {"-v", "MORVIK_Tarnel_ventas"});
    ASSERT_TRUE(v);
    // The address as cupsd stores it must be the one the manager builds, token included.
    EXPECT_THAT(v->output, ::testing::HasSubstr(m.URI("ventas")));

    auto other = c.tool("lpadmin", {"-p", "Oficina", "-E", "-v", "ipp://127.0.0.1:1/ipp/print"});
    ASSERT_TRUE(other && other->Success()) << (other ? other->output : other.error().Text());
    // cupsd now has three queues, and the two that belong to the manager must be left out of the
    // list.
    EXPECT_THAT(CupsPhysicalPrinters(Background()), ::testing::ElementsAre("Oficina"));

    auto printed = c.tool("lp", {"-d", "MORVIK_Tarnel_ventas", "-t", "factura 7", pdf.string()});
    ASSERT_TRUE(printed && printed->Success()) << (printed ? printed->output : printed.error().Text());
    {
      std::unique_lock lock(mu);
      // The document first passes through cupsd and its filters, hence the longer limit. The
      // daemon's log is shown if nothing arrives.
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !got.empty(); })) << c.ErrorLog();
    }
    EXPECT_EQ(got[0].first.Name, "factura 7");
    EXPECT_EQ(got[0].first.Sniffed, "application/pdf");
    EXPECT_EQ(got[0].second.Channel, "c1");

    m.RemoveAll(Background());
    // lpstat ends with a failure when it is asked for a queue that does not exist.
    EXPECT_FALSE(c.tool("lpstat", {"-v", "MORVIK_Tarnel"})->Success());
    // The general queue is still listed after RemoveAll; just its printer is gone.
    EXPECT_FALSE(m.Status(Background())[0].Registered);
    life.cancel();
  }
}

}  // namespace
}  // namespace tarnel::printer
