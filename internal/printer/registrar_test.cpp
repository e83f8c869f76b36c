// The Windows registrar against the stand-in PowerShell, and ports.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/fsutil.hpp"
#include "internal/print/fakeps_test.hpp"
#include "internal/print/powershell.hpp"
#include "internal/printer/registrar.hpp"
#include "internal/printer/server_fixture_test.hpp"

namespace tarnel::printer {
namespace {

namespace fs = std::filesystem;
using print::testing::FakePowerShell;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using printertest::TempDir;

std::string readAll(const fs::path& p) {
  auto text = fsutil::ReadFile(p);
  return text ? *text : std::string("<missing>");
}

json::Value rule(const std::string& contains, int exit = 0, const std::string& out = "",
                 const std::string& err = "") {
  return {{"contains", contains}, {"exit", exit}, {"stdout", out}, {"stderr", err}};
}

const std::string kURI = "ipp://127.0.0.1:63100/ipp/print/general/T0k";
const std::string kAdd =
    "Add-Printer -Name 'MORVIK Tarnel' -IppURL 'http://127.0.0.1:63100/ipp/print/general/T0k' "
    "-ErrorAction Stop";

TEST(RegistrarScripts, EveryQuoteStaysInsideItsLiteral) {
  // The apostrophe and the typographic single quotes are doubled.
  const std::string name = "MORVIK_Tarnel_o'n\u2019x\u201ay\u201bz";
  const std::string win = "'MORVIK Tarnel o''n\u2019\u2019x\u201a\u201ay\u201b\u201bz'";
  EXPECT_EQ(scripts::Exists(name), "Get-Printer -Name " + win + " -ErrorAction Stop | Out-Null");
  EXPECT_EQ(scripts::Register(name, "ipp://127.0.0.1:1/ipp/print/it's"),
            "Add-Printer -Name " + win + " -IppURL 'http://127.0.0.1:1/ipp/print/it''s' -ErrorAction Stop");
  EXPECT_EQ(scripts::Unregister(name), "Remove-Printer -Name " + win + " -ErrorAction Stop");
  EXPECT_EQ(scripts::PortName(name),
            "Get-Printer -Name " + win + " -ErrorAction Stop | Select-Object -ExpandProperty PortName");
  EXPECT_EQ(scripts::Physical(), "Get-Printer | Select-Object -ExpandProperty Name");
  EXPECT_EQ(scripts::Register("MORVIK_Tarnel", kURI), kAdd);
}

// What the elevated PowerShell receives: the wrapper's double-quoted string
// read as PowerShell reads it, then split as a Windows command line.
std::string receivedByElevated(const std::string& wrapper) {
  const std::string head = "'-Command',\"", tail = "\"; exit $p.ExitCode";
  size_t from = wrapper.find(head);
  EXPECT_NE(from, std::string::npos);
  EXPECT_TRUE(wrapper.ends_with(tail));
  std::string_view inside(wrapper);
  inside = inside.substr(from + head.size(), inside.size() - from - head.size() - tail.size());
  std::string line;
  for (size_t i = 0; i < inside.size(); ++i) {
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
      EXPECT_TRUE(quoted || line[i] != ' ') << "the argument splits: " << line;
      arg += line[i++];
    }
  }
  return arg;
}

TEST(RegistrarScripts, TheElevatedPowerShellReceivesTheScriptUnchanged) {
  for (std::string script :
       {kAdd, std::string("Remove-Printer -Name 'a''b' \"q\" \\\"x\\\\\" $env:TEMP `t end\\"),
        std::string("say \u201chi\u201d \u201elow\u201d \\\\\\\"")}) {
    std::string wrapper = scripts::Elevated(script);
    EXPECT_TRUE(wrapper.starts_with(
        "$p = Start-Process -FilePath powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle Hidden "
        "-ArgumentList '-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-Command',\""))
        << wrapper;
    EXPECT_EQ(receivedByElevated(wrapper), script);
  }
}

class RegistrarTest : public ::testing::Test {
 protected:
  FakePowerShell fake;
  TempDir dir;
  fs::path ports() const { return dir.path / "ports.json"; }
  std::shared_ptr<Registrar> reg = NewPowerShellRegistrar(dir.path.string());
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& c : fake.Calls()) out.push_back(c.script.substr(print::kUtf8Prefix.size()));
    return out;
  }
};

TEST_F(RegistrarTest, RegisterHandsWindowsTheHttpFormAndNotesTheIppForm) {
  fake.Rules(json::Value::array({rule("Add-Printer")}));
  ASSERT_FALSE(reg->Register(Background(), "MORVIK_Tarnel", "MORVIK Tarnel", kURI));
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].args, ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                         "-Command", std::string(print::kUtf8Prefix) + kAdd));
  EXPECT_EQ(readAll(ports()), "{\n  \"MORVIK_Tarnel\": \"" + kURI + "\"\n}");
}

TEST_F(RegistrarTest, ARefusedRegistrationIsRetriedElevated) {
  struct Case {
    int elevated_exit;
    int exists_exit;
    std::string want;  // empty: success
  } cases[] = {
      {0, 0, ""},
      {1, 0, "no se pudo crear la impresora: Access denied. Como administrador en PowerShell: " + kAdd},
      {0, 1,
       "Add-Printer no dej\u00f3 la impresora creada (Access denied). Como administrador en PowerShell: " +
           kAdd},
  };
  for (const auto& c : cases) {
    TempDir d;
    FakePowerShell f;
    f.Rules(
        json::Value::array({rule("-Verb RunAs", c.elevated_exit),
                            rule("Add-Printer", 1, "", "Access denied\n"), rule("Out-Null", c.exists_exit)}));
    Error err = NewPowerShellRegistrar(d.path.string())->Register(Background(), "MORVIK_Tarnel", "x", kURI);
    EXPECT_EQ(err ? err.Text() : "", c.want);
    auto calls = f.Calls();
    ASSERT_GE(calls.size(), 2u);
    // The elevated run is the same script, without the UTF-8 line inside.
    EXPECT_EQ(calls[1].script, std::string(print::kUtf8Prefix) + scripts::Elevated(kAdd));
    EXPECT_EQ(fs::exists(d.path / "ports.json"), c.want.empty());
  }
}

TEST_F(RegistrarTest, ARegistrarWithNowhereToNoteFailsAfterCreatingThePrinter) {
  fake.Rules(json::Value::array({rule("Add-Printer")}));
  Error err = NewPowerShellRegistrar("")->Register(Background(), "MORVIK_Tarnel", "x", kURI);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNowhereToWrite));
  EXPECT_EQ(err.Text(),
            "la impresora se cre\u00f3 pero su direcci\u00f3n no se pudo anotar: printer: nowhere to write "
            "the ports down");
  EXPECT_EQ(scripts().size(), 1u);
}

TEST_F(RegistrarTest, RegisteredURIPrefersTheNoteWhileThePrinterExists) {
  fake.Rules(json::Value::array({rule("Add-Printer"), rule("PortName", 0, "  MORVIK Tarnel port \r\n")}));
  auto port = reg->RegisteredURI(Background(), "MORVIK_Tarnel");
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, "MORVIK Tarnel port");
  ASSERT_FALSE(reg->Register(Background(), "MORVIK_Tarnel", "x", kURI));
  EXPECT_EQ(reg->RegisteredURI(Background(), "MORVIK_Tarnel").value_or("?"), kURI);
  // Once the printer is gone the note goes too.
  fake.Rules(json::Value::array({rule("PortName", 1, "", "No printer found")}));
  EXPECT_EQ(reg->RegisteredURI(Background(), "MORVIK_Tarnel").value_or("?"), "");
  EXPECT_EQ(readAll(ports()), "{}");
}

TEST_F(RegistrarTest, Unregister) {
  struct Case {
    const char* name;
    json::Value rules;
    std::string want;
    size_t runs;
  } cases[] = {
      {"absent, English", json::Value::array({rule("Remove-Printer", 1, "", "The printer was not found.")}),
       "", 1},
      {"absent, Spanish",
       json::Value::array({rule("Remove-Printer", 1, "No se encuentra la impresora.", "")}), "", 1},
      {"refused, then gone",
       json::Value::array({rule("Remove-Printer", 1, "", "Access denied"), rule("Out-Null", 1)}), "", 2},
      {"refused, elevated",
       json::Value::array(
           {rule("-Verb RunAs", 0), rule("Remove-Printer", 1, "", "Access denied"), rule("Out-Null")}),
       "", 3},
      {"refused twice",
       json::Value::array(
           {rule("-Verb RunAs", 1), rule("Remove-Printer", 1, "", " Access denied\n"), rule("Out-Null")}),
       "Remove-Printer: Access denied", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    FakePowerShell f;
    auto r = NewPowerShellRegistrar(d.path.string());
    f.Rules(json::Value::array({rule("Add-Printer")}));
    ASSERT_FALSE(r->Register(Background(), "MORVIK_Tarnel_x", "x", kURI));
    ASSERT_FALSE(r->Register(Background(), "MORVIK_Tarnel", "x", kURI));
    f.Rules(c.rules);
    Error err = r->Unregister(Background(), "MORVIK_Tarnel");
    EXPECT_EQ(err ? err.Text() : "", c.want);
    EXPECT_EQ(f.Calls().size(), 2 + c.runs) << (f.Calls().size() > 3 ? f.Calls()[3].script : "");
    // The note goes whatever the outcome; the other one stays.
    EXPECT_EQ(readAll(d.path / "ports.json"), "{\n  \"MORVIK_Tarnel_x\": \"" + kURI + "\"\n}");
  }
}

TEST_F(RegistrarTest, PhysicalPrintersLeavesOutOurOwn) {
  fake.Rules(json::Value::array({rule(
      "Get-Printer", 0, "HP LaserJet 400\r\n\n  MORVIK Tarnel\nmorvik tarnel ventas\n  Canon MF  \r\n")}));
  EXPECT_THAT(PowerShellPhysicalPrinters(Background()), ElementsAre("HP LaserJet 400", "Canon MF"));
  fake.Rules(json::Value::array({rule("Get-Printer", 1, "HP\n")}));
  EXPECT_TRUE(PowerShellPhysicalPrinters(Background()).empty());
}

TEST(PortStore, FileIsByteExactAndOwnerOnly) {
  TempDir d;
  portStore store((d.path / "sub" / "ports.json").string());
  EXPECT_EQ(store.Recall("a"), "");
  ASSERT_FALSE(store.Remember("b", "ipp://2"));
  ASSERT_FALSE(store.Remember("a", "ipp://1"));
  const fs::path p = d.path / "sub" / "ports.json";
  EXPECT_EQ(readAll(p), "{\n  \"a\": \"ipp://1\",\n  \"b\": \"ipp://2\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  EXPECT_EQ(store.Recall("a"), "ipp://1");
  store.Forget("a");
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

TEST(PortStore, ConcurrentRememberAndForgetLoseNothing) {
  TempDir d;
  portStore store((d.path / "ports.json").string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 30; ++i) {
        const std::string name = "q" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_FALSE(store.Remember(name, "ipp://" + name));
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
