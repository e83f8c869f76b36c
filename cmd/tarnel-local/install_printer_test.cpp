// install-printer run for real: the built program started by the Linux
// elevation hook as the window's process would, and by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/proc.hpp"
#include "internal/print/install_helper.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Dir : testing::TempDir {
  Dir() : TempDir("tarnel-cmd-install") {}
};

// Writes an archive with one entry, drv/x.inf, the same path packaged() gives as Inf. ZIP_TRUNCATE
// replaces an archive already there, so the test can change a package in place.
void writeZip(const fs::path& path, const std::string& inf_text) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  char* copy = static_cast<char*>(std::malloc(inf_text.size()));
  std::memcpy(copy, inf_text.data(), inf_text.size());
  // The last argument of zip_source_buffer makes libzip release the buffer with free(), so the
  // text is copied into malloc'd memory first.
  ASSERT_GE(zip_file_add(z, "drv/x.inf", zip_source_buffer(z, copy, inf_text.size(), 1), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
}

// A stand-in driver store that records what it was given.
fs::path storeScript(const Dir& d) {
  fs::path p = d.path / "pnputil";
  // The file pnputil.args appears only if the store is called, so its mere existence is evidence
  // too.
  std::ofstream(p) << "#!/bin/sh\necho \"$@\" > '" << (d.path / "pnputil.args").string() << "'\nexit 0\n";
  // The execute bit is needed for the script to be started as a program.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

print::InstallSpec packaged(const fs::path& zip) {
  print::InstallSpec s;
  s.Queue = "Oficina";
  s.Host = "10.0.0.5";
  s.Driver = "Gen";
  s.Inf = "drv/x.inf";
  s.Package = zip.string();
  return s;
}

TEST(InstallPrinterCmd, AsTheElevatedChildOfTheWindow) {
  Dir d;
  fs::path zip = d.path / "pkg.zip";
  writeZip(zip, "[Version]");
  ::setenv("TARNEL_PNPUTIL", storeScript(d).c_str(), 1);
  print::ElevateFunc real = print::Elevator(TARNEL_LOCAL_BIN);
  fs::path spec_seen;
  print::ElevateFunc watch = [&](const Context& ctx, const std::vector<std::string>& args) {
    // The third argument is taken as the path of the spec file, kept to check after the run that
    // it was removed.
    spec_seen = args.at(2);
    return real(ctx, args);
  };

  // The checked package reaches the driver store; this platform has no
  // PowerShell for the script, which is the child's answer.
  Error e = print::installElevated(Background(), packaged(zip), watch);
  // The child's own failure comes back to the caller as this text.
  EXPECT_EQ(e.Text(), "print: installing Oficina: powershell: this platform has no PowerShell: ");
  std::ifstream args(d.path / "pnputil.args");
  std::string line;
  std::getline(args, line);
  EXPECT_THAT(line, HasSubstr("/add-driver "));
  EXPECT_THAT(line, HasSubstr("tarnel-local-driver-"));
  EXPECT_THAT(line, HasSubstr("x.inf /install"));
  // Neither the spec file nor the folder that held it may outlast installElevated, even when the
  // install fails.
  EXPECT_FALSE(fs::exists(spec_seen));
  EXPECT_FALSE(fs::exists(spec_seen.parent_path()));
  // Clears the record of the first run, so that its absence at the end shows the store was not
  // called again.
  fs::remove(d.path / "pnputil.args");

  // Changed between the window's digest and the helper's check.
  print::ElevateFunc swap = [&](const Context& ctx, const std::vector<std::string>& args) {
    // Path and entry name stay the same and only the content differs, so the refusal must come
    // from comparing content.
    writeZip(zip, "[Version] not the same");
    return real(ctx, args);
  };
  e = print::installElevated(Background(), packaged(zip), swap);
  EXPECT_EQ(e.Text(), "print: install refused: the package changed after it was checked");
  EXPECT_FALSE(fs::exists(d.path / "pnputil.args"));
  ::unsetenv("TARNEL_PNPUTIL");
}

TEST(InstallPrinterCmd, ByHand) {
  Dir d;
  fs::path spec = d.path / "spec.json";
  fs::path result = d.path / "result.json";
  // Valid JSON, but Queue is a list instead of text, so the failure comes from reading the fields.
  // The returned Error is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(fsutil::WriteFileAtomic(spec, "{\"Queue\": [1]}"));

  auto only_spec = proc::Run(
      Background(), {.program = TARNEL_LOCAL_BIN, .args = {"install-printer", "--spec-file", spec.string()}});
  ASSERT_TRUE(only_spec);
  EXPECT_EQ(only_spec->exit_code, 1);
  EXPECT_EQ(only_spec->output, "install-printer: --spec-file and --result-file are both needed\n");
  // Stopping at the options leaves the spec file in place for the second run, which does consume
  // it.
  EXPECT_FALSE(fs::exists(result));

  // One dash with a separate value and two dashes with an equals sign are both accepted.
  auto bad = proc::Run(Background(), {.program = TARNEL_LOCAL_BIN,
                                      .args = {"install-printer", "-spec-file", spec.string(),
                                               "--result-file=" + result.string()}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_THAT(bad->output, HasSubstr("install-printer: what to install is not readable: "));
  EXPECT_FALSE(fs::exists(spec));
  Error r = print::ReadInstallResult(result);
  EXPECT_THAT(r.Text(), HasSubstr("what to install is not readable: "));
  // Mode 0644 lets an account other than the writer's read the result; value_or(0) turns a missing
  // file into a failed check.
  EXPECT_EQ(fsutil::Mode(result).value_or(0), 0644u);
}

}  // namespace
}  // namespace tarnel
