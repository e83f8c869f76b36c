// The page's host for the browser tests: the real bridge in front of either
// the real UI service with a real agent paired to the stand-in Tarnel
// ("live"), or the UI service's fixture mode ("fixture DIR"). It prints one
// JSON line {"url", "origin", "tarnel"} and then answers commands on standard
// input, one JSON line each:
//   pick PATH            the next file or folder picker answers PATH ("" cancels)
//   service-code TENANT  pairing codes are answered as install codes of TENANT
//   emit NAME JSON       sends a host event to the page
//   folders              the stand-in Tarnel's published watched folders
//   jobs                 the intake jobs the stand-in Tarnel received
//   service-runs         the service actions run, in order
//   calls                the fixture's calls
//   quit                 ends (so does the end of the input)
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/config/secrets.hpp"
#include "internal/ui/bridge.hpp"
#include "internal/ui/fixture.hpp"
#include "internal/ui/service.hpp"
#include "internal/ui/texts.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnel;

namespace {

std::mutex out_mu;
void say(const nlohmann::json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump() << std::endl;
}

class HostShell : public ui::Shell {
 public:
  std::mutex mu;
  std::string pick;
  Result<std::string> PickOne(const Pick&) override {
    std::lock_guard lock(mu);
    return pick;
  }
  Error OpenURL(const std::string&) override { return {}; }
  Error OpenFile(const std::string&) override { return {}; }
  Error SetClipboard(const std::string&) override { return {}; }
  void Ask(const Question&, std::function<void(const std::string&)> answer) override { answer(""); }
  void ShowWindow() override {}
  void Quit() override {}
};

// A Windows service that is supported, not installed, and changes as asked.
class HostService : public ui::ServiceControl {
 public:
  std::mutex mu;
  ui::ServiceState state{.Dir = "C:\\ProgramData\\MORVIK Tarnel Local"};
  nlohmann::json runs = nlohmann::json::array();
  ui::ServiceState Query() override {
    std::lock_guard lock(mu);
    return state;
  }
  Error Install(const Context&, const std::string& code, const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    runs.push_back({"install", code});
    state.Installed = state.Running = true;
    return {};
  }
  Error Control(const Context&, const std::string& verb) override {
    std::lock_guard lock(mu);
    runs.push_back({verb});
    if (verb == "stop") state.Running = false;
    if (verb == "start") state.Running = true;
    if (verb == "uninstall") state.Installed = state.Running = false;
    return {};
  }
  Error RunElevated(const Context&, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    runs.push_back(args);
    return {};
  }
};

void setEnv(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

int live(const std::string& start_path) {
  const ::tarnel::testing::TempDir tmp("tarnel-page-host");
  const fs::path root = tmp.path;
  fs::create_directories(root / "agent");
  stub::Seed seed;
  seed.Config = {
      {"limits", {{"heartbeat_seconds", 1}}},
      {"channels",
       {{{"uuid", "c0000000-0000-4000-8000-000000000001"}, {"slug", "facturas"}, {"name", "Facturas"}},
        {{"uuid", "c0000000-0000-4000-8000-000000000002"}, {"slug", "albaranes"}, {"name", "Albaranes"}}}}};
  auto tarnel = std::make_unique<stub::Tarnel>(seed);
  setEnv("TARNEL_LOCAL_TARNEL", tarnel->URL());
  setEnv("XDG_CONFIG_HOME", (root / "xdg-config").string());
  setEnv("XDG_CONFIG_DIRS", (root / "xdg").string());
  setEnv("XDG_DATA_HOME", (root / "xdg-data").string());
  setEnv("CUPS_SERVER", "127.0.0.1:9");
  ui::SetLanguage("es");

  agent::Agent::Options opts;
  opts.Log = Logger({std::make_shared<MemorySink>()}, Level::Info);
  opts.Secrets = std::make_shared<config::FileSecrets>(root / "agent" / "secrets.json", false);
  // Its own status folder: the service status of this computer is not the
  // page's to show.
  opts.StatusDir = (root / "status").string();
  opts.Timing.FirstPullPause = 50ms;
  opts.Enumerate = [] { return std::vector<print::Info>{}; };
  opts.OtherPrinters = [](const Context&) { return std::vector<std::string>{}; };
  std::atomic<bool> changed{false};
  std::mutex bridge_mu;
  ui::Bridge* bridge_ptr = nullptr;
  auto emit = [&](std::string_view name, const json::Ordered& data) {
    std::lock_guard lock(bridge_mu);
    if (bridge_ptr) bridge_ptr->Emit(name, data);
  };
  opts.OnChange = [&] { changed = true; };
  opts.OnEvent = [&](const std::string& kind, const std::any&) { emit("agent:" + kind, json::Ordered()); };
  auto a = agent::Agent::New(root / "agent", opts);
  if (!a) {
    std::cerr << "page_host: " << a.error().Text() << "\n";
    return 1;
  }
  std::unique_ptr<agent::Agent> agent = std::move(*a);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread runner([&, c = ctx] { agent->Run(c); });

  auto shell = std::make_shared<HostShell>();
  auto svc = std::make_shared<HostService>();
  auto service = std::make_unique<ui::UI>(ui::UI::Deps{
      .Agent = agent.get(), .Dir = root / "agent", .Shell = shell, .Service = svc, .Emit = emit});
  auto b = ui::Bridge::Start(service->Handler());
  if (!b) {
    std::cerr << "page_host: " << b.error().Text() << "\n";
    return 1;
  }
  std::unique_ptr<ui::Bridge> bridge = std::move(*b);
  {
    std::lock_guard lock(bridge_mu);
    bridge_ptr = bridge.get();
  }
  // The window host's throttle: at most one state event per 150 ms.
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) {
      std::this_thread::sleep_for(150ms);
      if (changed.exchange(false)) {
        auto snap = service->Call(Background(), "Snapshot", json::Value::array());
        if (snap) emit("state", *snap);
      }
    }
  });

  say({{"url", bridge->StartURL(start_path)}, {"origin", bridge->Origin()}, {"tarnel", tarnel->URL()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "quit") break;
    if (cmd == "pick") {
      std::lock_guard lock(shell->mu);
      shell->pick = rest;
      say({{"ok", true}});
    } else if (cmd == "service-code") {
      tarnel->Http().Handle("POST", "auth/connect", [rest](const stub::Request&) {
        return stub::Response::Json(409, {{"error", "service_code"}, {"tenant", {{"name", rest}}}});
      });
      say({{"ok", true}});
    } else if (cmd == "emit") {
      auto sp = rest.find(' ');
      emit(rest.substr(0, sp), json::Ordered::parse(rest.substr(sp + 1), nullptr, false));
      say({{"ok", true}});
    } else if (cmd == "folders") {
      say(tarnel->Config().value("watched_folders", nlohmann::json::array()));
    } else if (cmd == "jobs") {
      say(tarnel->Jobs());
    } else if (cmd == "service-runs") {
      std::lock_guard lock(svc->mu);
      say(svc->runs);
    } else {
      say({{"error", "unknown command: " + cmd}});
    }
  }
  stop = true;
  pusher.join();
  {
    std::lock_guard lock(bridge_mu);
    bridge_ptr = nullptr;
  }
  bridge.reset();
  service.reset();
  cancel();
  runner.join();
  if (Error e = agent->Close()) std::cerr << "page_host: closing the store: " << e.Text() << "\n";
  agent.reset();
  tarnel.reset();
  return 0;
}

int fixture(const fs::path& dir, const std::string& start_path) {
  auto f = ui::Fixture::Open(dir);
  if (!f) {
    std::cerr << "page_host: " << f.error().Text() << "\n";
    return 1;
  }
  auto b = ui::Bridge::Start((*f)->Handler());
  if (!b) {
    std::cerr << "page_host: " << b.error().Text() << "\n";
    return 1;
  }
  auto& bridge = *b;
  say({{"url", bridge->StartURL(start_path)}, {"origin", bridge->Origin()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "quit") break;
    if (cmd == "calls") {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& c : (*f)->Calls()) out.push_back({{"method", c.Method}, {"args", c.Args}});
      say(out);
    } else if (cmd == "emit") {
      auto sp = rest.find(' ');
      bridge->Emit(rest.substr(0, sp), json::Ordered::parse(rest.substr(sp + 1), nullptr, false));
      say({{"ok", true}});
    } else {
      say({{"error", "unknown command: " + cmd}});
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "live") return live(argc > 2 ? argv[2] : "/");
  if (mode == "fixture" && argc > 2) return fixture(argv[2], argc > 3 ? argv[3] : "/");
  std::cerr << "usage: page_host live [PATH] | page_host fixture DIR [PATH]\n";
  return 2;
}
