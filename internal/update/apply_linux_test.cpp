/*
 * Runs ApplyMSI over real files in a temporary folder, with a simulated service and a shell script
 * in the place of Windows Installer, and tests the smaller helpers on their own. ApplyRun builds
 * the folder tree and passes FakeService and StandIn to ApplyMSI, so a test sets the service's
 * behaviour and the installer's code first, applies, and then looks at the files, the service's
 * counters and the written result. The script leaves its arguments in a file, whose absence shows
 * that the installer was not run. Some tests set the process's clock to a fixed time to foresee
 * the set-aside names, and have to reset it before their local clock is gone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/clock.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/update/apply.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = ::tarnel::testing::TempDir;

// With exec the owner gets read, write and execute, which the shell scripts need to be started as
// programs.
void writeFile(const fs::path& p, std::string_view text, bool exec = false) {
  std::ofstream(p, std::ios::binary) << text;
  if (exec) fs::permissions(p, fs::perms::owner_all);
}

// The service manager's side of one service, as a state machine: no service
// manager exists here.
class FakeService : public ServiceControl {
 public:
  // Starts out running; a test that needs another starting state sets it before apply.
  uint32_t state = kRunning;
  bool stops = true;         // a stop request ends in the stopped state
  bool starts = true;        // a start request ends in the running state
  std::string command_line;  // the service's configured command line
  int stop_requests = 0, start_requests = 0;
  bool closed = false;

  Error Connect() override { return {}; }
  Error Open(const std::string& name) override {
    opened = name;
    return {};
  }
  // Moves a pending state on before answering, so one query after a request is enough: RequestStop
  // leaves 3 and the next State gives 1. With stops or starts false the service stays in 3 or 2
  // until the caller's time-out.
  Result<uint32_t> State() override {
    std::lock_guard lock(mu);
    // A pending state settles at the next query.
    if (state == kStopPending && stops) state = kStopped;
    if (state == kStartPending && starts) state = kRunning;
    return state;
  }
  // Counted before it can be refused, so stop_requests == 0 proves that no stop was even tried. A
  // service that is not running refuses the request, which is why ApplyMSI has to look at the
  // state first.
  Error RequestStop() override {
    std::lock_guard lock(mu);
    ++stop_requests;
    if (state != kRunning) return NewError("the service has not been started");
    state = kStopPending;
    return {};
  }
  // Accepted only from the stopped state: a start asked for while the service is still stopping
  // would fail here.
  Error RequestStart() override {
    std::lock_guard lock(mu);
    ++start_requests;
    if (state != kStopped) return NewError("an instance of the service is already running");
    state = kStartPending;
    return {};
  }
  Result<std::string> CommandLine() override { return command_line; }
  void Close() override { closed = true; }

  // Stays empty until Open is called, which lets a test prove that the service was not touched.
  std::string opened;
  std::mutex mu;
};

// Runs a stand-in msiexec, a real program over the real files, and takes
// the code it prints; one that cannot start fails as the platform's would.
class StandIn : public InstallerRunner {
 public:
  explicit StandIn(fs::path p) : p_(std::move(p)) {}
  Result<int> Run(const Context& ctx, const std::vector<std::string>& args) override {
    // A missing program goes to the platform's own runner, so the error text under test is the
    // real one and not made up here.
    if (!fs::exists(p_)) return ProgramInstaller(p_)->Run(ctx, args);
    Result<proc::Output> out = proc::Run(ctx, {.program = p_.string(), .args = args});
    if (!out) return Fail(out.error());
    // The code comes from standard output, not from the exit status. stoi stops at the line's end,
    // so "1603\n" gives 1603.
    return std::stoi(out->output);
  }

 private:
  fs::path p_;
};

// An installation folder with the program and its PDF printer, an installer
// and a stand-in msiexec that records its arguments.
struct ApplyRun {
  // Must stay the first member: the paths below are built from it in the order of declaration.
  // Each ApplyRun has its own folder, so the cases do not see one another's files.
  TempDir tmp;
  fs::path dir = tmp.path / "Program Files" / "MORVIK Tarnel Local";
  fs::path exe = dir / "tarnel-local.exe";
  fs::path pdf = dir / "SumatraPDF.exe";
  fs::path msi = tmp.path / "updates" / "tarnel-local-1.6.0.msi";
  fs::path log = tmp.path / "updates" / "tarnel-local-1.6.0.msi.log";
  // Its folder is not made by the constructor, so writing the result has to create it.
  fs::path result = tmp.path / "service" / "updates" / "apply-result.json";
  fs::path args = tmp.path / "msiexec-args";
  FakeService svc;

  ApplyRun() {
    fs::create_directories(dir);
    fs::create_directories(msi.parent_path());
    writeFile(exe, "old program");
    writeFile(pdf, "old pdf");
    writeFile(msi, "installer");
    // Quoted because the folder names hold spaces. ApplyMSI is given no program folder, so this
    // line is what leads it to the files to set aside.
    svc.command_line =
        "\"" + exe.string() + "\" service run --config-dir \"" + (tmp.path / "service").string() + "\"";
  }

  // Ends with Windows Installer's code, which it prints (a POSIX exit
  // status cannot hold 1603); a successful one puts new files in place.
  fs::path msiexec(int code) {
    fs::path p = tmp.path / ("msiexec-" + std::to_string(code));
    // Writes one argument per line to the args file. Standard output stays free for the code, the
    // only thing StandIn may find there.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\n";
    // 3010 is a success that asks for a restart of Windows, so it puts new files in place just as
    // 0 does. For other codes nothing is written, and an "old program" found afterwards must have
    // been put back by ApplyMSI.
    if (code == 0 || code == 3010) {
      script += "printf 'new program' > '" + exe.string() + "'\n";
      script += "printf 'new pdf' > '" + pdf.string() + "'\n";
    }
    script += "echo " + std::to_string(code) + "\n";
    writeFile(p, script, true);
    return p;
  }

  // Whatever in the program's folder has ".old-" in its name, which is how ApplyMSI marks what it
  // set aside.
  std::vector<fs::path> setAside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".old-") != std::string::npos) out.push_back(e.path());
    return out;
  }

  ApplyResult written() const {
    auto v = json::Parse(::tarnel::testing::ReadAll(result));
    EXPECT_TRUE(v.has_value());
    ApplyResult r;
    // An Error is true when it holds a failure, so EXPECT_FALSE means success here and throughout
    // these tests.
    EXPECT_FALSE(ApplyResult::FromJson(*v, r));
    return r;
  }

  // The empty service name stands for kServiceName. The short poll allows some fifty queries
  // within the 1s time-out that the failing cases use.
  Error apply(const fs::path& msiexec_program, std::chrono::seconds timeout = 5s) {
    StandIn runner(msiexec_program);
    return ApplyMSI(msi, "1.6.0", "", log, result, timeout,
                    {.Control = &svc, .Installer = &runner, .Poll = 20ms});
  }
};

// Follows an application from start to end for each kind of installer outcome. Whether it succeeds
// or fails, the service must run again, its handles must be closed and the result file must tell
// the same as the returned error.
TEST(ApplyMSI, TheInstallersOutcomes) {
  struct Case {
    std::string name;
    int code;  // -1: a program that cannot start
    bool ok;
    std::string files_after;  // put back ("old") or installed ("new")
  };
  const Case cases[] = {
      {"success", 0, true, "new"},
      {"success, restart needed", 3010, true, "new"},
      {"fatal error", 1603, false, "old"},
      {"cannot start", -1, false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyRun in;
    // A negative code picks a path that does not exist, so StandIn falls through to the platform's
    // runner and its start error.
    fs::path program = c.code < 0 ? in.tmp.path / "no-such-msiexec" : in.msiexec(c.code);
    Error err = in.apply(program);
    EXPECT_EQ(!err, c.ok) << err.Text();
    // The contents tell the two outcomes apart: after 1603 this is "old program", after 0 or 3010
    // "new program".
    EXPECT_EQ(::tarnel::testing::ReadAll(in.exe), c.files_after + " program");
    EXPECT_EQ(::tarnel::testing::ReadAll(in.pdf), c.files_after + " pdf");
    // Nothing set aside is left behind either way.
    EXPECT_TRUE(in.setAside().empty()) << in.setAside().size();
    // The empty name given by apply has become the default service.
    EXPECT_EQ(in.svc.opened, "morvik-tarnel-local");
    EXPECT_EQ(in.svc.stop_requests, 1);
    EXPECT_EQ(in.svc.state, kRunning);  // started again in every case
    EXPECT_TRUE(in.svc.closed);

    ApplyResult r = in.written();
    EXPECT_EQ(r.Version, "1.6.0");
    EXPECT_EQ(r.OK, c.ok);
    // A success is recorded with an empty error, a failure with the very text the caller got.
    EXPECT_EQ(r.Error, err ? err.Text() : "");
    EXPECT_EQ(r.Log, in.log.string());
    if (c.code == 1603) {
      EXPECT_EQ(err.Text(), "msiexec ended with code 1603: see " + in.log.string());
    }
    if (c.code < 0) {
      EXPECT_TRUE(err.Text().starts_with("msiexec could not run: ")) << err.Text();
    }
    // A program that never started has left no args file to read.
    if (c.code >= 0) {
      // The full argument list in its order: the package, no user interface, no restart of
      // Windows, and a verbose log at the path the error message points to.
      EXPECT_EQ(::tarnel::testing::ReadAll(in.args), "/i\n" + in.msi.string() +
                                                         "\n/qn\n/norestart\nREBOOT=ReallySuppress\n/l*v\n" +
                                                         in.log.string() + "\n");
    }
  }
}

// What ApplyMSI does with the service depending on the state it finds, and on whether the service
// follows the requests. The cases that wait out a time-out use 1s to keep the test short.
TEST(ApplyMSI, ServiceStates) {
  {
    SCOPED_TRACE("a stopped service is not stopped again, and is started after the installer ran");
    ApplyRun in;
    // FakeService refuses a stop in this state, so ApplyMSI must go straight on to the installer.
    // It starts the service afterwards even though it was not running before.
    in.svc.state = kStopped;
    EXPECT_FALSE(in.apply(in.msiexec(0)));
    EXPECT_EQ(in.svc.stop_requests, 0);
    EXPECT_EQ(in.svc.start_requests, 1);
    EXPECT_EQ(in.svc.state, kRunning);
  }
  {
    SCOPED_TRACE("a service already stopping is only waited for");
    ApplyRun in;
    // A second stop request would be refused. The first query turns this state into stopped, so
    // waiting is enough.
    in.svc.state = kStopPending;
    EXPECT_FALSE(in.apply(in.msiexec(0)));
    EXPECT_EQ(in.svc.stop_requests, 0);
    EXPECT_EQ(in.svc.state, kRunning);
  }
  {
    SCOPED_TRACE("a service that never stops: nothing is set aside or installed");
    ApplyRun in;
    // The state stays at 3 and the time-out ends the wait. ApplyMSI must give up before it renames
    // anything, since the program may still be running.
    in.svc.stops = false;
    Error err = in.apply(in.msiexec(0), 1s);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("the service did not stop: still in state 3 after 1s")) << err.Text();
    EXPECT_EQ(::tarnel::testing::ReadAll(in.exe), "old program");
    EXPECT_TRUE(in.setAside().empty());
    // The script would have written this file as its first act, so the installer was not run.
    EXPECT_FALSE(fs::exists(in.args));
    EXPECT_FALSE(in.written().OK);
    EXPECT_EQ(in.written().Error, err.Text());
  }
  {
    SCOPED_TRACE("a failed installer and a failed restart give both errors");
    ApplyRun in;
    // The state stays at 2 after the start request.
    in.svc.starts = false;
    // The installer's error comes first and the restart's is joined to it, so the second failure
    // does not hide the cause.
    Error err = in.apply(in.msiexec(1603), 1s);
    EXPECT_EQ(err.Text(), "msiexec ended with code 1603: see " + in.log.string() +
                              "; and the service did not start again: still in state 2 after 1s");
    EXPECT_EQ(in.written().Error, err.Text());
  }
  {
    SCOPED_TRACE("a good install whose service does not start again");
    ApplyRun in;
    in.svc.starts = false;
    Error err = in.apply(in.msiexec(0), 1s);
    EXPECT_EQ(err.Text(), "the service did not start again: still in state 2 after 1s");
    // New files in place are not enough: the result is OK only when the service runs again.
    EXPECT_FALSE(in.written().OK);
  }
}

// The executable must be set aside before an install, the PDF program only if it is there and can
// be renamed. The set-aside names end in the clock's time in seconds, so a fixed clock lets a test
// block a name beforehand.
TEST(ApplyMSI, SettingAside) {
  {
    SCOPED_TRACE("without a PDF printing program only the executable is set aside");
    ApplyRun in;
    // A missing PDF program is no error, and putting the files back must not create one. The
    // failing code 1603 is used to reach that step.
    fs::remove(in.pdf);
    EXPECT_TRUE(in.apply(in.msiexec(1603)));
    EXPECT_EQ(::tarnel::testing::ReadAll(in.exe), "old program");
    EXPECT_FALSE(fs::exists(in.pdf));
  }
  {
    SCOPED_TRACE("a PDF printing program that cannot be renamed stays, and the installer runs");
    ApplyRun in;
    // At 1'800'000'000 seconds the suffix is ".old-1800000000". A file cannot be renamed onto a
    // folder that is not empty, so the folder made below blocks exactly one of the two names.
    FakeClock clock(SysTime(std::chrono::seconds(1'800'000'000)));
    SetClock(&clock);
    // A folder with something in it where its set-aside name would go.
    fs::create_directories(in.dir / "SumatraPDF.exe.old-1800000000" / "x");
    Error err = in.apply(in.msiexec(0));
    // The clock is shared by the process and points to a local object, so it is reset before the
    // checks and before that object goes away.
    SetClock(nullptr);
    EXPECT_FALSE(err) << err.Text();
    // Left in place (the installer wrote over it); the blocking folder untouched.
    EXPECT_EQ(::tarnel::testing::ReadAll(in.pdf), "new pdf");
    EXPECT_TRUE(fs::exists(in.dir / "SumatraPDF.exe.old-1800000000" / "x"));
    EXPECT_EQ(::tarnel::testing::ReadAll(in.exe), "new program");
    EXPECT_TRUE(fs::exists(in.args));
  }
  {
    SCOPED_TRACE("a program that cannot be set aside stops the install and is started again");
    ApplyRun in;
    FakeClock clock(SysTime(std::chrono::seconds(1'800'000'000)));
    SetClock(&clock);
    // The same obstacle, now for the executable itself. Without a copy to go back to, ApplyMSI
    // must not run the installer.
    fs::create_directories(in.dir / "tarnel-local.exe.old-1800000000" / "x");
    Error err = in.apply(in.msiexec(0));
    SetClock(nullptr);
    EXPECT_TRUE(err.Text().starts_with(in.exe.string() + " could not be set aside: ")) << err.Text();
    EXPECT_FALSE(fs::exists(in.args));
    // The service had been stopped by then, so giving up includes starting it again with the old
    // program.
    EXPECT_EQ(in.svc.state, kRunning);
  }
}

// The installer file is checked before the service manager is asked for anything, so a bad path
// never costs a stop of the service. The refusal is still written to the result file.
TEST(ApplyMSI, RefusedBeforeTheServiceIsTouched) {
  ApplyRun in;
  // Has ".msi" in its name but ends in ".exe"; only the last extension counts.
  fs::path other = in.tmp.path / "setup.msi.exe";
  writeFile(other, "x");
  StandIn runner(in.msiexec(0));
  Error err = ApplyMSI(other, "1.6.0", "", in.log, in.result, 5s, {.Control = &in.svc, .Installer = &runner});
  EXPECT_EQ(err.Text(), other.string() + " is not an .msi");
  EXPECT_EQ(in.written().Error, err.Text());
  EXPECT_TRUE(in.svc.opened.empty());

  // The right extension but no such file. This result replaces the one of the first refusal, so
  // written() below reads the second outcome.
  err = ApplyMSI(in.tmp.path / "gone.msi", "", "", in.log, in.result, 5s,
                 {.Control = &in.svc, .Installer = &runner});
  EXPECT_TRUE(err);
  EXPECT_FALSE(in.written().OK);
  EXPECT_TRUE(in.svc.opened.empty());
}

// With no Control given, ApplyMSI takes the platform's, which fails at Connect. The error names
// that step, and the program's files are left as they were.
TEST(ApplyMSI, WithoutAServiceManager) {
  ApplyRun in;
  StandIn runner(in.msiexec(0));
  Error err = ApplyMSI(in.msi, "1.6.0", "", in.log, in.result, 5s, {.Installer = &runner});
  EXPECT_EQ(err.Text(), "the service manager could not be opened: this platform has no service manager");
  EXPECT_EQ(::tarnel::testing::ReadAll(in.exe), "old program");
}

TEST(ApplyParts, TheInstallerExtension) {
  const std::pair<std::string, bool> cases[] = {
      {"C:\\u\\setup.msi", true},
      {"C:\\u\\SETUP.MSI", true},
      {"/tmp/a.Msi", true},
      {"C:\\u\\setup.msi.exe", false},
      {"C:\\u.msi\\setup", false},
      {"/tmp/a.msi/setup", false},
      {"setup", false},
      {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isMSI(path), want) << path;
}

// In quotes, the text between them is taken, spaces included. Without quotes, leading spaces are
// skipped and the path ends after the first ".exe" in any letter case. A quote that is never
// closed gives an empty path rather than a guess.
TEST(ApplyParts, TheExecutableOfACommandLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"C:\\Program Files\\MORVIK Tarnel Local\\tarnel-local.exe\" service run --config-dir "
       "\"C:\\ProgramData\\MORVIK Tarnel Local\"",
       "C:\\Program Files\\MORVIK Tarnel Local\\tarnel-local.exe"},
      {"  C:\\Tools\\Tarnel-Local.EXE service run", "C:\\Tools\\Tarnel-Local.EXE"},
      {"C:\\Tools\\agent", "C:\\Tools\\agent"},
      {"\"C:\\unterminated", ""},
      {"   ", ""},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(executableOf(line), want) << line;
}

TEST(ApplyParts, SameInstall) {
  struct Case {
    std::string a, b;
    bool ignore_case, want;
  };
  // An empty path matches nothing. Otherwise the folders are compared, not the file names, with
  // letter case ignored only on request. Inside a macOS bundle the ".app" folder counts, so
  // Contents/MacOS and Contents/Resources are one installation.
  const Case cases[] = {
      {"", "C:\\P\\tarnel-local.exe", true, false},
      {"C:\\P\\tarnel-local.exe", "", true, false},
      {"C:\\Program Files\\T\\tarnel-local.exe", "c:\\program files\\t\\Tarnel-Local.exe", true, true},
      {"C:\\Program Files\\T\\tarnel-local.exe", "c:\\program files\\t\\Tarnel-Local.exe", false, false},
      {"C:\\A\\tarnel-local.exe", "C:\\B\\tarnel-local.exe", true, false},
      {"/Applications/Tarnel.app/Contents/MacOS/tarnel-local",
       "/Applications/Tarnel.app/Contents/Resources/x", false, true},
      {"C:\\tarnel-local.exe", "C:\\other.exe", true, true},  // both at the top of the drive
  };
  for (const Case& c : cases) EXPECT_EQ(SameInstall(c.a, c.b, c.ignore_case), c.want) << c.a << " | " << c.b;
}

TEST(ApplyParts, TakeResultReadsOnce) {
  TempDir tmp;
  fs::path file = tmp.path / "updates" / "apply-result.json";
  // The extra 250ms show that the time keeps its fraction of a second through the JSON.
  SysTime at = SysTime(std::chrono::seconds(1'800'000'000)) + 250ms;
  WriteResult(file, "1.6.0", false, "msiexec ended with code 1603: see x.log", "x.log", at);
  // Exactly read and write for the owner, with no bits for group or others.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::optional<ApplyResult> r = TakeResult(tmp.path);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ApplyResult{.Version = "1.6.0",
                             .OK = false,
                             .Error = "msiexec ended with code 1603: see x.log",
                             .Log = "x.log",
                             .At = at}));
  // The first call removed the file, so one outcome is reported once.
  EXPECT_FALSE(TakeResult(tmp.path));

  // Cut off in the middle, so it is not valid JSON. The folder is there because WriteResult made
  // it above.
  writeFile(file, "{\"version\": 7");
  EXPECT_FALSE(TakeResult(tmp.path));
  EXPECT_FALSE(fs::exists(file));  // removed even though it could not be decoded

  WriteResult(file, "1.6.1", true, "", "", at);
  // An empty error is left out of the JSON altogether, and reading such a file must still work.
  EXPECT_EQ(::tarnel::testing::ReadAll(file).find("\"error\""), std::string::npos);
  EXPECT_TRUE(TakeResult(tmp.path)->OK);
}

// Only a set-aside program's name followed by ".old-" marks a leftover. "other.exe.old-1" stays
// because the program is not in the list, "tarnel-local.exe.older" because the hyphen is missing.
TEST(ApplyParts, Leftovers) {
  TempDir tmp;
  for (const char* n : {"tarnel-local.exe", "tarnel-local.exe.old-1700000000", "SumatraPDF.exe.old-1",
                        "SumatraPDF.exe", "other.exe.old-1", "tarnel-local.exe.older"})
    writeFile(tmp.path / n, "x");
  CleanupOld(tmp.path);
  // A set, since a folder is listed in no fixed order.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"tarnel-local.exe", "SumatraPDF.exe", "other.exe.old-1",
                                         "tarnel-local.exe.older"}));

  fs::create_directories(tmp.path / "updates");
  writeFile(tmp.path / "updates" / "tarnel-local-updater.exe", "x");
  CleanupHelper(tmp.path);
  EXPECT_FALSE(fs::exists(tmp.path / "updates" / "tarnel-local-updater.exe"));
  CleanupHelper(tmp.path);  // nothing there is no failure
}

TEST(ApplyParts, FirstCheckBetweenFiveAndSixtyMinutes) {
  std::mt19937_64 gen(7);
  // Odd rounds draw from the seeded generator and even ones from the shared one, a thousand each.
  // Five minutes may be drawn, sixty may not.
  for (int i = 0; i < 2000; ++i) {
    Duration d = ServiceFirstCheck(i % 2 ? &gen : nullptr);
    ASSERT_GE(d, std::chrono::minutes(5));
    ASSERT_LT(d, std::chrono::minutes(60));
  }
}

TEST(ApplyParts, TheUpdaterIsHandedEverythingButTheCode) {
  // The log's path is the installer's with ".log" added, and the result's is built under the
  // configuration folder. The mixed slashes come from running on Linux, where "C:\D" is a single
  // name and the path library joins with "/".
  EXPECT_EQ(updaterArgs("C:\\D\\updates\\t-1.6.0.msi", "1.6.0", "C:\\D"),
            (std::vector<std::string>{"update-apply", "--installer", "C:\\D\\updates\\t-1.6.0.msi",
                                      "--version", "1.6.0", "--result", "C:\\D/updates/apply-result.json",
                                      "--log", "C:\\D\\updates\\t-1.6.0.msi.log"}));
}

TEST(ApplyParts, AServiceStatusIsTrustedOnlyFromTheServicesAccount) {
  TempDir tmp;
  writeFile(tmp.path / "service.json", "{}");
  // Made by this test's account, which is not the service's.
  if (::geteuid() != 0) {
    EXPECT_EQ(trustedServiceExe(tmp.path, "/opt/t/tarnel-local", "/opt/t/tarnel-local"), "");
  }
  EXPECT_FALSE(ownedByService(tmp.path / "missing"));
  // A link is refused for being one, so this holds even when root runs the tests.
  fs::create_symlink(tmp.path / "service.json", tmp.path / "link.json");
  EXPECT_FALSE(ownedByService(tmp.path / "link.json"));
}

TEST(ApplyParts, TheUpdaterStartsDetached) {
  TempDir tmp;
  // The script writes to a ".tmp" name and renames it when done, so the wait below cannot find a
  // half-written file.
  fs::path out = tmp.path / "ran";
  // Its own session, and not this process's child: it outlives the service.
  ASSERT_FALSE(startDetached("/bin/sh",
                             {"-c", "ps -o sid= -o ppid= -p $$ > '" + out.string() + ".tmp'; mv '" +
                                        out.string() + ".tmp' '" + out.string() + "'"},
                             true));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(out) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  std::istringstream in(::tarnel::testing::ReadAll(out));
  long sid = 0, ppid = 0;
  in >> sid >> ppid;
  EXPECT_NE(sid, long(::getsid(0)));
  EXPECT_NE(ppid, long(::getpid()));

  // A program that cannot be started must be reported to the caller at once, with its path,
  // although a detached process is never waited for.
  Error err = startDetached(tmp.path / "missing", {}, true);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find(tmp.path.string() + "/missing"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace tarnel::update
