// The Windows registrar run by real PowerShell over the stand-in Windows
// cmdlets, and ports.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/base/strutil.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/printer/registrar.hpp"
#include "internal/printer/server_fixture_test.hpp"
#include "tests/support/pwsh/computer.hpp"

namespace tarnel::printer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testpwsh::WindowsComputer;

using printertest::TempDir;

// A file that cannot be read gives "<missing>", so a comparison with the expected JSON fails with
// a message that tells absence from an empty file.
std::string readAll(const fs::path& p) {
  auto text = fsutil::ReadFile(p);
  return text ? *text : std::string("<missing>");
}

// The address has the token form: queue slug "general", then the token "T0k". PrinterURI builds
// the same shape.
const std::string kURI = "ipp://127.0.0.1:63100/ipp/print/general/T0k";
const std::string kAdd =
    "Add-Printer -Name 'MORVIK Tarnel' -IppURL 'http://127.0.0.1:63100/ipp/print/general/T0k' "
    "-ErrorAction Stop";

// These scripts are compared as text, without running PowerShell. Queue names use underscores
// where the Windows printer name has spaces, and the conversion happens inside the script
// builders.
TEST(RegistrarScripts, EveryQuoteStaysInsideItsLiteral) {
  // The apostrophe and the typographic single quotes are doubled.
  const std::string name = "MORVIK_Tarnel_o'n\u2019x\u201ay\u201bz";
  // PowerShell takes the typographic single quotes as string delimiters too, so each one is
  // doubled just as the apostrophe is: o'n becomes o''n.
  const std::string win = "'MORVIK Tarnel o''n\u2019\u2019x\u201a\u201ay\u201b\u201bz'";
  // The printer is picked by comparing Name with -eq, not by Get-Printer -Name, which would read a
  // * in the name as a wildcard. The throw turns an empty pick into a failure instead of a silent
  // success.
  const std::string pick =
      "$ErrorActionPreference = 'Stop'\n$p = @(Get-Printer | Where-Object { $_.Name -eq " + win +
      " })\nif ($p.Count -eq 0) { throw 'printer not found' }";
  EXPECT_EQ(scripts::Exists(name), pick);
  EXPECT_EQ(scripts::Register(name, "ipp://127.0.0.1:1/ipp/print/it's"),
            "Add-Printer -Name " + win + " -IppURL 'http://127.0.0.1:1/ipp/print/it''s' -ErrorAction Stop");
  EXPECT_EQ(scripts::Unregister(name), pick + "\n$p | Remove-Printer");
  EXPECT_EQ(scripts::PortName(name), pick + "\n$p[0].PortName");
  EXPECT_EQ(scripts::Physical(), "Get-Printer | Select-Object -ExpandProperty Name");
  EXPECT_EQ(scripts::Register("MORVIK_Tarnel", kURI), kAdd);
}

TEST(RegistrarScripts, EveryScriptParses) {
  TARNEL_NEED_PWSH();
  std::vector<std::string> all = {std::string(platform::powershell::kUtf8Prefix) + scripts::Physical()};
  // Each name gives four scripts, and each script is checked both plain and wrapped for elevation.
  // They go to the parser in one batch.
  for (const std::string& n : testpwsh::HostileNames()) {
    for (const std::string& s :
         {scripts::Exists(n), scripts::Register(n, kURI + n), scripts::Unregister(n), scripts::PortName(n)}) {
      all.push_back(std::string(platform::powershell::kUtf8Prefix) + s);
      all.push_back(std::string(platform::powershell::kUtf8Prefix) + scripts::Elevated(s));
    }
  }
  std::vector<std::string> errors = testpwsh::ParseErrors(all);
  // The loop below indexes errors by the positions of all, so a differing count has to end the
  // test here.
  ASSERT_EQ(errors.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(errors[i], "") << all[i];
}

// What the elevated PowerShell receives: the wrapper's double-quoted string
// read as PowerShell reads it, then split as a Windows command line.
std::string receivedByElevated(const std::string& wrapper) {
  // head ends with the double quote that opens the argument and tail starts with the one that
  // closes it, so what lies between them is exactly the body of the PowerShell string.
  const std::string head = "'-Command',\"", tail = "\"; exit $p.ExitCode";
  size_t from = wrapper.find(head);
  EXPECT_NE(from, std::string::npos);
  EXPECT_TRUE(wrapper.ends_with(tail));
  std::string_view inside(wrapper);
  inside = inside.substr(from + head.size(), inside.size() - from - head.size() - tail.size());
  std::string line;
  for (size_t i = 0; i < inside.size(); ++i) {
    // Only the backtick is dropped and the byte after it is copied. The remaining bytes of a
    // multi-byte UTF-8 character then follow unchanged through the ordinary path.
    if (inside[i] == '`') {
      ++i;  // the escaped character stands as it is
    } else {
      EXPECT_NE(inside[i], '"') << "an unescaped double quote ends the string: " << wrapper;
      EXPECT_NE(inside[i], '$') << "an unescaped dollar expands: " << wrapper;
    }
    if (i < inside.size()) line += inside[i];
  }
  // The command line's rules for one argument.
  std::string arg;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\\') {
      // Backslashes matter only in a run that ends at a double quote. Three of them and a quote
      // give one backslash and a literal quote; two and a quote give one backslash, and the quote
      // is left for the next turn, where it opens or closes the quoted part. A run before anything
      // else stands as written.
      size_t n = 0;
      while (i < line.size() && line[i] == '\\') ++n, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2) {
          arg += '"';
          ++i;
        }
      } else {
        arg.append(n, '\\');
      }
    } else if (line[i] == '"') {
      quoted = !quoted;
      ++i;
    } else {
      // A space outside quotes would start a new argument, and PowerShell would get the script in
      // pieces.
      EXPECT_TRUE(quoted || line[i] != ' ') << "the argument splits: " << line;
      arg += line[i++];
    }
  }
  return arg;
}

TEST(RegistrarScripts, TheElevatedPowerShellReceivesTheScriptUnchanged) {
  // The second script mixes everything the two layers treat specially: both kinds of quote,
  // backslashes before quotes, a variable, a backtick and a final backslash, which would swallow
  // the closing quote if it were not doubled. The third has the typographic double quotes, which
  // PowerShell also reads as delimiters.
  for (std::string script :
       {kAdd, std::string("Remove-Printer -Name 'a''b' \"q\" \\\"x\\\\\" $env:TEMP `t end\\"),
        std::string("say \u201chi\u201d \u201elow\u201d \\\\\\\"")}) {
    std::string wrapper = scripts::Elevated(script);
    EXPECT_TRUE(wrapper.starts_with(
        "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath powershell.exe -Verb RunAs -Wait "
        "-PassThru -WindowStyle Hidden "
        "-ArgumentList '-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-Command',\""))
        << wrapper;
    EXPECT_EQ(receivedByElevated(wrapper), script);
  }
}

json::Value queue(const std::string& name, const std::string& port) {
  return {{"Name", name}, {"PortName", port}, {"DriverName", "Gen PCL"}};
}

// Physical printers whose names a wildcard or a broken literal would reach.
json::Value bystanders() {
  // "MORVIK Tarnel Sala 2" and "MORVIK Tarnel SalaB" both match the pattern "MORVIK Tarnel Sala*"
  // used below. The plain "MORVIK Tarnel" has an http port that the RegisteredURI test reads back
  // when no note exists.
  return {queue("MORVIK Tarnel 2", "IP_10.0.0.5"), queue("MORVIK Tarnel", "http://127.0.0.1:1/x"),
          queue("MORVIK Tarnel Sala 2", "IP_10.0.0.7"), queue("MORVIK Tarnel SalaB", "IP_10.0.0.8"),
          queue("HP LaserJet 400", "IP_10.0.0.6")};
}

// Each test gets its own simulated computer, already holding the bystanders, and its own folder
// for the notes. Tests that need an empty computer replace the state first.
class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override { TARNEL_NEED_PWSH(); }
  WindowsComputer pc{{{"printers", bystanders()}}};
  // Declared before reg, because members are initialised in this order and reg is built from
  // dir.path.
  TempDir dir;
  fs::path ports() const { return dir.path / "ports.json"; }
  std::shared_ptr<Registrar> reg = NewPowerShellRegistrar(dir.path.string());
};

// Several scripts in one run of PowerShell, each answering on its own line.
std::vector<std::string> runAll(const std::vector<std::string>& scripts) {
  // One process for all the scripts saves starting PowerShell for each. The scripts share a
  // session, so a throw in one ends the run and shows up as Failure.
  platform::powershell::Output r = platform::powershell::Run(Background(), strutil::Join(scripts, "\n"));
  EXPECT_FALSE(r.Failure) << r.Text();
  std::vector<std::string> lines;
  // The whole output is trimmed before splitting, so the final line break adds no empty line; each
  // line is trimmed again to drop a carriage return.
  for (const std::string& l : strutil::Split(std::string(strutil::TrimSpace(r.Out)), "\n"))
    lines.emplace_back(strutil::TrimSpace(l));
  return lines;
}

TEST_F(RegistrarTest, HostileNamesAreRegisteredFoundAndRemovedAsThemselves) {
  // One name that is a pattern through the registrar itself.
  const std::string first = "MORVIK_Tarnel_Sala*";
  // An Error is true when something failed, so ASSERT_FALSE demands success here and in the tests
  // below.
  ASSERT_FALSE(reg->Register(Background(), first, "x", kURI));
  EXPECT_EQ(readAll(ports()), "{\n  \"" + first + "\": \"" + kURI + "\"\n}");
  EXPECT_EQ(reg->RegisteredURI(Background(), first).value_or("?"), kURI);
  ASSERT_FALSE(reg->Unregister(Background(), first));
  // A removal that took the * as a pattern would have carried off the two Sala bystanders as well.
  EXPECT_EQ(pc.State()["printers"], bystanders());

  // Every hostile name, each step for all of them in one run.
  std::vector<std::string> names, add, port, remove;
  // The names are put together with spaces already, as Windows shows them, so they can be compared
  // with the printer list directly.
  for (const std::string& n : testpwsh::HostileNames()) {
    names.push_back("MORVIK Tarnel " + n);
    add.push_back(scripts::Register(names.back(), kURI));
    port.push_back(scripts::PortName(names.back()));
    remove.push_back(scripts::Unregister(names.back()));
  }
  runAll(add);
  std::vector<std::string> made;
  for (const auto& b : bystanders()) made.push_back(b["Name"]);
  made.insert(made.end(), names.begin(), names.end());
  // The comparison includes the order: the bystanders come first, then the new printers in the
  // order they were added.
  EXPECT_EQ(pc.Printers(), made);
  EXPECT_EQ(runAll(port),
            std::vector<std::string>(names.size(), "http://127.0.0.1:63100/ipp/print/general/T0k"));
  runAll(remove);
  EXPECT_EQ(pc.State()["printers"], bystanders());
}

TEST_F(RegistrarTest, RegisterHandsWindowsTheHttpFormAndNotesTheIppForm) {
  // With no printers left, index 0 below can only be the one just registered.
  pc.SetState(json::Value::object());
  ASSERT_FALSE(reg->Register(Background(), "MORVIK_Tarnel", "MORVIK Tarnel", kURI));
  // The whole list of scripts is compared: a registration that succeeds at once takes a single run
  // of PowerShell and no check afterwards.
  EXPECT_EQ(pc.Scripts(), std::vector<std::string>{std::string(platform::powershell::kUtf8Prefix) + kAdd});
  EXPECT_EQ(pc.State()["printers"][0]["PortName"], "http://127.0.0.1:63100/ipp/print/general/T0k");
  EXPECT_EQ(readAll(ports()), "{\n  \"MORVIK_Tarnel\": \"" + kURI + "\"\n}");
}

// Add-Printer is denied in each case and only the outcome of the elevated attempt varies: it
// creates the printer, is cancelled, or ends without having created anything. The last must still
// be reported as an error, so the exit of the elevated process alone is not enough.
TEST_F(RegistrarTest, ARefusedRegistrationIsRetriedElevated) {
  struct Case {
    const char* elevation;
    std::string want;  // empty: success; else the error's beginning and end
    std::string tail;
  } cases[] = {
      {"accept", "", ""},
      {"cancel", "no se pudo crear la impresora: ", ". Como administrador en PowerShell: " + kAdd},
      {"noop", "Add-Printer no dej\u00f3 la impresora creada (",
       "). Como administrador en PowerShell: " + kAdd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elevation);
    // A fresh folder per case, since the last check is about whether ports.json exists; a note
    // left by the accepted case would spoil the others.
    TempDir d;
    pc.SetState({{"deny", {"Add-Printer"}}, {"elevation", c.elevation}});
    Error err = NewPowerShellRegistrar(d.path.string())->Register(Background(), "MORVIK_Tarnel", "x", kURI);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(pc.Printers(), std::vector<std::string>{"MORVIK Tarnel"});
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Text(), ::testing::StartsWith(c.want));
      // The first refusal stays in the message even when the elevated attempt is what failed last,
      // and the message ends with the command the user can run by hand.
      EXPECT_THAT(err.Text(), HasSubstr("Access was denied to the specified resource."));
      EXPECT_THAT(err.Text(), ::testing::EndsWith(c.tail));
      EXPECT_TRUE(pc.Printers().empty());
    }
    // The elevated run is the same script, without the UTF-8 line inside.
    json::Value started = pc.State()["processes"];
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["FilePath"], "powershell.exe");
    EXPECT_EQ(started[0]["Verb"], "RunAs");
    // The address is noted only when the printer was really created.
    EXPECT_EQ(fs::exists(d.path / "ports.json"), c.want.empty());
  }
}

// The empty folder name leaves no place for ports.json. The printer is not rolled back: the error
// says that it was created, and the single script shows that no removal was tried.
TEST_F(RegistrarTest, ARegistrarWithNowhereToNoteFailsAfterCreatingThePrinter) {
  Error err = NewPowerShellRegistrar("")->Register(Background(), "MORVIK_Tarnel_x", "x", kURI);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNowhereToWrite));
  EXPECT_EQ(err.Text(),
            "la impresora se cre\u00f3 pero su direcci\u00f3n no se pudo anotar: printer: nowhere to write "
            "the ports down");
  EXPECT_EQ(pc.Scripts().size(), 1u);
  EXPECT_EQ(pc.Printers().back(), "MORVIK Tarnel x");
}

TEST_F(RegistrarTest, RegisteredURIPrefersTheNoteWhileThePrinterExists) {
  // Nothing has been noted yet, so the answer is the port Windows holds for the bystander of that
  // name.
  auto port = reg->RegisteredURI(Background(), "MORVIK_Tarnel");
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, "http://127.0.0.1:1/x");
  pc.SetState(json::Value::object());
  ASSERT_FALSE(reg->Register(Background(), "MORVIK_Tarnel", "x", kURI));
  EXPECT_EQ(reg->RegisteredURI(Background(), "MORVIK_Tarnel").value_or("?"), kURI);
  // Once the printer is gone the note goes too.
  pc.SetState(json::Value::object());
  // A missing printer is a successful empty answer; value_or would give "?" for an error, which
  // keeps the two apart.
  EXPECT_EQ(reg->RegisteredURI(Background(), "MORVIK_Tarnel").value_or("?"), "");
  EXPECT_EQ(readAll(ports()), "{}");
}

TEST_F(RegistrarTest, Unregister) {
  struct Case {
    const char* name;
    json::Value state;
    std::string want;
  } cases[] = {
      {"absent", json::Value::object(), ""},
      {"refused, elevated", {{"deny", {"Remove-Printer"}}}, ""},
      {"refused twice", {{"deny", {"Remove-Printer"}}, {"elevation", "cancel"}}, "Remove-Printer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    pc.SetState(json::Value::object());
    auto r = NewPowerShellRegistrar(d.path.string());
    // The neighbour is registered first, so "MORVIK Tarnel" sits at index 1, the one the absent
    // case erases. The neighbour's name starts with the removed name, so matching by prefix would
    // take both.
    ASSERT_FALSE(r->Register(Background(), "MORVIK_Tarnel_x", "x", kURI));
    ASSERT_FALSE(r->Register(Background(), "MORVIK_Tarnel", "x", kURI));
    json::Value state = c.state;
    // The refusals are set only now, after both registrations, and the printers are carried over
    // because SetState replaces the whole state.
    state["printers"] = pc.State()["printers"];
    if (std::string(c.name) == "absent") state["printers"].erase(1);
    pc.SetState(state);
    Error err = r->Unregister(Background(), "MORVIK_Tarnel");
    EXPECT_THAT(err ? err.Text() : "", ::testing::StartsWith(c.want));
    std::vector<std::string> left = {"MORVIK Tarnel x"};
    if (!c.want.empty()) left.push_back("MORVIK Tarnel");
    EXPECT_EQ(pc.Printers(), left);
    // The note goes whatever the outcome; the other one stays.
    EXPECT_EQ(readAll(d.path / "ports.json"), "{\n  \"MORVIK_Tarnel_x\": \"" + kURI + "\"\n}");
  }
}

TEST_F(RegistrarTest, PhysicalPrintersLeavesOutOurOwn) {
  pc.SetState({{"printers",
                {queue("HP LaserJet 400", "x"), queue("MORVIK Tarnel", "y"),
                 queue("morvik tarnel ventas", "z"), queue("Canon MF \u00d1", "w")}}});
  EXPECT_THAT(PowerShellPhysicalPrinters(Background()), ElementsAre("HP LaserJet 400", "Canon MF \u00d1"));
  pc.SetState(json::Value::object());
  EXPECT_TRUE(PowerShellPhysicalPrinters(Background()).empty());
}

TEST(PortStore, FileIsByteExactAndOwnerOnly) {
  TempDir d;
  portStore store((d.path / "sub" / "ports.json").string());
  EXPECT_EQ(store.Recall("a"), "");
  // The first Remember also creates the missing folder "sub". "b" is stored before "a", yet the
  // file lists the keys sorted.
  ASSERT_FALSE(store.Remember("b", "ipp://2"));
  ASSERT_FALSE(store.Remember("a", "ipp://1"));
  const fs::path p = d.path / "sub" / "ports.json";
  EXPECT_EQ(readAll(p), "{\n  \"a\": \"ipp://1\",\n  \"b\": \"ipp://2\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file may remain beside the finished one.
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  EXPECT_EQ(store.Recall("a"), "ipp://1");
  store.Forget("a");
  // Forgetting a name that was never noted changes nothing.
  store.Forget("nobody");
  EXPECT_EQ(readAll(p), "{\n  \"b\": \"ipp://2\"\n}");
  // Of a damaged file what decodes is used; an unreadable one is empty.
  std::ofstream(p) << R"({"a": "ipp://1", "b": 3})";
  EXPECT_EQ(store.Recall("a"), "ipp://1");
  EXPECT_EQ(store.Recall("b"), "");
  std::ofstream(p) << "{not json";
  EXPECT_EQ(store.Recall("a"), "");
  EXPECT_TRUE(Is(portStore("").Remember("a", "b"), ErrNowhereToWrite));
}

// Remember and Forget each change one entry of a shared file, so without mutual exclusion one
// thread's write would erase another's entry.
TEST(PortStore, ConcurrentRememberAndForgetLoseNothing) {
  TempDir d;
  portStore store((d.path / "ports.json").string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 30; ++i) {
        const std::string name = "q" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_FALSE(store.Remember(name, "ipp://" + name));
        // Odd numbers are forgotten again, so 15 of the 30 names of each thread stay and the file
        // ends with 6 * 15 = 90 entries.
        if (i % 2) store.Forget(name);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto v = json::Parse(readAll(d.path / "ports.json"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 6u * 15u);
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 30; ++i) {
      const std::string name = "q" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(store.Recall(name), i % 2 ? "" : "ipp://" + name);
    }
  }
}

}  // namespace
}  // namespace tarnel::printer
