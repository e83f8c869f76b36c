// The service's administration logic, with a stand-in service manager (there
// is none here), its elevated runs through a stand-in PowerShell, the code
// file, the published status and the service's log file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/fsutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/platform/process.hpp"
#include "internal/svc/logfile.hpp"
#include "internal/svc/manager.hpp"
#include "internal/svc/program.hpp"
#include "internal/svc/svc.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::svc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("tarnel-svc") {}
};

std::string readAll(const fs::path& p) {
  return testing::ReadAll(p);
}

// The machine-wide folders (PROGRAMDATA) of one test.
struct Machine {
  TempDir tmp;
  std::string old;
  bool had = false;
  Machine() {
    if (const char* v = std::getenv("PROGRAMDATA")) {
      old = v;
      had = true;
    }
    ::setenv("PROGRAMDATA", tmp.path.c_str(), 1);
  }
  ~Machine() {
    if (had) {
      ::setenv("PROGRAMDATA", old.c_str(), 1);
    } else {
      ::unsetenv("PROGRAMDATA");
    }
  }
};

class FakeManager : public ServiceManager {
 public:
  bool installed = false;
  RunState state = RunState::Stopped;
  std::vector<std::string> calls;
  std::optional<Definition> defined;
  Error fail_uninstall;

  Error Install(const Definition& d) override {
    calls.push_back("install");
    if (installed) return Errorf("Failed to install %s: %s", d.DisplayName, "service already exists");
    defined = d;
    installed = true;
    return {};
  }
  Error Uninstall(const Definition& d) override {
    calls.push_back("uninstall");
    if (fail_uninstall) return fail_uninstall;
    if (!installed) return Errorf("Failed to uninstall %s: %w", d.DisplayName, ErrNotInstalled);
    installed = false;
    return {};
  }
  Error Start(const Definition&) override {
    calls.push_back("start");
    state = RunState::Running;
    return {};
  }
  Error Stop(const Definition&) override {
    calls.push_back("stop");
    state = RunState::Stopped;
    return {};
  }
  Error Restart(const Definition&) override {
    calls.push_back("restart");
    return {};
  }
  Result<RunState> Status(const Definition&) override {
    if (!installed) return Fail(ErrNotInstalled);
    return state;
  }
  bool UnderManager() override { return false; }
  Error Run(const Definition&, Program&) override { return {}; }
  Known Query(const std::string&) override {
    return {.Installed = installed, .Running = state == RunState::Running};
  }
  Result<std::string> Description(const std::string&) override { return description; }
  Error SetDescription(const std::string&, const std::string& text) override {
    calls.push_back("describe");
    description = text;
    return {};
  }
  std::string description = "old";
};

struct UseManager {
  explicit UseManager(ServiceManager* m) { SetManager(m); }
  ~UseManager() { SetManager(nullptr); }
};

svcstatus::Status status(bool paired, std::optional<SysTime> contact = std::nullopt) {
  svcstatus::Status s;
  s.Paired = paired;
  s.Version = "1.0.0";
  s.LastContact = contact;
  return s;
}

std::string captureStdout(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

TEST(ServiceDefinition, ForAFolder) {
  Definition d = Define("/srv/MORVIK Tarnel Local", "/opt/t/tarnel-local");
  EXPECT_EQ(d.Name, "morvik-tarnel-local");
  EXPECT_EQ(d.DisplayName, "MORVIK Tarnel Local");
  EXPECT_TRUE(d.Description.starts_with("Agente de MORVIK Tarnel: vigila e instala"));
  EXPECT_EQ(d.Arguments,
            (std::vector<std::string>{"service", "run", "--config-dir", "/srv/MORVIK Tarnel Local"}));
  EXPECT_EQ(d.Dependencies, (std::vector<std::string>{"Spooler"}));
  EXPECT_EQ(d.RestartDelay, 10s);
  Machine m;
  EXPECT_EQ(Dir(), m.tmp.path / "MORVIK Tarnel Local");
}

TEST(ServiceControl, Verbs) {
  Machine m;
  FakeManager fake;
  UseManager use(&fake);
  fs::path folder = m.tmp.path / "cfg";

  EXPECT_EQ(Control("pause", folder).Text(),
            "service: install | uninstall | start | stop | restart | status");
  EXPECT_TRUE(fake.calls.empty());

  Error err;
  EXPECT_EQ(captureStdout([&] { err = Control("status", folder); }), "");
  EXPECT_TRUE(Is(err, ErrNotInstalled));

  ASSERT_FALSE(Control("install", folder));
  ASSERT_TRUE(fake.defined);
  EXPECT_EQ(fake.defined->Arguments.back(), folder.string());
  // The folder exists now, with the service's permissions.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(Control("install", folder).Text(),
            "Failed to install MORVIK Tarnel Local: service already exists");

  EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(Control("status", folder)); }), "stopped\n");
  ASSERT_FALSE(Control("start", folder));
  EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(Control("status", folder)); }), "running\n");
  fake.calls.clear();
  // Already running: not touched.
  EXPECT_FALSE(Control("start", folder));
  EXPECT_TRUE(fake.calls.empty());
  fake.state = RunState::Unknown;
  EXPECT_EQ(captureStdout([&] { EXPECT_FALSE(Control("status", folder)); }), "unknown\n");

  EXPECT_FALSE(Control("restart", folder));
  EXPECT_FALSE(Control("stop", folder));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"restart", "stop"}));
}

TEST(ServiceControl, UninstallRemovesTheStatusOnlyOnSuccess) {
  Machine m;
  FakeManager fake;
  UseManager use(&fake);
  fake.installed = true;
  ASSERT_FALSE(svcstatus::Write({}, status(true)));
  fake.fail_uninstall = NewError("Failed to uninstall MORVIK Tarnel Local: access denied");
  EXPECT_TRUE(Control("uninstall", {}));
  EXPECT_TRUE(svcstatus::Read({}).second);
  fake.fail_uninstall = {};
  EXPECT_FALSE(Control("uninstall", {}));
  EXPECT_FALSE(svcstatus::Read({}).second);
  fake.installed = true;
  EXPECT_FALSE(Control("uninstall", {}));  // no file is no failure
}

TEST(ServiceQuery, StateAndStaleness) {
  Machine m;
  FakeManager fake;
  UseManager use(&fake);

  State s = Query({});
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(s.Dir, (m.tmp.path / "MORVIK Tarnel Local").string());
  EXPECT_FALSE(s.Status);
  EXPECT_EQ(
      json::DumpCompact(s.ToJson()),
      "{\"supported\":true,\"installed\":false,\"running\":false,\"dir\":\"" + s.Dir + "\",\"stale\":false}");

  fake.installed = true;
  fake.state = RunState::Running;
  s = Query("/elsewhere");
  EXPECT_EQ(s.Dir, "/elsewhere");
  EXPECT_TRUE(s.Running);
  EXPECT_FALSE(s.Status);  // no status file: no status, not stale
  EXPECT_FALSE(s.Stale);

  ASSERT_FALSE(svcstatus::Write({}, status(true)));
  s = Query({});
  ASSERT_TRUE(s.Status);
  EXPECT_TRUE(s.Stale);  // running and never in contact
  EXPECT_NE(json::DumpCompact(s.ToJson()).find("\"status\":{\"paired\":true"), std::string::npos);

  std::ofstream(m.tmp.path / "MORVIK Tarnel Local Status" / "service.json") << "{not json";
  EXPECT_FALSE(Query({}).Status);
}

TEST(ServiceQuery, TheStaleRule) {
  SysTime now = SysTime(std::chrono::seconds(1'800'000'000));
  svcstatus::Status paired = status(true, now - 900s);
  struct Case {
    const char* name;
    bool running;
    svcstatus::Status s;
    bool want;
  };
  const Case cases[] = {
      {"contact 15 minutes ago", true, paired, false},
      {"one second later", true, status(true, now - 901s), true},
      {"not paired", true, status(false, now), true},
      {"never in contact", true, status(true), true},
      {"stopped", false, status(false), false},
  };
  for (const Case& c : cases) EXPECT_EQ(stale(c.running, c.s, now), c.want) << c.name;
}

TEST(ServiceQuery, WithoutAServiceManager) {
  Machine m;
  State s = Query({});
  EXPECT_FALSE(s.Supported);
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(s.Error, "this computer cannot run the agent as a service from here");
  EXPECT_EQ(Control("start", {}).Text(), s.Error);
}

TEST(ServiceElevation, TheCommandKeepsEveryArgumentWhole) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"C:\\Program Files\\T\\tarnel-local.exe",
       {"service", "start"},
       "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath 'C:\\Program "
       "Files\\T\\tarnel-local.exe' -Verb RunAs -Wait -PassThru "
       "-ArgumentList 'service','start'; exit $p.ExitCode"},
      {"C:\\Users\\O'Brien\\t.exe",
       {"--name", "Recepción de O'Neil", "C:\\a b\\", "say \"hi\"", ""},
       "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath 'C:\\Users\\O''Brien\\t.exe' -Verb "
       "RunAs -Wait -PassThru -ArgumentList "
       "'--name','\"Recepción de O''Neil\"','\"C:\\a b\\\\\"','\"say \\\"hi\\\"\"','\"\"'; exit $p.ExitCode"},
      // The typographic single quotes end a PowerShell string too.
      {"C:\\x\xE2\x80\x98y\xE2\x80\x9B.exe",
       {"a\xE2\x80\x99"
        "b",
        "c\xE2\x80\x9A"},
       "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath "
       "'C:\\x\xE2\x80\x98\xE2\x80\x98y\xE2\x80\x9B\xE2\x80\x9B.exe' -Verb "
       "RunAs "
       "-Wait -PassThru -ArgumentList 'a\xE2\x80\x99\xE2\x80\x99"
       "b','c\xE2\x80\x9A\xE2\x80\x9A'; exit "
       "$p.ExitCode"},
      // A backslash without a blank is no reason to quote.
      {"t.exe",
       {"C:\\dir\\"},
       "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath 't.exe' -Verb RunAs -Wait -PassThru "
       "-ArgumentList "
       "'C:\\dir\\'; exit $p.ExitCode"},
  };
  for (const Case& c : cases) EXPECT_EQ(elevateCommand(c.exe, c.args), c.want);
}

TEST(ServiceElevation, Failures) {
  Error status1 = NewError("exit status 1");
  struct Case {
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"Start-Process : This command cannot be run due to the error: The operation was canceled by the user.",
       "the administrator password was not given"},
      {"Start-Process : ... La operación fue cancelada por el usuario.\r\n",
       "the administrator password was not given"},
      {"  \r\n", "administrator rights could not be obtained: exit status 1"},
      {"\nStart-Process : file not found\n",
       "administrator rights could not be obtained: Start-Process : file not found"},
  };
  for (const Case& c : cases) {
    Error e = elevationError(status1, c.output);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_TRUE(Is(e, c.want.starts_with("the admin") ? ErrPasswordNotGiven : ErrNoElevation));
  }
}

TEST(ServiceElevation, InstallArguments) {
  std::optional<std::string> old;
  if (const char* v = std::getenv("TARNEL_LOCAL_TARNEL")) old = v;
  ::unsetenv("TARNEL_LOCAL_TARNEL");
  EXPECT_EQ(installArgs("/tmp/c", "", "https://t.example"),
            (std::vector<std::string>{"service", "install", "--code-file", "/tmp/c"}));
  ::setenv("TARNEL_LOCAL_TARNEL", "http://127.0.0.1:1", 1);
  EXPECT_EQ(installArgs("/tmp/c", "Recepción (servicio)", "https://t.example"),
            (std::vector<std::string>{"service", "install", "--code-file", "/tmp/c", "--name",
                                      "Recepción (servicio)", "--tarnel", "https://t.example"}));
  EXPECT_EQ(installArgs("/tmp/c", "", "").size(), 4u);
  if (old) {
    ::setenv("TARNEL_LOCAL_TARNEL", old->c_str(), 1);
  } else {
    ::unsetenv("TARNEL_LOCAL_TARNEL");
  }
}

// The elevated runs of this program, as real PowerShell's Start-Process got
// them over the stand-in Windows cmdlets: the argument lists as the elevated
// process splits its command line.
std::vector<json::Value> elevatedRuns(const testpwsh::WindowsComputer& pc) {
  std::vector<json::Value> out;
  const json::Value state = pc.State();
  for (const json::Value& p : state["processes"]) {
    EXPECT_EQ(p["Verb"], "RunAs");
    out.push_back(p["Argv"]);
  }
  return out;
}

// The file name Start-Process is given for this program.
std::string ownName() {
  return fsutil::ToUtf8(platform::ExecutablePath().value().filename());
}

TEST(ServiceInstall, TwoElevatedRunsAndTheCodeOnlyInAFile) {
  TARNEL_NEED_PWSH();
  testpwsh::WindowsComputer pc;
  ASSERT_FALSE(Install(Background(), "M5RB-T9JD", "Recepción", ""));
  std::vector<json::Value> runs = elevatedRuns(pc);
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_EQ(runs[0].size(), 6u) << runs[0];
  EXPECT_EQ(runs[0][0], "service");
  EXPECT_EQ(runs[0][1], "install");
  EXPECT_EQ(runs[0][2], "--code-file");
  EXPECT_EQ(runs[0][4], "--name");
  EXPECT_EQ(runs[0][5], "Recepción");
  EXPECT_EQ(runs[1], json::Value({"service", "start"}));
  EXPECT_EQ(pc.State().dump().find("M5RB-T9JD"), std::string::npos);
  for (const std::string& s : pc.Scripts()) EXPECT_EQ(s.find("M5RB-T9JD"), std::string::npos) << s;
  // The code file is gone.
  std::string file = runs[0][3].get<std::string>();
  EXPECT_TRUE(fs::path(file).filename().string().starts_with("tarnel-local-code-")) << file;
  EXPECT_FALSE(fs::exists(file));
}

TEST(ServiceInstall, AFailedInstallIsNotStarted) {
  TARNEL_NEED_PWSH();
  testpwsh::WindowsComputer pc({{"exit_codes", {{ownName(), 1}}}});
  Error err = Install(Background(), "M5RB-T9JD", "", "");
  EXPECT_EQ(err.Text(), "administrator rights could not be obtained: exit status 1");
  EXPECT_EQ(elevatedRuns(pc).size(), 1u);

  pc.SetState({{"elevation", "cancel"}});
  EXPECT_TRUE(Is(control(Background(), "stop"), ErrPasswordNotGiven));
  EXPECT_EQ(elevatedRuns(pc), (std::vector<json::Value>{json::Value({"service", "stop"})}));

  EXPECT_TRUE(Is(Install(Background(), "", "", ""), ErrNoCode));
}

TEST(ServiceCodeFile, WrittenPrivatelyReadOnce) {
  Result<fs::path> file = writeCode("M5RB-T9JD");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(readAll(*file), "M5RB-T9JD");  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ofstream(*file) << "  M5RB-T9JD\r\n";
  Result<std::string> code = ReadCode(*file);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "M5RB-T9JD");
  EXPECT_FALSE(fs::exists(*file));
  EXPECT_FALSE(ReadCode(*file));
  EXPECT_TRUE(Is(writeCode("").error(), ErrNoCode));
}

TEST(ServiceProgram, StopWaitsForTheAgent) {
  std::atomic<bool> ran{false}, ended{false};
  auto mem = std::make_shared<MemorySink>();
  Logger log({mem}, Level::Info);
  {
    struct Slow : Runnable {
      std::atomic<bool>& ran;
      std::atomic<bool>& ended;
      Slow(std::atomic<bool>& r, std::atomic<bool>& e) : ran(r), ended(e) {}
      void Run(const Context& ctx) override {
        ran = true;
        ctx.Wait();
      }
      Error Close() override {
        std::this_thread::sleep_for(50ms);  // closing the store takes a while
        ended = true;
        return {};
      }
    };
    program p("/cfg", log, [&](const fs::path& dir, const Logger&) -> Result<std::unique_ptr<Runnable>> {
      EXPECT_EQ(dir, "/cfg");
      return std::make_unique<Slow>(ran, ended);
    });
    ASSERT_FALSE(p.Start());
    while (!ran) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(ended);
    ASSERT_FALSE(p.Stop());
    EXPECT_TRUE(ended);
    EXPECT_FALSE(p.Stop());  // again: nothing to do
  }
  {
    program p("/cfg", log, [](const fs::path&, const Logger&) -> Result<std::unique_ptr<Runnable>> {
      return Fail(NewError("config.json: damaged"));
    });
    ASSERT_FALSE(p.Start());
    ASSERT_FALSE(p.Stop());
  }
  EXPECT_NE(mem->Text().find("msg=\"service: agent could not start\" error=\"config.json: damaged\""),
            std::string::npos)
      << mem->Text();
}

TEST(ServiceProgram, TheDescriptionIsBroughtUpToDate) {
  FakeManager fake;
  auto mem = std::make_shared<MemorySink>();
  Logger log({mem}, Level::Info);
  syncDescription(fake, std::string(kDescription), log);
  EXPECT_EQ(fake.description, kDescription);
  fake.calls.clear();
  syncDescription(fake, std::string(kDescription), log);
  EXPECT_TRUE(fake.calls.empty());  // already equal: not written
}

TEST(ServiceLog, RotatesAndKeepsThree) {
  TempDir tmp;
  // Now: the files' own times decide their age.
  FakeClock clock(Now());
  auto f = std::make_shared<RotatingFile>(tmp.path / "agent.log", Rotation{.MaxBytes = 100}, &clock);
  std::string line(39, 'x');  // 40 bytes with its line end: two lines a file
  for (int i = 0; i < 12; ++i) {
    f->Write(line);
    clock.Advance(1s);
    EXPECT_FALSE(f->LastError());
  }
  f->Close();
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path)) names.insert(e.path().filename().string());
  EXPECT_EQ(names.size(), 4u);  // agent.log and three old ones
  EXPECT_TRUE(names.contains("agent.log"));
  EXPECT_EQ(readAll(tmp.path / "agent.log"), line + "\n" + line + "\n");
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "agent.log" || (n.starts_with("agent-20") && n.ends_with(".log"))) << n;
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path / "agent.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tarnel::svc
