// The repair scripts as PowerShell gets them, for a queue name that holds
// every character that could end a literal or act as a wildcard, and how
// their answers read.
#include "internal/print/fixqueue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/print/repoint.hpp"
#include "tests/support/pwsh/computer.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::print {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testpwsh::WindowsComputer;

// An apostrophe, a typographic one, and the wildcard characters.
const std::string kQueue = "O'Brien\u2019s *[2]";
// kQueue as a PowerShell literal. Both kinds of apostrophe are doubled, because PowerShell takes
// the typographic one as a quote too; the wildcard characters stay, since -eq compares them as
// plain text.
const std::string kQ = "'O''Brien\u2019\u2019s *[2]'";

// Written out here instead of calling pickPrinter or pickCim, so that a change to either shows up
// as a difference. It ends with a newline because the next command is appended directly.
std::string pick(const std::string& cmd) {
  return "$p = @(" + cmd + " | Where-Object { $_.Name -eq " + kQ +
         " })\nif ($p.Count -eq 0) { throw 'no queue has that exact name' }\n";
}

TEST(FixQueue, GoldenScripts) {
  struct Case {
    FixSpec spec;
    std::string script;
  };
  const std::string stop = "$ErrorActionPreference = 'Stop'\n";
  // The clear_jobs script holds this lookup three times: before the removal, in the loop and after
  // the spooler restart.
  const std::string jobs =
      "@(Get-Printer | Where-Object { $_.Name -eq " + kQ +
      " } | ForEach-Object { Get-PrintJob -PrinterObject $_ } | Where-Object { $ids -contains "
      "$_.Id })";
  // The queue name is the hard one wherever a queue is used, and the host has blanks around it
  // that must not reach the port name.
  const Case cases[] = {
      {{.Action = "online", .Queue = kQueue},
       stop + pick("Get-CimInstance Win32_Printer") +
           "$p | Set-CimInstance -Property @{WorkOffline = $false}\nWrite-Output 'OK'"},
      {{.Action = "resume", .Queue = kQueue},
       stop + pick("Get-CimInstance Win32_Printer") +
           "$p | Invoke-CimMethod -MethodName Resume | Out-Null\nWrite-Output 'OK'"},
      {{.Action = "remove", .Queue = kQueue},
       stop + pick("Get-Printer") + "$p | Remove-Printer\nWrite-Output 'OK'"},
      {{.Action = "clear_jobs", .Queue = kQueue, .JobIDs = {7, 12}},
       stop + "$ids = @(7,12)\n$left = " + jobs +
           "\n$left | Remove-PrintJob\n$left = @()\nfor ($i = 0; $i -lt 10; $i++) {\n  Start-Sleep -Seconds "
           "1\n"
           "  $left = " +
           jobs +
           "\n  if ($left.Count -eq 0) { break }\n}\nif ($left.Count -gt 0) {\n"
           "  Restart-Service -Name Spooler -Force\n  $left = " +
           jobs +
           "\n  if ($left.Count -gt 0) { throw 'the jobs are still there after the spooler restart' }\n}\n"
           "Write-Output 'OK'"},
      {{.Action = "wsd_to_tcp", .Queue = kQueue, .Host = " 10.0.0.5  "},
       stop +
           "if (-not (Get-PrinterPort | Where-Object { $_.Name -eq 'IP_10.0.0.5' })) { Add-PrinterPort -Name "
           "'IP_10.0.0.5' -PrinterHostAddress '10.0.0.5' }\n" +
           pick("Get-Printer") + "$p | Set-Printer -PortName 'IP_10.0.0.5'\nWrite-Output 'OK'"},
      {{.Action = "start_spooler"}, stop + "Start-Service -Name Spooler\nWrite-Output 'OK'"},
  };
  for (const Case& c : cases) {
    // A refused order has no script, so the assertion has to stop the test before *got is read.
    Result<std::string> got = fixScript(c.spec);
    ASSERT_TRUE(got) << c.spec.Action;
    EXPECT_EQ(*got, c.script) << c.spec.Action;
  }

  // The repoint script answers SKIP when the port no longer has the old address. A new port keeps
  // the old one's kind: an LPR port its queue name, another its port number, or 9100 if it had
  // none.
  EXPECT_EQ(
      windowsRepointScript(kQueue, "10.0.0.5", "printer.lan"),
      stop + pick("Get-Printer") +
          "$port = Get-PrinterPort | Where-Object { $_.Name -eq $p[0].PortName } | Select-Object -First 1\n"
          "if (-not $port -or \"$($port.PrinterHostAddress)$($port.LprHostAddress)\" -ne '10.0.0.5') { "
          "Write-Output 'SKIP'; exit 0 }\n"
          "if (-not (Get-PrinterPort | Where-Object { $_.Name -eq 'IP_printer.lan' })) {\n"
          "  if ($port.Protocol -eq 2) {\n"
          "    Add-PrinterPort -Name 'IP_printer.lan' -LprHostAddress 'printer.lan' -LprQueueName "
          "$port.LprQueueName\n"
          "  } else {\n"
          "    $number = if ($port.PortNumber) { $port.PortNumber } else { 9100 }\n"
          "    Add-PrinterPort -Name 'IP_printer.lan' -PrinterHostAddress 'printer.lan' -PortNumber $number\n"
          "  }\n"
          "}\n"
          "$p | Set-Printer -PortName 'IP_printer.lan'\n"
          "Write-Output 'OK'\n");
  // The job is removed from the picked printer object, not by -PrinterName, which would take the
  // name as a pattern.
  EXPECT_EQ(cancelJobScript(kQueue, 42),
            stop + pick("Get-Printer") + "Remove-PrintJob -PrinterObject $p[0] -ID 42\nWrite-Output 'OK'");
}

// Each order must be refused before a script is started, so this test needs no real PowerShell.
TEST(FixQueue, NothingRunsForAnOrderThatCannotApply) {
  WindowsComputer pc;
  struct Case {
    FixSpec spec;
    Error want;
  };
  // The refusals cover missing job ids, an unknown action, and hosts that are blank or hold a
  // character badHostChar knows. The repoint rows show that Repoint checks both addresses: an
  // underscore, a dot at the end and a blank inside are refused.
  const Case cases[] = {
      {{.Action = "clear_jobs", .Queue = "Q"}, ErrFixNotApplicable},
      {{.Action = "reinstall", .Queue = "Q"}, ErrFixNotApplicable},
      {{.Action = "wsd_to_tcp", .Queue = "Q", .Host = "  "}, ErrNotAnAddress},
      {{.Action = "wsd_to_tcp", .Queue = "Q", .Host = "10.0.0.5;calc"}, ErrNotAnAddress},
      {{.Action = "wsd_to_tcp", .Queue = "Q", .Host = "10.0.0 .5"}, ErrNotAnAddress},
      {{.Action = "wsd_to_tcp", .Queue = "Q", .Host = "$(calc)"}, ErrNotAnAddress},
      {{.Action = "repoint", .Queue = "Q", .From = "10.0.0.5", .To = "my_printer.lan"}, ErrNotAnAddress},
      {{.Action = "repoint", .Queue = "Q", .From = "10.0.0.5", .To = "printer.lan."}, ErrNotAnAddress},
      {{.Action = "repoint", .Queue = "Q", .From = "10.0.0.5 x", .To = "10.0.0.6"}, ErrNotAnAddress},
  };
  for (const Case& c : cases) {
    Error e = FixQueue(Background(), c.spec);
    EXPECT_TRUE(Is(e, c.want)) << c.spec.Action << " " << c.spec.Host << c.spec.To << ": " << e.Text();
  }
  // The errors alone would not prove this: the record of scripts shows that none ran.
  EXPECT_TRUE(pc.Scripts().empty());
}

TEST(FixQueue, HowAnswersRead) {
  TARNEL_NEED_PWSH();
  // One queue with one job, number 3, so that cancelling 3 works and cancelling 9 fails.
  WindowsComputer pc({{"printers", {{{"Name", "Q"}, {"Jobs", {{{"Id", 3}}}}}}}});
  // An empty Error has an empty text; comparing texts shows the message if the call fails.
  EXPECT_EQ(CancelJob(Background(), "Q", 3).Text(), "");
  Error e = CancelJob(Background(), "Q", 9);
  // The message names the job and the queue, then the cause, then what PowerShell wrote.
  EXPECT_THAT(e.Text(), StartsWith("print: cancelling job 9 on Q: exit status 1: "));
  EXPECT_THAT(e.Text(), HasSubstr("The specified job was not found."));

  // The cmdlet is refused here, and its words, "Access was denied", are what needsAdmin finds; the
  // exit status alone would not tell a refusal from another failure.
  pc.SetState({{"printers", {{{"Name", "Q"}}}}, {"deny", {"Remove-Printer"}}});
  e = FixQueue(Background(), {.Action = "remove", .Queue = "Q"});
  EXPECT_TRUE(Is(e, ErrNeedsAdmin)) << e.Text();
  EXPECT_THAT(e.Text(), HasSubstr("Access was denied to the specified resource."));
  // The new state has no deny entry, so the same order now goes through.
  pc.SetState({{"printers", {{{"Name", "Q"}}}}});
  EXPECT_FALSE(FixQueue(Background(), {.Action = "remove", .Queue = "Q"}));
  // The first removal took the queue away, so the second fails at the lookup by exact name. That
  // is an ordinary failure, and asking for administrator rights would not help.
  e = FixQueue(Background(), {.Action = "remove", .Queue = "Q"});
  EXPECT_THAT(e.Text(), StartsWith("print: remove on Q: exit status 1: "));
  EXPECT_THAT(e.Text(), HasSubstr("no queue has that exact name"));
  EXPECT_FALSE(Is(e, ErrNeedsAdmin));

  // English, Spanish and the bare error code count, whatever the case of the letters; a wrong
  // printer name does not.
  EXPECT_TRUE(needsAdmin("Access is denied."));
  EXPECT_TRUE(needsAdmin("Access was denied to the specified resource."));
  EXPECT_TRUE(needsAdmin("Permiso denegado"));
  EXPECT_TRUE(needsAdmin("FullyQualifiedErrorId : HRESULT 0x80070005,Remove-Printer"));
  EXPECT_FALSE(needsAdmin("The printer name is invalid"));
}

TEST(FixQueue, RepointAnswers) {
  TARNEL_NEED_PWSH();
  // Port 9101 differs from the default 9100, so the test can see that the number is carried over
  // to the new port.
  WindowsComputer pc(
      {{"printers", {{{"Name", "Q"}, {"PortName", "IP_10.0.0.5"}}}},
       {"ports", {{{"Name", "IP_10.0.0.5"}, {"PrinterHostAddress", "10.0.0.5"}, {"PortNumber", 9101}}}}});
  FixSpec spec{.Action = "repoint", .Queue = "Q", .From = "10.0.0.5", .To = "10.0.0.9"};
  // The blanks around both addresses are dropped before they are compared or used.
  EXPECT_FALSE(Repoint("Q", " 10.0.0.5", "10.0.0.9 "));
  json::Value state = pc.State();
  EXPECT_EQ(state["printers"][0]["PortName"], "IP_10.0.0.9");
  // The new port stands after the old one, which stays in the list.
  EXPECT_EQ(state["ports"][1]["PrinterHostAddress"], "10.0.0.9");
  EXPECT_EQ(state["ports"][1]["PortNumber"], 9101);
  // The queue left the old address: nothing to move, and that is no failure.
  EXPECT_TRUE(Is(Repoint("Q", "10.0.0.5", "10.0.0.9"), ErrQueueMoved));
  // The same situation through FixQueue: Repoint's ErrQueueMoved becomes success.
  EXPECT_FALSE(FixQueue(Background(), spec));
  // The queue goes back to the old port while the new one still exists, so the script adds no port
  // and reaches Set-Printer, which is denied.
  state["printers"][0]["PortName"] = "IP_10.0.0.5";
  state["deny"] = {"Set-Printer"};
  pc.SetState(state);
  Error e = FixQueue(Background(), spec);
  EXPECT_TRUE(Is(e, ErrNeedsAdmin)) << e.Text();
  // Repoint's own words stay in the message behind ErrNeedsAdmin.
  EXPECT_THAT(e.Text(), HasSubstr("print: moving Q: "));
}

TEST(FixQueue, SpecJson) {
  FixSpec s{.Action = "clear_jobs", .Queue = "Q", .JobIDs = {3, 4}};
  // The keys keep the order in which ToJson adds them, and empty fields are left out.
  EXPECT_EQ(json::DumpCompact(s.ToJson()), R"({"action":"clear_jobs","queue":"Q","job_ids":[3,4]})");
  FixSpec r{.Action = "repoint", .Queue = "Q", .From = "a", .To = "b"};
  EXPECT_EQ(json::DumpCompact(r.ToJson()), R"({"action":"repoint","queue":"Q","from":"a","to":"b"})");
  EXPECT_EQ(FixSpec::FromJson(json::Value::parse(json::DumpCompact(r.ToJson()))).value(), r);
  // A field of the wrong type refuses the whole order: job_ids must be a list, not a string.
  EXPECT_FALSE(FixSpec::FromJson(json::Value::parse(R"({"action":"remove","job_ids":"1"})")));
}

class FixHelper : public ::testing::Test {
 protected:
  // Declared before dir, which is initialised from its path.
  const ::tarnel::testing::TempDir tmp{"tarnel-fixhelper"};
  const fs::path dir = tmp.path;
};

TEST_F(FixHelper, ElevatedExchange) {
  // Without a hook the call ends before an exchange folder is made.
  EXPECT_EQ(fixElevated(Background(), {.Action = "online", .Queue = "Q"}, nullptr), errNoElevation);

  // The person declines: the hook's refusal, and the exchange folder is gone.
  fs::path seen;
  // The hook gets five arguments: the command, then each option followed by its path, so the spec
  // file is at 2 and the result file at 4.
  ElevateFunc declined = [&](const Context&, const std::vector<std::string>& args) {
    seen = args.at(2);
    EXPECT_EQ(args.at(0), "fix-queue");
    EXPECT_EQ(args.at(3), "--result-file");
    // Only the owner may read or write the order, as mode 0600 asks.
    EXPECT_EQ(fs::status(seen).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // rfind from position 0 returns 0 only if the name starts with the prefix; a random part may
    // follow.
    EXPECT_EQ(seen.parent_path().filename().string().rfind("tarnel-local-fix-", 0), 0u);
    return ErrAdminDeclined;
  };
  EXPECT_EQ(fixElevated(Background(), {.Action = "online", .Queue = "Q"}, declined), ErrAdminDeclined);
  EXPECT_FALSE(fs::exists(seen.parent_path()));

  // The helper's own verdict, as its result file says.
  ElevateFunc helper = [&](const Context&, const std::vector<std::string>& args) -> Error {
    // Plays the elevated process inside this one: it carries out the order and leaves its verdict
    // in the result file.
    Error e = fixFromSpec(args.at(2));
    EXPECT_FALSE(writeInstallResult(args.at(4), {.OK = !e, .Error = e ? e.Text() : ""}));
    // The hook reports a failure only in general words, so the last check shows that fixElevated
    // prefers the text of the result file.
    return e ? NewError("administrator rights could not be obtained: exit status 1") : Error{};
  };
  // Up to here no script has run; from here on the repairs need PowerShell.
  TARNEL_NEED_PWSH();
  WindowsComputer pc({{"printers", {{{"Name", "Q"}, {"WorkOffline", true}}}}});
  EXPECT_FALSE(fixElevated(Background(), {.Action = "online", .Queue = "Q"}, helper));
  EXPECT_EQ(pc.Scripts().size(), 1u);
  EXPECT_EQ(pc.State()["printers"][0]["WorkOffline"], false);
  // With no printers left the removal fails at its lookup.
  pc.SetState(json::Value::object());
  Error e = fixElevated(Background(), {.Action = "remove", .Queue = "Q"}, helper);
  EXPECT_THAT(e.Text(), StartsWith("print: remove on Q: "));
}

TEST_F(FixHelper, ReadingTheOrder) {
  TARNEL_NEED_PWSH();
  WindowsComputer pc({{"services", {{{"Name", "Spooler"}, {"Status", "Stopped"}}}}});
  struct Case {
    const char* spec;
    std::string want;  // "" for success
  };
  // Text that is not JSON, an action of the wrong type and an online order without a queue are
  // refused; start_spooler is the one action that may lack a queue.
  const Case cases[] = {
      {"not json", "what to fix is not readable: "},
      {R"({"action":7})", "what to fix is not readable: "},
      {R"({"action":"online"})", "no queue to fix"},
      {R"({"action":"start_spooler"})", ""},
  };
  for (const Case& c : cases) {
    fs::path spec = dir / "spec.json";
    std::ofstream(spec) << c.spec;
    Error e = fixFromSpec(spec);
    // The order is deleted whether or not it could be read, so it cannot be carried out a second
    // time.
    EXPECT_FALSE(fs::exists(spec)) << c.spec;
    if (c.want.empty())
      EXPECT_FALSE(e) << e.Text();
    else
      EXPECT_THAT(e.Text(), StartsWith(c.want)) << c.spec;
  }
  EXPECT_THAT(fixFromSpec(dir / "missing.json").Text(), StartsWith("what to fix could not be read: "));
  // A link in the person's folder is not followed by the elevated side.
  std::ofstream(dir / "elsewhere.json") << R"({"action":"start_spooler"})";
  // The name is free because fixFromSpec deleted the last order. The link leads to a valid order,
  // so following it would succeed and run a second script.
  fs::create_symlink(dir / "elsewhere.json", dir / "spec.json");
  EXPECT_THAT(fixFromSpec(dir / "spec.json").Text(), StartsWith("what to fix could not be read: "));
  // The one script is that of the start_spooler row in the table.
  EXPECT_EQ(pc.Scripts().size(), 1u);
  EXPECT_EQ(pc.State()["services"][0]["Status"], "Running");
}

}  // namespace
}  // namespace tarnel::print
