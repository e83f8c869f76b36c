// The exchange with the elevated helper: the window's side and the helper's
// side run here in one process, the hook standing for the elevation, as the
// command install-printer runs them; the command itself as a child is tested
// with the program (cmd/tarnel-local).
#include "internal/print/install_helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/print/install_test.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::print {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::makeZip;
using testing::PrivateTmp;
using testing::TempDir;
using testpwsh::WindowsComputer;

std::vector<fs::path> tempFolders(std::string_view prefix) {
  std::vector<fs::path> out;
  // The temporary folder is looked up at each call, so a test that redirects it before calling
  // sees its own.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

// What install-printer does once started: the helper's work, then its result.
Error helperRun(const std::vector<std::string>& args) {
  if (args.size() != 5 || args[0] != "install-printer" || args[1] != "--spec-file" ||
      args[3] != "--result-file")
    return NewError("unexpected arguments");
  Error e = installFromSpec(args[2]);
  // A failed install is reported through the result file alone, and this function still returns no
  // error. The tests therefore see the failure by way of ReadInstallResult, not as the hook's
  // error.
  InstallResult r{.OK = !e, .Error = e ? e.Text() : ""};
  if (Error w = writeInstallResult(args[4], r)) return w;
  return {};
}

// The stage for the exchange: a package with one .inf, a replacement for pnputil and a hook that
// records what the window's side sent. The recorded fields are filled while the hook runs, because
// the spec file and the private copy are gone once installElevated returns.
struct Helper {
  WindowsComputer ps;
  TempDir dir;
  std::vector<std::string> args;
  json::Value spec;
  uint32_t spec_mode = 0;
  std::function<void()> before;  // runs at the start of the elevated side
  fs::path pkg;
  std::vector<bool> private_copy_seen;

  Helper() {
    pkg = dir.path / "pkg.zip";
    makeZip(pkg, {{"x.inf", "[Version]"}});
    // The replacement captures this, so the object must stay where it is, and the destructor has
    // to take the replacement out again before the pointer goes stale.
    SetPnputil([this](const Context&, const fs::path&) -> Result<PnputilRun> {
      bool seen = false;
      for (const fs::path& d : tempFolders("tarnel-local-helper-")) {
        auto mode = fsutil::Mode(d);
        // Looks for the copy under the package's own file name, in a folder that its owner alone
        // can enter.
        seen = seen || (mode && *mode == 0700 && fs::exists(d / "pkg.zip"));
      }
      // One entry for each run, so the vector also tells how often pnputil was called.
      private_copy_seen.push_back(seen);
      return PnputilRun{};
    });
  }
  ~Helper() { SetPnputil({}); }

  ElevateFunc hook() {
    return [this](const Context&, const std::vector<std::string>& a) -> Error {
      args = a;
      if (a.size() == 5) {
        std::ifstream in(a[2]);
        // Read before helperRun, which deletes the file. With exceptions off, bad JSON gives a
        // discarded value and does not throw inside the hook.
        spec = json::Value::parse(in, nullptr, false);
        spec_mode = fsutil::Mode(a[2]).value_or(0);
      }
      // Falls after the window's side took the digest and before the helper makes its copy, the
      // moment at which a package could be swapped.
      if (before) before();
      return helperRun(a);
    };
  }
  // PackageSHA256 stays empty, so that installElevated has to take the digest itself.
  InstallSpec withPackage() {
    InstallSpec s;
    s.Queue = "Oficina";
    s.Host = "10.0.0.5";
    s.Driver = "Gen";
    s.Inf = "x.inf";
    s.Package = pkg.string();
    return s;
  }
};

TEST(InstallElevated, WithoutAHookNothingIsWritten) {
  PrivateTmp tmp;
  auto before = tempFolders("tarnel-local-install-");
  InstallSpec s;
  s.Package = "/nonexistent/pkg.zip";  // not even hashed
  // Hashing the missing package would give a file error, so getting errNoElevation shows that the
  // hook is tested first.
  EXPECT_EQ(installElevated(Background(), s, nullptr), errNoElevation);
  EXPECT_EQ(tempFolders("tarnel-local-install-"), before);
}

TEST(InstallElevated, TheHelperInstallsTheCheckedPackageFromItsOwnCopy) {
  TARNEL_NEED_PWSH();
  PrivateTmp tmp;
  Helper h;
  auto before = tempFolders("tarnel-local-install-");
  Error e = installElevated(Background(), h.withPackage(), h.hook());
  ASSERT_FALSE(e) << e.Text();
  ASSERT_EQ(h.args.size(), 5u);
  EXPECT_EQ(fs::path(h.args[2]).filename(), "spec.json");
  EXPECT_EQ(fs::path(h.args[4]).filename(), "result.json");
  EXPECT_TRUE(fs::path(h.args[2]).parent_path().filename().string().starts_with("tarnel-local-install-"));
  EXPECT_EQ(h.spec_mode, 0600u);
  // The digest reached the helper by way of the spec file, although the caller's spec had none.
  EXPECT_EQ(h.spec["PackageSHA256"], fileSHA256(h.pkg).value());
  // A single true means that pnputil ran once and that the private copy was in place at that time.
  EXPECT_EQ(h.private_copy_seen, std::vector<bool>{true});
  EXPECT_FALSE(fs::exists(h.args[2]));
  // Equal lists before and after show that the exchange folder was removed, not just the spec
  // inside it.
  EXPECT_EQ(tempFolders("tarnel-local-install-"), before);
  EXPECT_TRUE(tempFolders("tarnel-local-helper-").empty());
  EXPECT_EQ(h.ps.Scripts().size(), 1u);
}

TEST(InstallElevated, APackageChangedAfterHashingIsRefused) {
  TARNEL_NEED_PWSH();
  Helper h;
  // Still a valid package with the same .inf name, so nothing but the digest can tell it from the
  // first.
  h.before = [&h] { makeZip(h.pkg, {{"x.inf", "[Version] other"}}); };
  Error e = installElevated(Background(), h.withPackage(), h.hook());
  EXPECT_EQ(e.Text(), "print: install refused: the package changed after it was checked");
  // Neither pnputil nor the script may have run: the refusal has to come before the first change
  // to the computer.
  EXPECT_TRUE(h.private_copy_seen.empty());
  EXPECT_TRUE(h.ps.Scripts().empty());
}

TEST(InstallElevated, WithoutPackageNoDigestIsTaken) {
  TARNEL_NEED_PWSH();
  Helper h;
  InstallSpec s;
  s.Queue = "Oficina";
  s.Host = "10.0.0.5";
  // With no driver named either, this also takes the driverless branch of the script.
  ASSERT_FALSE(installElevated(Background(), s, h.hook()));
  EXPECT_EQ(h.spec["Package"], "");
  EXPECT_EQ(h.spec["PackageSHA256"], "");
}

TEST(InstallElevated, TheHooksErrorOrTheHelpersOwnText) {
  TempDir dir;
  ElevateFunc declined = [](const Context&, const std::vector<std::string>&) { return ErrAdminDeclined; };
  // The empty spec would not pass check(), but these hooks do not call the helper's side, so it is
  // not looked at.
  InstallSpec s;
  EXPECT_EQ(installElevated(Background(), s, declined), ErrAdminDeclined);
  // Reports success and leaves no file, which has to end as an error and not as an install that
  // went well.
  ElevateFunc silent = [](const Context&, const std::vector<std::string>&) { return Error{}; };
  EXPECT_EQ(installElevated(Background(), s, silent).Text(),
            "la instalación con permisos de administrador no dejó resultado");
  // A failed helper leaves its own text, which says more than the hook's.
  ElevateFunc failed = [](const Context&, const std::vector<std::string>& a) {
    // Writes the result first and then fails, as a helper does that ran and ended badly. The other
    // text is returned only if the writing itself failed, and would show up in the comparison
    // below.
    if (writeInstallResult(a.at(4), {.OK = false, .Error = "print: pnputil: exit status 1: no"}))
      return NewError("result not written");
    return NewError("administrator rights could not be obtained: exit status 1");
  };
  EXPECT_EQ(installElevated(Background(), s, failed).Text(), "print: pnputil: exit status 1: no");
  // The same hook error as above without a result file, so the hook's text is all there is to
  // return.
  ElevateFunc no_result = [](const Context&, const std::vector<std::string>&) {
    return NewError("administrator rights could not be obtained: exit status 1");
  };
  EXPECT_EQ(installElevated(Background(), s, no_result).Text(),
            "administrator rights could not be obtained: exit status 1");
}

TEST(InstallFromSpec, DigestsAndUnreadableSpecFiles) {
  TARNEL_NEED_PWSH();
  Helper h;
  std::string sum = fileSHA256(h.pkg).value();
  struct C {
    std::string digest;
    std::string want;
  };
  // The first digest is in upper case with blanks around it and still has to match. The second has
  // 63 characters and the third none, and both are refused by length before any copy is made.
  for (const C& c : std::vector<C>{{"  " + strutil::ToUpper(sum) + " ", ""},
                                   {sum.substr(1), "print: install refused: no sha256 for the package"},
                                   {"", "print: install refused: no sha256 for the package"}}) {
    InstallSpec s = h.withPackage();
    s.PackageSHA256 = c.digest;
    fs::path file = h.dir.path / "spec.json";
    ASSERT_FALSE(fsutil::WriteFileAtomic(file, json::DumpCompact(s.ToJson())));
    Error e = installFromSpec(file);
    EXPECT_EQ(e ? e.Text() : "", c.want);
    // The spec file is gone in all three cases, whether the install went through or was refused.
    EXPECT_FALSE(fs::exists(file));
  }
  fs::path bad = h.dir.path / "bad.json";
  ASSERT_FALSE(fsutil::WriteFileAtomic(bad, "{not json"));
  EXPECT_THAT(installFromSpec(bad).Text(), HasSubstr("what to install is not readable: "));
  EXPECT_FALSE(fs::exists(bad));
  // Valid JSON this time, with a number where a text belongs, so the error comes from FromJson and
  // not from the parser.
  ASSERT_FALSE(fsutil::WriteFileAtomic(bad, R"({"Queue": 5})"));
  EXPECT_THAT(installFromSpec(bad).Text(), HasSubstr("what to install is not readable: "));
  EXPECT_FALSE(fs::exists(bad));
  // A missing file has its own wording, "could not be read", distinct from a file that was read
  // and made no sense.
  EXPECT_THAT(installFromSpec(h.dir.path / "none.json").Text(),
              HasSubstr("what to install could not be read: "));
}

TEST(WriteInstallResult, NewFileOnlyNeverThroughALink) {
  TempDir dir;
  fs::path p = dir.path / "result.json";
  // The accent also checks that text beyond ASCII survives the way into the file and back.
  ASSERT_FALSE(writeInstallResult(p, {.OK = false, .Error = "falló"}));
  EXPECT_EQ(fsutil::Mode(p).value_or(0), 0644u);
  EXPECT_EQ(ReadInstallResult(p).Text(), "falló");
  // True here means an error came back; the next line checks that the first result was left as it
  // was.
  EXPECT_TRUE(writeInstallResult(p, {.OK = true, .Error = ""}));  // already there
  EXPECT_EQ(ReadInstallResult(p).Text(), "falló");
  fs::path target = dir.path / "elsewhere";
  fs::path link = dir.path / "link.json";
  // The link points at nothing. An ordinary create would follow it and make the target, so the
  // missing target afterwards shows that the link was not followed.
  fs::create_symlink(target, link);
  EXPECT_TRUE(writeInstallResult(link, {.OK = true, .Error = ""}));
  EXPECT_FALSE(fs::exists(target));
}

TEST(Elevator, TheLinuxStandInsModes) {
  TempDir dir;
  fs::path prog = dir.path / "helper.sh";
  {
    // The stream is a temporary and closes at the end of the statement; Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(prog)
        << "#!/bin/sh\necho \"ran $1\"\n[ \"$1\" = ok ] && exit 0\necho 'it broke' >&2\nexit 3\n";
  }
  fs::permissions(prog, fs::perms::owner_all);
  ElevateFunc elevate = Elevator(prog);
  EXPECT_FALSE(elevate(Background(), {"ok"}));
  // The message holds standard output and standard error together, with the final newline trimmed.
  EXPECT_EQ(elevate(Background(), {"bad"}).Text(),
            "administrator rights could not be obtained: ran bad\nit broke");
  ::setenv("TARNEL_ELEVATE", "declined", 1);
  // The argument "ok" succeeded above, so the outcome comes from the variable. The hook was made
  // before the variable was set, which shows that it is read at each call.
  EXPECT_EQ(elevate(Background(), {"ok"}), ErrAdminDeclined);
  ::setenv("TARNEL_ELEVATE", "failing", 1);
  EXPECT_EQ(elevate(Background(), {"ok"}).Text(),
            "administrator rights could not be obtained: the elevation is set to fail");
  ::unsetenv("TARNEL_ELEVATE");
  // The phrase sits inside a longer message, as PowerShell puts its own words around the system's.
  EXPECT_TRUE(declinedText(
      "Start-Process : This command cannot be run due to: The operation was canceled by the user."));
  EXPECT_TRUE(declinedText("La operación fue cancelada por el usuario"));
}

}  // namespace
}  // namespace tarnel::print
