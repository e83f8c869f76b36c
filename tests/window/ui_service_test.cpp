// The UI service through the bridge, as the page calls it: a real agent with
// the stand-in Tarnel behind it, driven over loopback HTTP by libcurl, with a
// scripted shell and Windows service control.
#include "internal/ui/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/base/strutil.hpp"
#include "internal/config/secrets.hpp"
#include "internal/history/sqlite.hpp"
#include "internal/platform/powershell.hpp"
#include "internal/print/fixqueue.hpp"
#include "internal/print/helper_result.hpp"
#include "internal/svcstatus/svcstatus.hpp"
#include "internal/ui/texts.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/window/curl_client.hpp"

namespace tarnel::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls cond every 10 ms and asks once more after the limit, so a condition that turned true
// during the last sleep still counts. cond runs on the caller's thread and may itself be a bridge
// call, so one slow answer can run past the limit.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The shell with scripted answers; what was asked of it is recorded.
class ScriptedShell : public Shell {
 public:
  // Guards the lists and pending_answer, because the service calls the shell from threads other
  // than the test's. The two counters are atomic and need no lock.
  std::mutex mu;
  std::vector<Pick> picks;
  std::string pick_answer;
  std::vector<std::string> opened_urls, opened_files, clipboard;
  Error open_file_error;
  std::vector<Question> questions;
  // The callback of the latest Ask. A new Ask replaces it and answer() leaves it in place, so a
  // test can still press a button after the question has been given up.
  std::function<void(const std::string&)> pending_answer;
  std::atomic<int> shows{0}, quits{0};

  Result<std::string> PickOne(const Pick& p) override {
    std::lock_guard lock(mu);
    picks.push_back(p);
    // "fail" is the one answer that turns into an error. Anything else, the default empty text
    // included, is handed back as the choice.
    if (pick_answer == "fail") return Fail(NewError("the dialog broke"));
    return pick_answer;
  }
  Error OpenURL(const std::string& url) override {
    std::lock_guard lock(mu);
    opened_urls.push_back(url);
    return {};
  }
  Error OpenFile(const std::string& path) override {
    std::lock_guard lock(mu);
    opened_files.push_back(path);
    return open_file_error;
  }
  Error SetClipboard(const std::string& text) override {
    std::lock_guard lock(mu);
    clipboard.push_back(text);
    return {};
  }
  void Ask(const Question& q, std::function<void(const std::string&)> answer) override {
    std::lock_guard lock(mu);
    questions.push_back(q);
    pending_answer = std::move(answer);
  }
  void ShowWindow() override { ++shows; }
  void Quit() override { ++quits; }

  // Copies the callback under the lock and calls it after letting go: the callback runs service
  // code, and if that came back to this shell while mu was held, the thread would deadlock on a
  // mutex that is not recursive. Before the first Ask it does nothing.
  void answer(const std::string& button) {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(mu);
      fn = pending_answer;
    }
    if (fn) fn(button);
  }
  // The wait condition for tests that need a question on screen. It stays true until the test
  // clears questions.
  bool asked() {
    std::lock_guard lock(mu);
    return !questions.empty();
  }
};

// The service control with a stand-in elevation: every run is recorded and
// answered as told.
class ScriptedService : public ServiceControl {
 public:
  std::mutex mu;
  ui::ServiceState state{.Dir = "C:\\ProgramData\\MORVIK Tarnel Local"};
  // The runs in order. Install's entry has fixed places, "service", "install", the name and the
  // address, and a test reads the name at index 2.
  std::vector<std::vector<std::string>> runs;
  // Codes are kept apart from runs, so a code that turned up in a run's arguments would have been
  // passed as the name or the address.
  std::vector<std::string> install_codes;
  // The error returned by each run until the test sets it back to empty; it is not used up by one
  // call.
  Error next;

  ui::ServiceState Query() override {
    std::lock_guard lock(mu);
    return state;
  }
  Error Install(const Context&, const std::string& code, const std::string& name,
                const std::string& tarnel) override {
    std::lock_guard lock(mu);
    install_codes.push_back(code);
    runs.push_back({"service", "install", "name=" + name, "tarnel=" + tarnel});
    // The run is recorded before this return and the state changed after it, so a refused install
    // shows up in runs while Query still reports the old state.
    if (next) return next;
    state.Installed = state.Running = true;
    return {};
  }
  // The three verbs below move the state. Another verb would be recorded and succeed without
  // changing anything.
  Error Control(const Context&, const std::string& verb) override {
    std::lock_guard lock(mu);
    runs.push_back({"service", verb});
    if (next) return next;
    if (verb == "stop") state.Running = false;
    if (verb == "start") state.Running = true;
    if (verb == "uninstall") state.Installed = state.Running = false;
    return {};
  }
  // Records the arguments exactly as given and never touches state, unlike Install and Control.
  Error RunElevated(const Context&, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    runs.push_back(args);
    return next;
  }
};

// SetUp prepares the folders, the stub server and the environment, but starts no agent. Tests call
// start() themselves, once their own handlers, variables or clock are in place, and then talk to
// the service mostly through call(), result() and error(). TearDown takes everything down in the
// reverse order of start().
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = ::tarnel::testing::MakeTempDir("tarnel-ui");
    dir = root / "agent";
    fs::create_directories(dir);
    stub::Seed seed;
    // The channel's uuid is the one that the SendFile and AddFolder tests pass later on.
    seed.Config = {
        {"limits", {{"heartbeat_seconds", 1}}},
        {"channels",
         {{{"uuid", "c0000000-0000-4000-8000-000000000001"}, {"slug", "facturas"}, {"name", "Facturas"}}}}};
    tarnel = std::make_unique<stub::Tarnel>(seed);
    // Pairing takes the typed address only when the program lets it change;
    // start with the session goes to a private XDG folder.
    setEnv("TARNEL_LOCAL_TARNEL", tarnel->URL());
    setEnv("XDG_CONFIG_HOME", (root / "xdg-config").string());
    setEnv("XDG_CONFIG_DIRS", (root / "xdg").string());
    setEnv("XDG_DATA_HOME", (root / "xdg-data").string());
    // Points CUPS at a loopback port where normally nothing listens, so the print server of the
    // computer running the tests stays out of it.
    setEnv("CUPS_SERVER", "127.0.0.1:9");
    // The expected texts in these tests are Spanish, so the language is set before each one.
    SetLanguage("es");
  }

  // The order matters: the bridge goes first so no request reaches a service that is gone, then
  // the service, which holds a bare pointer to the agent, then the thread that runs the agent, and
  // the agent last.
  void TearDown() override {
    bridge.reset();
    service.reset();
    // Not joinable when start() was never called or the agent could not be made. Otherwise the
    // context is cancelled before the join, since Run works under it, and destroying a std::thread
    // that is still joinable would end the program.
    if (runner.joinable()) {
      run_cancel();
      runner.join();
    }
    if (agent) (void)agent->Close();  // the store's close is best effort at the end of a test
    agent.reset();
    for (auto& [name, v] : saved) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Remembers the old value before changing it. An unset variable is kept as nullopt, apart from
  // one set to empty text, so TearDown knows whether to put it back or unset it. The text is
  // copied because setenv may invalidate the pointer that getenv gave.
  void setEnv(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Brings up the agent, its thread, the service and the bridge, in that order, since each needs
  // the one before. Tests that replace svc, add variables or script an early answer do so before
  // this call. The clock is passed on as it is; null is the normal case.
  void start(const tarnel::Clock* clock = nullptr) {
    agent::Agent::Options opts;
    opts.Log = Logger({log}, Level::Debug);
    // The secrets live inside the agent's folder, which is why a test can look for secrets.json
    // there to see whether a token was stored.
    opts.Secrets = std::make_shared<config::FileSecrets>(dir / "secrets.json", false);
    opts.Timing.FirstPullPause = 50ms;
    // Both printer lists are empty, so the agent sees none of the printers of the computer running
    // the tests and the results do not depend on it.
    opts.Enumerate = [] { return std::vector<print::Info>{}; };
    opts.OtherPrinters = [](const Context&) { return std::vector<std::string>{}; };
    auto a = agent::Agent::New(dir, opts);
    ASSERT_TRUE(a) << a.error().Text();
    agent = std::move(*a);
    auto [c, cancel] = WithCancel(Background());
    run_cancel = cancel;
    // The thread gets its own copy of the context, because c ends with this function while Run
    // goes on until TearDown cancels it.
    runner = std::thread([this, c = c] { agent->Run(c); });
    service = std::make_unique<UI>(UI::Deps{
        .Agent = agent.get(),
        .Dir = dir,
        .Shell = shell,
        .Service = svc,
        .Clock = clock,
        .Log = Logger({log}, Level::Debug),
        .Emit =
            [this](std::string_view name, const json::Ordered& data) {
              // Events may be emitted from a thread other than the test's, hence the lock. The
              // name is copied into a string because a string_view is not sure to outlive the
              // call.
              std::lock_guard lock(mu);
              events.emplace_back(std::string(name), data);
            },
        .TakeLink = {},
        .TakeFiles = [] { return std::vector<std::string>{"C:\\a.pdf"}; },
        .SwitchPause = 10ms,
    });
    // Last of all, since from here on requests can arrive and the handler needs a complete service
    // behind it.
    auto b = Bridge::Start(service->Handler());
    ASSERT_TRUE(b) << b.error().Text();
    bridge = std::move(*b);
  }

  // One call as the page makes it: {result} or {error}.
  json::Value call(const std::string& method, json::Value args = json::Value::array()) {
    // Sends what the page would send: the bridge's token and its own origin in the headers, the
    // full method name and the arguments as a list in the body. A method's own failure also
    // arrives with status 200, as an error in the body, so any other status fails the test here.
    auto r = testing::Do({.Method = "POST",
                          .URL = bridge->Origin() + "/bridge/call",
                          .Headers = {"X-Bridge-Token: " + bridge->Token(), "Origin: " + bridge->Origin(),
                                      "Content-Type: application/json"},
                          .Body = json::Value{{"name", "tarnel.UI." + method}, {"args", args}}.dump(),
                          .TimeoutMs = 60000});
    EXPECT_EQ(r.Status, 200) << method << ": " << r.CurlError;
    // Parsing with exceptions off: a body that is not JSON gives a discarded value rather than a
    // throw.
    return json::Value::parse(r.Body, nullptr, false);
  }
  // For calls expected to succeed: an error in the reply fails the test and is printed. A reply
  // without a result reads as null, the same as an explicit null.
  json::Value result(const std::string& method, json::Value args = json::Value::array()) {
    auto out = call(method, args);
    EXPECT_FALSE(out.contains("error")) << method << ": " << out.dump();
    return out.value("result", json::Value());
  }
  // For calls expected to fail: gives the error's text for comparison, and fails the test if the
  // call went through.
  std::string error(const std::string& method, json::Value args = json::Value::array()) {
    auto out = call(method, args);
    EXPECT_TRUE(out.contains("error")) << method << ": " << out.dump();
    return out.value("error", "");
  }

  // Connect answers with the account before the session is up, so the helper then polls Snapshot
  // until it says "online". Tests that need a session must wait for that. The computer's name
  // given here comes back later in the name of the installed service.
  void pairAndWaitOnline() {
    auto r = result("Connect", {"ABCD-1234", tarnel->URL(), "PC-RECEPCION"});
    ASSERT_TRUE(r["account"].is_object()) << r.dump();
    ASSERT_TRUE(eventually([&] { return result("Snapshot")["connection"] == "online"; }));
  }

  // The raw text of the file, so that a test can search all of it for an id or a password wherever
  // it might be written. A missing file reads as empty text.
  std::string configText() {
    std::ifstream in(dir / "config.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root, dir;
  std::unique_ptr<stub::Tarnel> tarnel;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  std::shared_ptr<ScriptedService> svc = std::make_shared<ScriptedService>();
  std::unique_ptr<agent::Agent> agent;
  CancelFunc run_cancel;
  std::thread runner;
  std::unique_ptr<UI> service;
  std::unique_ptr<Bridge> bridge;
  // Guards events alone; the shell and the service control have their own mutexes.
  std::mutex mu;
  std::vector<std::pair<std::string, json::Ordered>> events;
};

using UIService = ServiceFixture;

TEST_F(UIService, ConnectWithACodePairsAndTheSnapshotShowsTheAccount) {
  start();
  EXPECT_EQ(result("Snapshot")["connection"], "not_paired");
  // Blanks, trailing slashes: the address is tidied before the agent sees it.
  auto r = result("Connect", {"ABCD-1234", "  " + tarnel->URL() + "//  ", ""});
  ASSERT_TRUE(r["account"].is_object()) << r.dump();
  EXPECT_EQ(r["account"]["tenant_name"], "Oficina Central");
  EXPECT_EQ(r["service_code"], false);
  EXPECT_EQ(r["service_tenant"], "");
  ASSERT_TRUE(eventually([&] { return result("Snapshot")["connection"] == "online"; }));
  auto s = result("Snapshot");
  // The address was sent with two blanks on each side and two slashes at the end, and comes back
  // equal to the stub's plain URL.
  EXPECT_EQ(s["account"]["tarnel"], tarnel->URL());
  EXPECT_EQ(s["accounts"].size(), 1u);
}

TEST_F(UIService, AServiceInstallCodeIsAnOfferNotAFailure) {
  tarnel->Http().Handle("POST", "auth/connect", [](const stub::Request&) {
    return stub::Response::Json(409, {{"error", "service_code"},
                                      {"message", "Este código instala el servicio"},
                                      {"tenant", {{"name", "Oficina Norte"}}}});
  });
  start();
  // result() already demands a reply without an error, so the 409 from the server must have been
  // turned into a normal answer with service_code set.
  auto r = result("Connect", {"SRV-1", tarnel->URL(), ""});
  EXPECT_TRUE(r["account"].is_null());
  EXPECT_EQ(r["service_code"], true);
  EXPECT_EQ(r["service_tenant"], "Oficina Norte");
  EXPECT_EQ(result("Snapshot")["connection"], "not_paired");
}

TEST_F(UIService, ARejectedCodeChangesNothing) {
  start();
  // Read after start(), so that whatever the agent writes on starting is part of the comparison.
  // If there is no file yet, both readings are empty and still compare equal.
  std::string before = configText();
  EXPECT_EQ(error("Connect", {"WRONG", tarnel->URL(), ""}), "El código no es válido o ha caducado.");
  EXPECT_EQ(configText(), before);
  EXPECT_FALSE(fs::exists(dir / "secrets.json"));  // no token was stored
  auto s = result("Snapshot");
  EXPECT_EQ(s["connection"], "not_paired");
  EXPECT_TRUE(s["account"].is_null() || !s.contains("account"));
}

TEST_F(UIService, DisconnectWithTheTarnelDownStillForgets) {
  start();
  pairAndWaitOnline();
  // The server is stopped before Disconnect, so the agent cannot get an answer from it and has to
  // forget the account on its own.
  tarnel->Stop();
  EXPECT_TRUE(result("Disconnect").is_null());
  // The account loop, woken, moves to not_paired.
  EXPECT_TRUE(eventually([&] { return result("Snapshot")["connection"] == "not_paired"; }));
  auto s = result("Snapshot");
  // Null and an empty list are both accepted as no accounts.
  EXPECT_TRUE(s["accounts"].is_null() || s["accounts"].empty()) << s.dump();
  EXPECT_EQ(configText().find(tarnel->TenantUUID()), std::string::npos);
}

TEST_F(UIService, SwitchingToTheActiveAccountStartsItsSessionAfresh) {
  start();
  pairAndWaitOnline();
  std::string id = result("Snapshot")["accounts"][0]["id"];
  EXPECT_EQ(error("SwitchAccount", {"no-such-id"}), "no such account");
  // Clears away the pulls made while pairing, so that the first one found below belongs to the
  // session that SwitchAccount started.
  tarnel->Http().ClearRequests();
  EXPECT_TRUE(result("SwitchAccount", {id}).is_null());
  // The new session pulls the whole configuration again: no ETag of the old one.
  ASSERT_TRUE(eventually([&] { return !tarnel->Http().RequestsTo("GET", "config").empty(); }));
  auto pull = tarnel->Http().RequestsTo("GET", "config").front();
  EXPECT_EQ(pull.Header("If-None-Match"), "");
  EXPECT_TRUE(eventually([&] { return result("Snapshot")["connection"] == "online"; }));
}

TEST_F(UIService, InstallRepliesCarryASummaryForAPerson) {
  // One failed install, with a blank summary and the raw error of the print command. The service
  // has to work the summary out from the error: "ACCESS IS DENIED", whatever its case, gives
  // install.no_admin, and "Unable to query printer", put in by the second handler, gives
  // install.needs_driver.
  const nlohmann::json failed = {{"uuid", "i-1"},
                                 {"status", "failed"},
                                 {"error", "Add-Printer : ACCESS IS DENIED\n+ x"},
                                 {"summary", ""},
                                 {"queue", "Recepción"},
                                 {"device", nullptr},
                                 {"done_at", "2026-12-15T10:00:00Z"}};
  tarnel->Http().Handle("POST", "printers/{unit}/install", [failed](const stub::Request& r) {
    // The unit comes from the path and is therefore text. Unit 8 ends here, and the message of
    // this 404 is what the page gets as the error.
    if (r.Param("unit") != "7") return stub::Response::Json(404, {{"message", "No such printer."}});
    return stub::Response::Json(200, {{"via", "service"}, {"install", failed}});
  });
  tarnel->Http().Handle("GET", "installs/{uuid}", [failed](const stub::Request&) {
    nlohmann::json o = failed;
    o["error"] = "Unable to query printer";
    return stub::Response::Json(200, {{"install", o}});
  });
  start();
  pairAndWaitOnline();
  auto reply = result("InstallOnThisComputer", {7, "   "});
  EXPECT_EQ(reply["via"], "service");
  EXPECT_EQ(reply["install"]["status"], "failed");
  EXPECT_EQ(reply["install"]["summary"], T("install.no_admin"));
  auto sent = tarnel->Http().RequestsTo("POST", "printers/{unit}/install");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].Json().contains("queue")) << sent[0].Json().dump();  // blanks are no name

  EXPECT_EQ(result("InstallStatus", {"i-1"})["summary"], T("install.needs_driver"));
  EXPECT_EQ(error("InstallOnThisComputer", {8, "Recepción"}), "No such printer.");
}

TEST_F(UIService, SendFileSendsAndTheListsAreNeverNull) {
  start();
  // Without an account every list is an empty list.
  for (auto [method, args] :
       std::vector<std::pair<std::string, json::Value>>{{"History", {50}},
                                                        {"Events", {json::Value::array(), "", 50}},
                                                        {"Pending", json::Value::array()}}) {
    auto r = result(method, args);
    EXPECT_TRUE(r.is_array() && r.empty()) << method << ": " << r.dump();
  }
  // Without a session the page is told so in the person's words.
  EXPECT_EQ(error("SendFile", {"/nonexistent", "facturas", false}), T("plain.not_connected"));

  pairAndWaitOnline();
  fs::path file = root / "factura 1.pdf";
  std::ofstream(file) << "%PDF-1.4 test";
  auto r = result("SendFile", {file.string(), "c0000000-0000-4000-8000-000000000001", false});
  ASSERT_TRUE(r.contains("job")) << r.dump();
  EXPECT_EQ(r["duplicate_request"], false);
  // SendFile can answer before the job has reached the server, so the test polls. The stub's state
  // is read under its own lock because the server changes it from another thread.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(tarnel->state().mu);
    return tarnel->state().jobs.size() == 1;
  }));
}

TEST_F(UIService, ArgumentsAreCheckedAgainstTheMethod) {
  start();
  struct Case {
    std::string method;
    json::Value args;
    std::string want;
  };
  // The first six are refused before any method runs, with arguments counted from 1. In {{1, 2},
  // "", 10} the first argument is the list [1, 2], refused for what it holds, which is why the
  // message still ends in "not a list". The last two have the right types and are refused by the
  // method itself: "EN" is not "en", and a code of blanks is no code.
  std::vector<Case> cases = {
      {"SetPaused", {"yes"}, "SetPaused: argument 1 must be a boolean, not a text"},
      {"History", {2.5}, "History: argument 1 must be a whole number, not a number"},
      {"Events", {"pdf", "", 10}, "Events: argument 1 must be a list of texts, not a text"},
      {"Events", {{1, 2}, "", 10}, "Events: argument 1 must be a list of texts, not a list"},
      {"ResolvePrintJob", {1, "c", "x"}, "ResolvePrintJob: argument 3 must be a map, not a text"},
      {"NoSuchThing", json::Value::array(), "no such method: NoSuchThing"},
      {"SetLanguage", {"EN"}, "es | en"},
      {"InstallServiceWithCode", {"   "}, "Falta el código de instalación."},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.method, c.args), c.want) << c.method;
  // A whole number sent as 30.0 is a whole number; a trailing argument left out is empty.
  EXPECT_TRUE(result("History", {30.0}).is_array());
  // The argument is left out altogether, and the empty result is the scripted shell's default
  // answer.
  EXPECT_EQ(result("PickFile", json::Value::array()), "");
  // The refused calls left nothing behind: no run of the service control, and below, no language
  // in the configuration.
  EXPECT_TRUE(svc->runs.empty());
  EXPECT_EQ(configText().find("\"language\""), std::string::npos);
}

TEST_F(UIService, FoldersAreCheckedHereAndPatchedWithOnlyWhatWasGiven) {
  start();
  pairAndWaitOnline();
  // This path exists but is a plain file, so checking that it exists would not be enough to refuse
  // it.
  fs::path file = root / "not-a-folder.txt";
  std::ofstream(file) << "x";
  tarnel->Http().ClearRequests();
  EXPECT_EQ(error("AddFolder", {"", file.string(), "c-1", "", 5, 0, false}),
            "«" + file.string() + "» no es una carpeta accesible desde este equipo");
  EXPECT_TRUE(tarnel->Http().RequestsTo("POST", "watched-folders").empty());

  fs::create_directories(root / "Escaneos");
  // Uses call() because the reply does not matter here, just what reached the server. The path
  // ends in a slash and the name is empty, so the name has to come from the last real part,
  // "Escaneos".
  call("AddFolder",
       {"", (root / "Escaneos").string() + "/", "c0000000-0000-4000-8000-000000000001", "", 0, 0, false});
  auto adds = tarnel->Http().RequestsTo("POST", "watched-folders");
  ASSERT_EQ(adds.size(), 1u);
  auto body = adds[0].Json();
  EXPECT_EQ(body["name"], "Escaneos");  // the name from the path
  EXPECT_EQ(body["recursive"], false);
  // A zero is a value like any other and is sent, not dropped as if it had not been given.
  EXPECT_EQ(body["settle_seconds"], 0);
  EXPECT_EQ(body["keep_days"], 0);

  std::string uuid;
  // The folder shows up in the snapshot some time after AddFolder, so the uuid is picked up by
  // polling. Until there is a list with something in it, the condition is simply false.
  ASSERT_TRUE(eventually([&] {
    auto folders = result("Snapshot")["folders"];
    if (!folders.is_array() || folders.empty()) return false;
    uuid = folders[0].value("uuid", "");
    return true;
  }));
  // Null means leave as it is, while false is a real value. Of the seven fields after the uuid
  // just the last is given, so the body must be exactly {"is_active": false}.
  call("UpdateFolder", {uuid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false});
  auto patches = tarnel->Http().RequestsTo("PUT", "watched-folders/{uuid}");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].Json(), (json::Value{{"is_active", false}}));
}

TEST_F(UIService, TheServiceCardThroughTheStandInElevation) {
  start();
  svc->state.Installed = true;
  svc->state.Running = true;
  auto st = result("StopService");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["installed"], true);

  // A declined prompt: the person's words, and the state as it ended up.
  svc->next = ErrElevationDeclined;
  EXPECT_EQ(error("StartService"),
            "No se ha dado la contraseña de administrador, así que no se ha cambiado nada.");
  // Control returned before changing the state, so the service is still stopped from the
  // StopService above.
  EXPECT_EQ(result("ServiceState")["running"], false);
  // The error is wrapped, so the service has to recognise it by identity through the wrapper and
  // must not show the added "exit status 1".
  svc->next = ErrorfV("%w: exit status 1", {FormatArg(ErrNoAdminRights)});
  // The sentence for the person; the program's own words are the details.
  EXPECT_EQ(error("UninstallService"), "No se han podido obtener permisos de administrador.");
  // The scripted error stays until it is cleared; without this the install below would fail too.
  svc->next = {};

  // The install code goes to the service control alone, trimmed.
  result("InstallServiceWithCode", {"  SRV-42  "});
  ASSERT_EQ(svc->install_codes.size(), 1u);
  EXPECT_EQ(svc->install_codes[0], "SRV-42");

  // The person's own service: a code from the Tarnel, the computer's name
  // with the suffix; the code never appears among the run's arguments.
  EXPECT_EQ(error("InstallService"), T("plain.not_connected"));
  pairAndWaitOnline();
  // Only runs is cleared, so the install below is runs[0], while install_codes still holds
  // "SRV-42" and the new code is the second one.
  svc->runs.clear();
  auto installed = result("InstallService");
  EXPECT_EQ(installed["running"], true);
  ASSERT_EQ(svc->install_codes.size(), 2u);
  EXPECT_EQ(svc->install_codes[1], "SRVC-0001");
  ASSERT_EQ(svc->runs.size(), 1u);
  EXPECT_EQ(svc->runs[0][2], "name=PC-RECEPCION (servicio)");
  for (const auto& arg : svc->runs[0]) EXPECT_EQ(arg.find("SRVC-0001"), std::string::npos);

  // The agent's elevation hook: a declined prompt is the print module's own
  // error, which the agent's repairs and moves tell from a failure by identity.
  svc->next = ErrElevationDeclined;
  // Called directly rather than through the bridge, as the agent would call it, so that the
  // error's identity can be checked and not just its text.
  Error declined = service->elevate(Background(), {"printers", "install"});
  EXPECT_TRUE(Is(declined, print::ErrAdminDeclined)) << declined.Text();
  EXPECT_EQ(declined.Text(), "no se ha dado el permiso de administrador: no se ha instalado nada");
  // The same refusal passed through the print module's own function must keep its identity on the
  // way out.
  Error moved = print::fixElevated(
      Background(), {.Action = "repoint", .Queue = "Sala", .From = "a", .To = "b"},
      [&](const Context& ctx, const std::vector<std::string>& args) { return service->elevate(ctx, args); });
  EXPECT_TRUE(Is(moved, print::ErrAdminDeclined)) << moved.Text();
  svc->next = ErrorfV("%w: exit status 1", {FormatArg(ErrNoAdminRights)});
  // A lack of rights is a real failure and must not pass for a refusal by the person.
  EXPECT_FALSE(Is(service->elevate(Background(), {"printers", "install"}), print::ErrAdminDeclined));
}

TEST_F(UIService, EditConfirmationAsksAndGivesUpAfterTwoMinutes) {
  FakeClock clock(SysTime{} + std::chrono::hours(24 * 365 * 50));
  start(&clock);
  // Title and file name are equal on purpose, and 1536 bytes is 1.5 KB, which the message is
  // expected to show as 2 KB.
  edit::Request req{.Ref = "r", .Title = "informe.docx", .FileName = "informe.docx", .Bytes = 1536};

  // -1 means editConfirm has not returned yet; afterwards its bool is stored as 0 or 1.
  std::atomic<int> answer{-1};
  // editConfirm blocks until there is an answer or the time is up, so it needs a thread of its own
  // while the test moves the clock.
  std::thread t([&] { answer = service->editConfirm(req); });
  ASSERT_TRUE(eventually([&] { return shell->asked(); }));
  clock.Advance(119s);
  // Real time for the other thread to return too early, if it were going to. Together the two
  // steps make 121 s, just past the 120 s limit, whereas 119 s must not be enough.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(answer, -1);  // still waiting
  clock.Advance(2s);
  t.join();
  EXPECT_EQ(answer, 0);
  shell->answer(T("edit_confirm_open"));  // too late: dropped
  {
    std::lock_guard lock(shell->mu);
    const auto& q = shell->questions[0];
    EXPECT_EQ(q.Title, "¿Abrir este documento en este equipo?");
    // A title equal to the file name is shown once.
    EXPECT_NE(q.Message.find("«informe.docx» (2 KB)"), std::string::npos) << q.Message;
    EXPECT_EQ(q.Buttons, (std::vector<std::string>{"Cancelar", "Abrirlo"}));
    EXPECT_EQ(q.Default, "Cancelar");
    EXPECT_EQ(q.Cancel, "Cancelar");
  }
  EXPECT_GE(shell->shows, 1);

  for (auto [button, want] :
       std::vector<std::pair<std::string, bool>>{{"Abrirlo", true}, {"Cancelar", false}, {"", false}}) {
    // Without this, asked() would be true at once because of the previous question, and answer()
    // could press a button of a callback whose wait is already over. Clearing also makes
    // questions[0] the newest one.
    shell->questions.clear();
    std::thread t2(
        [&] { answer = service->editConfirm({.Title = "Informe", .FileName = "i.docx", .Bytes = 10}); });
    ASSERT_TRUE(eventually([&] { return shell->asked(); }));
    // The clock stands still in this loop, so the result comes from the button alone. An empty
    // button, the third case, counts as a refusal.
    shell->answer(button);
    t2.join();
    EXPECT_EQ(answer, want ? 1 : 0) << button;
  }
  // The question of the last pass: when title and file name differ both are shown, and a size
  // under 1 KB is given in bytes.
  EXPECT_NE(shell->questions[0].Message.find("«Informe (i.docx)» (10 B)"), std::string::npos);
}

TEST_F(UIService, OpeningThingsAndTheSettings) {
  start();
  fs::path file = root / "doc.txt";
  std::ofstream(file) << "x";
  result("OpenPath", {file.string()});
  // An empty path opens nothing. The four addresses counted below come from OpenPath with the
  // file, the two OpenFile calls and OpenTarnel.
  result("OpenPath", {""});
  result("OpenFile", {(root / "gone.txt").string()});
  // From here the shell records the file and then reports a failure, which makes OpenFile fall
  // back to the folder. The missing file before it was never handed to the shell, so opened_files
  // has one entry.
  shell->open_file_error = NewError("no application");
  result("OpenFile", {file.string()});
  result("OpenTarnel");
  result("CopyText", {"hola"});
  EXPECT_EQ(result("PendingFiles"), (json::Value{"C:\\a.pdf"}));
  // No TakeLink was given to the service in start(), and the page gets null for it.
  EXPECT_TRUE(result("DeepLink").is_null());
  {
    std::lock_guard lock(shell->mu);
    std::string folder = "file://" + root.string();
    std::string tarnel_app = std::string(config::BuiltInTarnel()) + "/app";
    // Not connected: the snapshot's address is the built-in one unless TARNEL_LOCAL_TARNEL says otherwise.
    EXPECT_EQ(shell->opened_urls.size(), 4u);
    EXPECT_EQ(shell->opened_urls[0], folder);  // a file's folder
    EXPECT_EQ(shell->opened_urls[1], folder);  // a gone file's folder
    EXPECT_EQ(shell->opened_urls[2], folder);  // the application failed: its folder
    EXPECT_TRUE(shell->opened_urls[3].ends_with("/app")) << shell->opened_urls[3];
    EXPECT_EQ(shell->opened_files, (std::vector<std::string>{file.string()}));
    EXPECT_EQ(shell->clipboard, (std::vector<std::string>{"hola"}));
  }

  EXPECT_EQ(result("Language"), "es");
  result("SetLanguage", {"en"});
  EXPECT_EQ(result("Language"), "en");
  EXPECT_EQ(T("open"), "Open Tarnel Local");
  EXPECT_NE(configText().find("\"en\""), std::string::npos);
  // The language belongs to the whole process and not to this service, so it is put back for the
  // checks that follow.
  SetLanguage("es");

  std::string diag = result("Diagnostics");
  EXPECT_NE(diag.find("connection: not_paired · realtime: "), std::string::npos) << diag;
  EXPECT_NE(diag.find("\nqueue: none\ntoday: none\n"), std::string::npos) << diag;
  EXPECT_EQ(diag.find("account:"), std::string::npos);
  EXPECT_EQ(diag.find("last error:"), std::string::npos);
  // The system it runs on, not the one it was first written for.
  EXPECT_EQ(diag.find("os: windows"), std::string::npos) << diag;
#ifdef __linux__
  EXPECT_NE(diag.find("\nlinux/"), std::string::npos) << diag;
#endif

  // Without a session or an account a release check asks nobody.
  tarnel->Http().ClearRequests();
  auto check = result("CheckUpdate");
  EXPECT_EQ(check["available"], false);
  EXPECT_EQ(check["by_service"], false);
  // Cleared just before the call, so an empty list shows that the check sent no request at all.
  EXPECT_TRUE(tarnel->Http().Requests().empty());
  EXPECT_EQ(error("InstallUpdate"), "no installer downloaded");
  EXPECT_EQ(shell->quits, 0);
}

TEST_F(UIService, UpdatesLeftToTheServiceAndItsUpdatedProgram) {
  // Set before start(), so that the service's status is read and written inside the test's folder
  // and not in the machine's own.
  setEnv("PROGRAMDATA", (root / "programdata").string());
  start();
  EXPECT_EQ(error("RestartNow"), "no updated program to start");
  // A status file that any account could have written names no program this
  // window starts.
  svcstatus::Status st;
  // One status serves both halves of the test. Its Exe must be refused, while Paired, SelfUpdate
  // and a fresh WrittenAt are what later leave the installing to the service.
  st.Paired = st.SelfUpdate = true;
  st.Version = "1.6.0";
  st.Exe = "/opt/tarnel/tarnel-local";
  st.WrittenAt = Now();
  // An Error is true when it holds one, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(svcstatus::Write({}, st));
  EXPECT_EQ(error("RestartNow"), "no updated program to start");
  // The person reads the same sentence as with no status at all, so the log is what shows that the
  // status was found and turned down.
  EXPECT_NE(log->Text().find("ui: the service's status names a program this window does not start"),
            std::string::npos);

  // A fresh, paired, self-updating service installs the release: the window
  // reports it and downloads nothing.
  tarnel->Http().Handle("GET", "releases/latest", [url = tarnel->URL()](const stub::Request&) {
    return stub::Response::Json(200, {{"version", "1.6.0"},
                                      {"file", "Tarnel-Local-1.6.0.msi"},
                                      {"url", url + "/files/installer.msi"},
                                      {"sha256", std::string(64, 'a')},
                                      {"manifest_url", url + "/files/manifest.json"},
                                      {"manifest_signature_url", url + "/files/manifest.sig"}});
  });
  pairAndWaitOnline();
  auto check = result("CheckUpdate");
  EXPECT_EQ(check["available"], true) << check.dump();
  EXPECT_EQ(check["version"], "1.6.0");
  EXPECT_EQ(check["by_service"], true);
  // Read with a default, so a field that is missing and one that is empty both pass.
  EXPECT_EQ(check.value("path", ""), "");
  EXPECT_EQ(check.value("error", ""), "");
  for (const auto& r : tarnel->Http().Requests())
    EXPECT_EQ(r.Path.find("/files/"), std::string::npos) << r.Path;
  auto offer = result("Snapshot")["update"];
  EXPECT_EQ(offer["version"], "1.6.0");
  EXPECT_EQ(offer["by_service"], true);
  // The offer is listed but not ready, as this window has downloaded nothing to install.
  EXPECT_EQ(offer["ready"], false);
  EXPECT_EQ(shell->quits, 0);
}

TEST_F(UIService, AnUnreadableActivityLogIsLoggedAndGivesAnEmptyList) {
  start();
  pairAndWaitOnline();
  EXPECT_TRUE(result("Events", {json::Value::array(), "", 50}).is_array());
  // A second connection to the database that the agent is using. Renaming the table makes the
  // agent's next query fail without closing or damaging the file.
  auto db = history::Database::Open((dir / "agent.db").string());
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_FALSE(db->Exec("ALTER TABLE events RENAME TO events_gone"));
  // Compared with an empty list, so an error or a null would fail. The log line checked next is
  // the sole sign that something went wrong.
  EXPECT_EQ(result("Events", {json::Value::array(), "", 50}), json::Value::array());
  EXPECT_NE(log->Text().find("msg=\"history: the events could not be read\" error="), std::string::npos)
      << log->Text();
}

TEST_F(UIService, EditLinksFromElsewhereAreRefusedWithoutTouchingTheTarnel) {
  start();
  // Copies the texts of the "edit-error" events under the lock. The test reads them straight after
  // startEdit with no wait, so these refusals must be emitted before it returns.
  auto editErrors = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [name, data] : events) {
      if (name == "edit-error") out.push_back(data.get<std::string>());
    }
    return out;
  };
  const std::string not_paired = T("edit_not_paired");
  // Not paired at all.
  service->startEdit(Background(), {.Action = "edit", .Tarnel = tarnel->URL(), .Ref = "r1", .Tenant = "t"});
  pairAndWaitOnline();
  tarnel->Http().ClearRequests();
  // Another Tarnel: a warning, the page told, nothing asked of any Tarnel.
  service->startEdit(
      Background(),
      {.Action = "edit", .Tarnel = "https://other.example", .Ref = "r2", .Tenant = tarnel->TenantUUID()});
  // Taken after the second link, so the difference checked below belongs to the third one.
  int shows_before = shell->shows;
  // The same Tarnel (written differently) but a workspace with no paired account.
  std::string same = strutil::ToUpper(tarnel->URL()) + "/";
  // The address is in capitals and ends in a slash, and still has to count as the paired one: the
  // log has the warning for the second link, and this link is refused for its tenant.
  service->startEdit(Background(),
                     {.Action = "edit", .Tarnel = same, .Ref = "r3", .Tenant = "no-such-tenant"});
  EXPECT_EQ(editErrors(), (std::vector<std::string>{not_paired, not_paired, not_paired}));
  EXPECT_EQ(shell->shows, shows_before + 1);
  // Looks for edit requests alone, since the running session makes requests of its own and the
  // full list need not be empty.
  EXPECT_TRUE(tarnel->Http().RequestsTo("GET", "edit/{scheme}/{ref}").empty());
  EXPECT_NE(log->Text().find("edit link from another tarnel ignored"), std::string::npos);
}

// The queues' maintenance answers from the agent: nothing waits on a new
// computer, and each method says so in the person's words.
TEST_F(UIService, MaintenanceAndQueueOperationsAnswerFromTheAgent) {
  start();
  auto snap = result("Snapshot");
  ASSERT_TRUE(snap["maintenance"].is_object()) << snap.dump();
  // An empty list and not null, so the page can go through it without checking first.
  EXPECT_EQ(snap["maintenance"]["pending"], json::Value::array());
  EXPECT_EQ(snap["pending_operations"], json::Value::array());

  EXPECT_EQ(error("RunPendingFix", {"queue_offline:Sala"}), "eso ya no está pendiente");
  EXPECT_EQ(error("CancelHeldJob", {"Sala:7"}), "ese documento ya no está esperando");
  // Putting off or retrying something that is no longer there succeeds quietly, whereas running or
  // cancelling it, as above, is an error.
  result("SnoozeFix", {"queue_offline:Sala"});
  result("KeepTrying", {"Sala:7"});
  result("CheckQueuesNow");
  // The session is checked before the id: the same call gives one error without a session and
  // another once online, when the id turns out to be unknown.
  EXPECT_EQ(error("RunPendingOperation", {"op-1"}), T("plain.not_connected"));
  pairAndWaitOnline();
  EXPECT_EQ(error("RunPendingOperation", {"op-1"}), "eso ya no está pendiente");
}

// Data connections are saved, tested and removed by the agent: the password
// goes to the secret store, never into config.json, and the snapshot lists
// what is stored.
TEST_F(UIService, DataConnectionsAreSavedTestedAndRemovedByTheAgent) {
  start();
  const fs::path csv = root / "clientes.csv";
  std::ofstream(csv) << "id,nombre\n1,Ana\n";
  // The empty first argument asks for a new connection, and the reply carries the id it was given.
  // For a file, the path comes back as the database.
  auto saved = result("SaveDataConnection", {"", "Clientes", "file", "", 0, csv.string(), "", "s3creto-file",
                                             "", json::Value::array()});
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  const std::string id = saved.value("id", "");
  ASSERT_FALSE(id.empty()) << saved.dump();
  EXPECT_EQ(saved["database"], csv.string());
  EXPECT_NE(configText().find(id), std::string::npos);
  EXPECT_EQ(configText().find("s3creto-file"), std::string::npos);

  auto listed = result("Snapshot")["local_data"]["connections"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], id);

  result("TestDataConnection", {id});
  // The test of a connection really goes to the file: the same id passes while it exists and fails
  // once it is gone.
  fs::remove(csv);
  EXPECT_FALSE(error("TestDataConnection", {id}).empty());

  // The two slashes at the end of the address are cut off before it is stored. The token, like the
  // password above, must not reach config.json.
  auto api = result(
      "SaveApiConnection",
      {"", "ERP", "https://erp.example.test/api//", "", "", "tok-9", "", {"get /clientes", "/pedidos", ""}});
  ASSERT_TRUE(api.is_object()) << api.dump();
  EXPECT_EQ(api["base_url"], "https://erp.example.test/api");
  EXPECT_EQ(configText().find("tok-9"), std::string::npos);

  result("RemoveDataConnection", {id});
  EXPECT_EQ(configText().find(id), std::string::npos);
  listed = result("Snapshot")["local_data"]["connections"];
  // Removing by id takes out that connection and leaves the other, so one remains and it is the
  // ERP one.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "ERP");
}

// The machine's own service control, over a stand-in PowerShell: the install
// code reaches the elevated run in a file that is gone afterwards and never
// among a child's arguments; a declined prompt reads as the person's words.
TEST_F(UIService, TheMachinesServiceControlHandsTheCodeOverInAFile) {
  // With no scripted control the service uses the machine's own. start() hands this pointer over,
  // so it has to be cleared before that call.
  svc = nullptr;
  const fs::path ps = root / "powershell", calls = root / "calls", seen = root / "seen",
                 decline = root / "decline";
  // The script appends its arguments to calls as one line, takes the path after '--code-file' out
  // of the last argument and copies that file's content to seen. It has to copy it during the run,
  // because the file is gone afterwards. If decline exists, it prints the words of a cancelled
  // prompt and exits with 1.
  std::ofstream(ps) << "#!/bin/sh\n"
                       "for a; do last=\"$a\"; done\n"
                       "printf '%s\\n' \"$*\" >> '"
                    << calls.string() << "'\n"
                    << "f=$(printf '%s' \"$last\" | sed -n \"s/.*'--code-file','\\([^']*\\)'.*/\\1/p\")\n"
                    << "if [ -n \"$f\" ]; then cat \"$f\" >> '" << seen.string() << "'; fi\n"
                    << "if [ -e '" << decline.string()
                    << "' ]; then echo 'The operation was canceled by the user.'; exit 1; fi\n"
                    << "exit 0\n";
  // A file just written is not executable, and the script is started as a program.
  fs::permissions(ps, fs::perms::owner_all);
  platform::powershell::SetProgram(ps.string());
  start();

  result("InstallServiceWithCode", {"  SRV-4242 "});
  std::ifstream in(calls);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Installing with a code takes two runs, first the install and then the start.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("'service','install','--code-file','"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("'service','start'"), std::string::npos) << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("SRV-4242"), std::string::npos) << line;
  std::ifstream got(seen);
  // The whole content must equal the code: the blanks around it were trimmed and no line break was
  // added.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "SRV-4242");
  // The text searched for is 15 characters long, so at lands on the first character of the path,
  // which runs up to the next quote.
  size_t at = lines[0].find("'--code-file','") + 15;
  EXPECT_FALSE(fs::exists(lines[0].substr(at, lines[0].find('\'', at) - at)));

  // The file's existence is the switch; from now on the script answers as if the prompt had been
  // cancelled.
  std::ofstream(decline) << "";
  EXPECT_EQ(error("StopService"),
            "No se ha dado la contraseña de administrador, así que no se ha cambiado nada.");
  // The program's path is set for the whole process, so it is put back before another test runs.
  platform::powershell::SetProgram("");
}

}  // namespace
}  // namespace tarnel::ui
