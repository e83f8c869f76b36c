// The installer: its checks, options and script as tables, the package
// unpacked from ZIP files made here, and whole installs run by real
// PowerShell over the stand-in Windows cmdlets and a stand-in driver store.
#include "internal/print/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>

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

// Checks an install from its description to the finished queue. A spec is validated, its options
// are turned into PowerShell settings, its package is unpacked under limits, and InstallPrinter
// then runs pnputil followed by the script. The early tests compare exact results of the single
// steps; the last ones run the whole chain and look at the printers, ports and folders left
// behind. SetPnputil is a global hook, so the fake store that sets it also clears it when it goes
// out of scope.
InstallSpec spec(std::string queue, std::string host, std::string driver = "") {
  InstallSpec s;
  s.Queue = std::move(queue);
  s.Host = std::move(host);
  s.Driver = std::move(driver);
  return s;
}

TEST(InstallCheck, Table) {
  struct Case {
    InstallSpec spec;
    std::string want;  // empty: passes
  };
  // The longest queue name that passes and the first that does not.
  std::string q120(120, 'q'), q121(121, 'q');
  // Blanks around a host or queue are tolerated, but an IPv6 address must be in its canonical
  // lower-case form and a host name may not end in a dot, start with a dash or hold an underscore.
  // The name with a NUL is built with its length, 8, because a plain literal would stop at Ofi.
  std::vector<Case> cases = {
      {spec("Oficina", "192.168.1.20"), ""},
      {spec("Oficina", "fe80::1"), ""},
      {spec("Oficina", "printer-2.office"), ""},
      {spec("Oficina", " 10.0.0.5 "), ""},
      {spec(q120, "10.0.0.5"), ""},
      {spec("  Oficina  ", "10.0.0.5"), ""},
      {spec("Oficina", "printer.office."),
       "print: install refused: \"printer.office.\" is not an IP address or a host name"},
      {spec("Oficina", "my_printer"),
       "print: install refused: \"my_printer\" is not an IP address or a host name"},
      {spec("Oficina", "2001:DB8::1"),
       "print: install refused: \"2001:DB8::1\" is not an IP address or a host name"},
      {spec("Oficina", "-a.office"),
       "print: install refused: \"-a.office\" is not an IP address or a host name"},
      {spec("Oficina", ""), "print: install refused: \"\" is not an IP address or a host name"},
      {spec(q121, "10.0.0.5"), "print: install refused: bad queue name"},
      {spec("   ", "10.0.0.5"), "print: install refused: bad queue name"},
      {spec("Ofi\ncina", "10.0.0.5"), "print: install refused: bad queue name"},
      {spec("Ofi\rcina", "10.0.0.5"), "print: install refused: bad queue name"},
      {spec(std::string("Ofi\0cina", 8), "10.0.0.5"), "print: install refused: bad queue name"},
      {spec("Oficina", "10.0.0.5", "HP\nDriver"), "print: install refused: bad driver name"},
  };
  for (const Case& c : cases) {
    Error e = c.spec.check();
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.spec.Queue << " / " << c.spec.Host << ": " << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want) << c.spec.Host;
      // Callers tell a refusal from a failed install by this error and not by its text.
      EXPECT_TRUE(Is(e, ErrInstallRefused));
    }
  }
  EXPECT_TRUE(IsHostName("printer-2.office"));
  // Digits and dots alone are an address, so a host name check must not claim them.
  EXPECT_FALSE(IsHostName("192.168.1.20"));
  EXPECT_TRUE(validIP("::ffff:1.2.3.4") == false);  // written as 1.2.3.4 in its canonical form
  EXPECT_TRUE(validIP("2001:db8::1"));
  // The same address as the line before, written out in full: validIP takes just the canonical
  // spelling.
  EXPECT_FALSE(validIP("2001:db8:0:0:0:0:0:1"));
}

TEST(InstallSpecJson, KeysInOrderNoneLeftOut) {
  InstallSpec s = spec("Q", "10.0.0.5");
  // Empty fields keep their keys, and an empty option map is written as null and not as an empty
  // object.
  EXPECT_EQ(
      json::DumpCompact(s.ToJson()),
      R"({"Queue":"Q","Host":"10.0.0.5","Location":"","Driver":"","Inf":"","Package":"","PackageSHA256":"","Options":null})");
  s.Options["duplex"] = "long";
  s.Options["colour"] = false;
  // Goes through text, so that it also shows the option values keep their types: a string stays a
  // string and false stays a boolean.
  auto back = InstallSpec::FromJson(json::Value::parse(json::DumpCompact(s.ToJson())));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Options.at("duplex"), "long");
  EXPECT_EQ(back->Options.at("colour"), false);
}

TEST(InstallOptions, DuplexAndColour) {
  using V = json::Value;
  EXPECT_EQ(duplexMode(V("long")), "TwoSidedLongEdge");
  EXPECT_EQ(duplexMode(V("short")), "TwoSidedShortEdge");
  EXPECT_EQ(duplexMode(V("one")), "OneSided");
  // Matching is exact as to case, and an unknown word, a number or null gives an empty mode, for
  // which the script writes no setting.
  EXPECT_EQ(duplexMode(V("Long")), "");
  EXPECT_EQ(duplexMode(V(2)), "");
  EXPECT_EQ(duplexMode(V()), "");
  // The set flag tells a plain no from a value that is not understood. The text 1 is understood as
  // yes, while the number 1 is not.
  struct C {
    V v;
    bool colour, set;
  };
  for (const C& c : std::vector<C>{{V(true), true, true},
                                   {V(false), false, true},
                                   {V("YES"), true, true},
                                   {V("1"), true, true},
                                   {V("True"), true, true},
                                   {V("NO"), false, true},
                                   {V("0"), false, true},
                                   {V("false"), false, true},
                                   {V(1), false, false},
                                   {V("si"), false, false},
                                   {V(), false, false}}) {
    auto [colour, set] = colourOf(c.v);
    EXPECT_EQ(set, c.set) << c.v.dump();
    // When set is false the colour carries no meaning, so it is not compared.
    if (set) {
      EXPECT_EQ(colour, c.colour) << c.v.dump();
    }
  }
}

TEST(InstallOptions, VendorPropertiesFilteredAndSorted) {
  // Left out are keys with a blank, a leading digit or 65 characters, and values that are empty or
  // hold a blank. Big is left out too, its text being 1e+06. The keys duplex and colour have
  // settings of their own, but color is not one of them and passes as a vendor property.
  std::map<std::string, json::Value> o = {
      {"Staple", "Top"},
      {"b-opt", 2},
      {"bad key", "x"},
      {"Finisher", "a b"},
      {"duplex", "long"},
      {"colour", "no"},
      {"color", "mono"},
      {"Big", 1000000},
      {"Half", 1.5},
      {"Flag", true},
      {"9lives", "x"},
      {"Empty", ""},
      {std::string(65, 'k'), "x"},
  };
  auto v = vendorOptions(o);
  // Sorted by byte value, so capitals come before small letters: Staple stands ahead of b-opt.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Flag", "true"}, {"Half", "1.5"}, {"Staple", "Top"}, {"b-opt", "2"}, {"color", "mono"}};
  EXPECT_EQ(v, want);
  // Numbers are written with six significant digits: 123456 fits, one million turns to an
  // exponent, and so does a fraction below 0.0001.
  EXPECT_EQ(plainText(json::Value(1000000)), "1e+06");
  EXPECT_EQ(plainText(json::Value(123456)), "123456");
  EXPECT_EQ(plainText(json::Value(0.0001)), "0.0001");
  EXPECT_EQ(plainText(json::Value(0.00001)), "1e-05");
}

TEST(CupsQueueName, Table) {
  // Accents are dropped from letters, blanks become underscores, and signs such as º and the
  // brackets vanish.
  EXPECT_EQ(CupsQueueName("Impresión 2º piso (Color)"), "Impresion_2_piso_Color");
  // When no usable character is left the name falls back to Printer, as for an empty name.
  EXPECT_EQ(CupsQueueName("***"), "Printer");
  EXPECT_EQ(CupsQueueName(""), "Printer");
  EXPECT_EQ(CupsQueueName(std::string(150, 'a')), std::string(100, 'a'));
  EXPECT_EQ(CupsQueueName("Impresión Sótano"), "Impresion_Sotano");
  EXPECT_EQ(CupsQueueName("ÑANDÚ üñ"), "NANDU_un");
  // The underscore already there is kept and the blank adds its own; runs are not merged.
  EXPECT_EQ(CupsQueueName("a_ b"), "a__b");
  // The cut to 100 comes after the blank is replaced: 99 letters, an underscore and b make 101, so
  // b goes and the underscore stays at the end.
  EXPECT_EQ(CupsQueueName(std::string(99, 'a') + " b"), std::string(99, 'a') + "_");
}

TEST(InstallScript, WithDriverAndSettings) {
  // The quotes must be doubled inside a PowerShell string, and the square brackets would act as
  // wildcards in Get-Printer -Name. That is why the script compares names with -eq.
  InstallSpec s = spec("Sala 'A' [2]", "10.0.0.5", "HP Universal");
  s.Location = "  Planta 2  ";
  s.Options = {{"duplex", "long"}, {"colour", "NO"}, {"Staple", "Top"}};
  // The driver and port come before the queue that refers to them. A queue that exists is pointed
  // at the new driver and port instead of being added twice. Vendor properties sit in a try with
  // an empty catch, since the Stop preference would otherwise let one unsupported property fail
  // the install.
  EXPECT_EQ(
      windowsInstallScript(s),
      "$ErrorActionPreference = 'Stop'\n"
      "$existing = @(Get-Printer | Where-Object { $_.Name -eq 'Sala ''A'' [2]' })\n"
      "Add-PrinterDriver -Name 'HP Universal'\n"
      "if (-not (Get-PrinterPort | Where-Object { $_.Name -eq 'IP_10.0.0.5' })) { Add-PrinterPort -Name "
      "'IP_10.0.0.5' -PrinterHostAddress '10.0.0.5' }\n"
      "if ($existing.Count -gt 0) { $existing | Set-Printer -DriverName 'HP Universal' -PortName "
      "'IP_10.0.0.5' } else { Add-Printer -Name 'Sala ''A'' [2]' -DriverName 'HP Universal' -PortName "
      "'IP_10.0.0.5' }\n"
      "$p = @(Get-Printer | Where-Object { $_.Name -eq 'Sala ''A'' [2]' })\n"
      "if ($p.Count -ne 1) { throw 'no queue has that exact name' }\n"
      "$p | Set-Printer -Location 'Planta 2'\n"
      "Set-PrintConfiguration -PrinterObject $p[0] -DuplexingMode TwoSidedLongEdge\n"
      "Set-PrintConfiguration -PrinterObject $p[0] -Color $false\n"
      "try { Set-PrinterProperty -PrinterObject $p[0] -PropertyName 'Staple' -Value 'Top' } catch {}\n"
      "Write-Output 'OK'\n");
}

TEST(InstallScript, DriverlessQueueOnlyWhenMissingAndIPv6Bracketed) {
  // PowerShell takes the curly quote U+2019 as a closing single quote too, so it is doubled like
  // the straight one. The blanks around the queue name stay.
  InstallSpec s = spec(" Q\u2019s ", "fe80::1");
  // Neither value is understood, so the script must hold no Set-PrintConfiguration line.
  s.Options = {{"duplex", "Long"}, {"colour", 1}};
  EXPECT_EQ(windowsInstallScript(s),
            "$ErrorActionPreference = 'Stop'\n"
            "$existing = @(Get-Printer | Where-Object { $_.Name -eq ' Q\u2019\u2019s ' })\n"
            "if ($existing.Count -eq 0) { Add-Printer -Name ' Q\u2019\u2019s ' -IppURL "
            "'http://[fe80::1]:631/ipp/print' }\n"
            "$p = @(Get-Printer | Where-Object { $_.Name -eq ' Q\u2019\u2019s ' })\n"
            "if ($p.Count -ne 1) { throw 'no queue has that exact name' }\n"
            "Write-Output 'OK'\n");
  EXPECT_EQ(ippAddress("printer.office"), "http://printer.office:631/ipp/print");
}

TEST(Unzip, RefusesBadInfPathsBeforeOpeningTheArchive) {
  // The archive does not exist: an error about the path and not about opening the file shows that
  // the path is checked first.
  TempDir dir;
  // Empty, absolute, with a drive letter, climbing by backslash, and climbing from inside a
  // folder.
  for (std::string inf : {"", "/x.inf", "C:\\x.inf", "..\\x.inf", "a/../../x.inf"}) {
    auto r = unzipInto(dir.path / "missing.zip", dir.path, inf);
    ASSERT_FALSE(r) << inf;
    EXPECT_EQ(r.error().Text(), "print: install refused: the .inf must be a path inside the package") << inf;
  }
}

TEST(Unzip, FindsTheInfAndRefusesEntriesLeavingTheFolder) {
  TempDir dir;
  fs::path good = dir.path / "good.zip";
  makeZip(good, {{"Driver/", ""}, {"Driver/x64/x.inf", "[Version]"}, {"Driver/x64/x.cat", "cat"}});
  fs::path out = dir.path / "out";
  fs::create_directory(out);
  auto r = unzipInto(good, out, "Driver/x64/x.inf");
  ASSERT_TRUE(r) << r.error().Text();
  // The returned path is absolute, which lets pnputil be given it whatever the working directory
  // is.
  EXPECT_EQ(*r, fs::absolute(out) / "Driver" / "x64" / "x.inf");
  // The whole package is unpacked, since a driver's .inf refers to files beside it, such as its
  // catalogue.
  EXPECT_TRUE(fs::exists(out / "Driver" / "x64" / "x.cat"));

  auto missing = unzipInto(good, out, "Driver\\other.inf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "print: install refused: no Driver\\other.inf in the package");

  // The second path starts inside the folder and then climbs out of it; the third does so with a
  // backslash, which Windows takes as a separator.
  for (std::string bad : {"../x.inf", "a/../../x.inf", "..\\y.inf"}) {
    fs::path zip = dir.path / "bad.zip";
    fs::remove(zip);
    // The bad entry comes after the wanted .inf, so having found that file must not end the
    // checking.
    makeZip(zip, {{"ok.inf", "x"}, {bad, "evil"}});
    fs::path into = dir.path / "into";
    fs::remove_all(into);
    fs::create_directory(into);
    auto e = unzipInto(zip, into, "ok.inf");
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Text(), "print: install refused: " + Quote(bad) + " leaves the package folder");
    // From the folder into, one step up is dir.path, so this is where the bad entries would have
    // landed.
    EXPECT_FALSE(fs::exists(dir.path / "x.inf"));
    EXPECT_FALSE(fs::exists(dir.path / "y.inf"));
  }
}

TEST(Unzip, ArchivesOverTheLimitsAreRefusedNotCut) {
  PrivateTmp tmp;
  TempDir dir;
  fs::path zip = dir.path / "big.zip";
  // Three entries of 3000, 3000 and 1 bytes, 6001 in all.
  makeZip(zip, {{"a.inf", std::string(3000, 'a')}, {"b.bin", std::string(3000, 'b')}, {"c.bin", "c"}});
  struct C {
    UnzipLimits limits;
    std::string want;
  };
  // Each case lowers one limit and leaves the others at their defaults. A limit of 2999 is one
  // byte short for a.inf, 5000 is passed by the second file at 6000, and 2 is one entry too few.
  for (const C& c : std::vector<C>{
           {{.MaxEntryBytes = 2999}, "print: install refused: \"a.inf\" is larger than allowed"},
           {{.MaxTotalBytes = 5000}, "print: install refused: the package unpacks to more than allowed"},
           {{.MaxEntries = 2}, "print: install refused: the package holds too many files"},
       }) {
    fs::path into = dir.path / "into";
    fs::remove_all(into);
    fs::create_directory(into);
    auto r = unzipInto(zip, into, "a.inf", c.limits);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(Is(r.error(), ErrInstallRefused));
  }
  // Limits that are met exactly let the package through.
  auto ok =
      unzipInto(zip, dir.path, "a.inf", {.MaxEntryBytes = 3000, .MaxTotalBytes = 6001, .MaxEntries = 3});
  EXPECT_TRUE(ok) << ok.error().Text();
}

// The driver store as a stand-in: records each .inf it is given, sees the
// unpacked files, answers with the exit status set.
struct FakeStore {
  std::atomic<int> exit{0};
  std::string output;
  std::vector<fs::path> infs;
  // Looked up during the call, because the unpacked folder is gone by the time InstallPrinter
  // returns.
  std::vector<bool> seen;
  FakeStore() {
    SetPnputil([this](const Context&, const fs::path& inf) -> Result<PnputilRun> {
      infs.push_back(inf);
      seen.push_back(fs::exists(inf));
      return PnputilRun{.Exit = exit, .Output = output};
    });
  }
  // The hook holds this object's address, so it must not outlive it.
  ~FakeStore() { SetPnputil({}); }
};

// Taken before and after an install to show that no unpacked folder is left behind.
std::vector<fs::path> driverFolders() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("tarnel-local-driver-")) out.push_back(e.path());
  }
  return out;
}

TEST(InstallPrinter, PackageThroughTheStoreThenTheScript) {
  TARNEL_NEED_PWSH();
  // Other tests make folders with the same prefix, which would upset the comparison of
  // driverFolders.
  PrivateTmp tmp;
  // The fake store records the .inf without registering a driver, so the driver the script adds
  // must be here from the start.
  WindowsComputer pc({{"driver_store", {"Gen PCL"}}});
  FakeStore store;
  TempDir dir;
  fs::path zip = dir.path / "pkg.zip";
  makeZip(zip, {{"drv/gen.inf", "[Version]"}});
  InstallSpec s = spec("Oficina", "10.0.0.5", "Gen PCL");
  s.Package = zip.string();
  s.Inf = "drv/gen.inf";
  auto before = driverFolders();
  // These three exit statuses all count as success, and the script runs after each of them.
  for (int code : {0, 259, 3010}) {
    store.exit = code;
    Error e = InstallPrinter(Background(), s);
    EXPECT_FALSE(e) << code << ": " << e.Text();
  }
  ASSERT_EQ(store.infs.size(), 3u);
  EXPECT_TRUE(store.seen[2]);
  EXPECT_EQ(store.infs[2].filename(), "gen.inf");
  // The package path drv/gen.inf is kept below the temporary folder, so that folder is two levels
  // up from the file.
  EXPECT_TRUE(
      store.infs[2].parent_path().parent_path().filename().string().starts_with("tarnel-local-driver-"));
  EXPECT_FALSE(fs::exists(store.infs[2]));  // the folder went with the install
  EXPECT_EQ(driverFolders(), before);
  EXPECT_EQ(pc.Scripts().size(), 3u);
  json::Value state = pc.State();
  // Three installs of the same name leave one queue: the later runs update it.
  ASSERT_EQ(state["printers"].size(), 1u);
  EXPECT_EQ(state["printers"][0]["DriverName"], "Gen PCL");
  EXPECT_EQ(state["printers"][0]["PortName"], "IP_10.0.0.5");
  EXPECT_EQ(state["ports"][0]["PrinterHostAddress"], "10.0.0.5");

  // Any status outside the accepted ones stops the install before the script. The output is
  // trimmed of its blanks and line end in the error.
  store.exit = 1;
  store.output = "  Failed to add driver package: access denied.\r\n";
  Error e = InstallPrinter(Background(), s);
  EXPECT_EQ(e.Text(), "print: pnputil: exit status 1: Failed to add driver package: access denied.");
  EXPECT_EQ(pc.Scripts().size(), 3u);  // the script never ran
  EXPECT_EQ(driverFolders(), before);
}

TEST(InstallPrinter, TheQueueIsMadeOrTheFailureSaysWhy) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc({{"deny", {"Add-Printer"}}});
  // The first 38 characters are the fixed part of the message; what follows is PowerShell's own
  // text.
  EXPECT_EQ(InstallPrinter(Background(), spec("Rota", "10.0.0.5")).Text().substr(0, 38),
            "print: installing Rota: exit status 1:");
  EXPECT_TRUE(pc.Printers().empty());
  // A driver that the store does not hold.
  pc.SetState({{"driver_store", json::Value::array()}});
  Error e = InstallPrinter(Background(), spec("Oficina", "10.0.0.5", "Gen PCL"));
  EXPECT_THAT(e.Text(), HasSubstr("The specified driver does not exist in the driver store."));
  // A driverless queue is made once, then left as it is.
  pc.SetState(json::Value::object());
  EXPECT_FALSE(InstallPrinter(Background(), spec("Buena", "fe80::1")));
  // The second run finds the queue and succeeds without adding another.
  EXPECT_FALSE(InstallPrinter(Background(), spec("Buena", "fe80::1")));
  json::Value state = pc.State();
  ASSERT_EQ(state["printers"].size(), 1u);
  EXPECT_EQ(state["printers"][0]["PortName"], "http://[fe80::1]:631/ipp/print");
  Error refused = InstallPrinter(Background(), spec("Mala", "bad_host"));
  EXPECT_TRUE(Is(refused, ErrInstallRefused));
  // One script for Rota, one for Oficina and two for Buena. The host bad_host is refused for its
  // underscore before a script is run.
  EXPECT_EQ(pc.Scripts().size(), 4u);
}

}  // namespace
}  // namespace tarnel::print
