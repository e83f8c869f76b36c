// The first page in headless Chromium (playwright-core): it loads through the
// bridge with the start address, calls Snapshot, shows the connection state,
// and follows the host's state events after a pairing made from the page.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/config/secrets.hpp"
#include "internal/ui/service.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Desktop actions that do nothing and report success, so the UI service can run without a window.
// Ask answers with an empty text before it returns, and PickOne gives an empty path.
class NoShell : public Shell {
 public:
  Result<std::string> PickOne(const Pick&) override { return std::string(); }
  Error OpenURL(const std::string&) override { return {}; }
  Error OpenFile(const std::string&) override { return {}; }
  Error SetClipboard(const std::string&) override { return {}; }
  void Ask(const Question&, std::function<void(const std::string&)> answer) override { answer(""); }
  void ShowWindow() override {}
  void Quit() override {}
};

// A file that cannot be opened gives an empty text, not an error.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes the page's address, the pairing code, the server's address and the screenshot path, in
// that order. Each step prints a line that the test looks for word by word, so a change to the
// text here needs the same change there. An exception ends it with status 1. The resolver rule
// leaves only the loopback names reachable, so the page cannot depend on the network.
constexpr const char* kScript = R"JS(
const { chromium } = require('playwright-core');
const fs = require('fs');
const [url, code, tarnel, shot] = process.argv.slice(2);
(async () => {
  const udd = fs.mkdtempSync(require('os').tmpdir() + '/udd-');
  const ctx = await chromium.launchPersistentContext(udd, { executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1, EXCLUDE localhost'] });
  try {
    const page = ctx.pages()[0] || await ctx.newPage();
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('connection').textContent === 'not_paired');
    console.log('before: not_paired');
    const r = await page.evaluate(([c, t]) => bridge.call('tarnel.UI.Connect', c, t, ''), [code, tarnel]);
    console.log('connect: ' + (r.account ? r.account.tenant_name : 'none'));
    // The state event, not a new call, brings the page to online.
    await page.waitForFunction(() => document.getElementById('connection').textContent === 'online',
                               null, { timeout: 15000 });
    console.log('after: ' + await page.textContent('#connection') + ' · ' + await page.textContent('#account'));
    const refused = await page.evaluate(() => bridge.call('tarnel.UI.SetLanguage', 'EN').then(() => 'ok', e => e.message));
    console.log('refused: ' + refused);
    await page.screenshot({ path: shot });
  } finally {
    await ctx.close();
    fs.rmSync(udd, { recursive: true, force: true });
  }
})().catch(e => { console.error(e); process.exit(1); });
)JS";

TEST(FirstPage, ShowsTheConnectionStateAndFollowsStateEvents) {
  // The browser, its driver and node are outside tools, looked for before anything is started.
  fs::path modules = fs::path(TARNEL_SOURCE_DIR) / "build" / "npm" / "ui" / "node_modules";
  if (!fs::exists(modules / "playwright-core"))
    PEER_UNAVAILABLE("playwright-core (scripts/setup installs it)");
  if (!fs::exists("/usr/bin/chromium")) PEER_UNAVAILABLE("chromium");
  if (std::system("node --version >/dev/null 2>&1") != 0) PEER_UNAVAILABLE("node");

  fs::path root = ::tarnel::testing::MakeTempDir("tarnel-ui-page");
  fs::create_directories(root / "agent");
  // The default seed supplies the code ABCD-1234 typed by the script and the tenant name it
  // expects to see.
  stub::Tarnel tarnel(stub::Seed{});
  ::setenv("TARNEL_LOCAL_TARNEL", tarnel.URL().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
  ::setenv("CUPS_SERVER", "127.0.0.1:9", 1);

  // The agent's change callback may run on another thread while the test sets or drops the bridge,
  // so both pointers are used under bridge_mu.
  std::unique_ptr<Bridge> bridge;
  std::mutex bridge_mu;
  agent::Agent* agent_ptr = nullptr;
  agent::Agent::Options opts;
  opts.Log = Logger({std::make_shared<MemorySink>()}, Level::Debug);
  opts.Secrets = std::make_shared<config::FileSecrets>(root / "agent" / "secrets.json", false);
  opts.Timing.FirstPullPause = 50ms;
  // No printers are reported, which keeps the result independent of the machine's own.
  opts.Enumerate = [] { return std::vector<print::Info>{}; };
  opts.OtherPrinters = [](const Context&) { return std::vector<std::string>{}; };
  // In place of the window host: every change goes to the page as "state".
  opts.OnChange = [&] {
    std::lock_guard lock(bridge_mu);
    // Changes that come before the bridge exists, or after it is dropped, are skipped.
    if (bridge && agent_ptr) bridge->Emit("state", agent_ptr->Snapshot().ToJson());
  };
  auto a = agent::Agent::New(root / "agent", opts);
  ASSERT_TRUE(a) << a.error().Text();
  auto agent = std::move(*a);
  auto [run_ctx, cancel] = WithCancel(Background());
  // The agent already runs while the bridge is being set up, hence the null checks in the
  // callback.
  std::thread runner([&, c = run_ctx] { agent->Run(c); });

  UI ui({.Agent = agent.get(), .Dir = root / "agent", .Shell = std::make_shared<NoShell>()});
  // The first page as written, whatever the build embeds by then.
  std::string index = readFile(fs::path(TARNEL_SOURCE_DIR) / "internal" / "ui" / "page" / "index.html");
  const PageFile files[] = {{"index.html", index}};
  {
    // Started outside the lock and stored under it, together with the agent pointer, so the
    // callback sees both or neither.
    auto b = Bridge::Start(ui.Handler(), {.Files = files});
    ASSERT_TRUE(b) << b.error().Text();
    std::lock_guard lock(bridge_mu);
    bridge = std::move(*b);
    agent_ptr = agent.get();
  }

  // The screenshot goes to the build folder, as root is deleted at the end.
  fs::path script = root / "page.js", shot = fs::path(TARNEL_BINARY_DIR) / "ui-first-page.png";
  std::ofstream(script) << kScript;
  // The script lies in a temporary folder, so NODE_PATH tells node where playwright-core is.
  // Errors are joined to the normal output and appear in the message of a failed check.
  std::string cmd = "NODE_PATH='" + modules.string() + "' node '" + script.string() + "' '" +
                    bridge->StartURL() + "' ABCD-1234 '" + tarnel.URL() + "' '" + shot.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for node to end and gives its exit status.
  int rc = ::pclose(p);

  {
    // Teardown goes in order: with the bridge dropped under the lock, later changes find none;
    // then the agent's loop is cancelled and joined, and only after that is the agent closed.
    std::lock_guard lock(bridge_mu);
    bridge.reset();
  }
  cancel();
  runner.join();
  (void)agent->Close();  // best effort at the end of the test
  fs::remove_all(root);

  // Checked after the teardown, since a failed ASSERT returns at once and would leave the thread
  // unjoined.
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("before: not_paired\n"), std::string::npos) << out;
  EXPECT_NE(out.find("connect: Oficina Central\n"), std::string::npos) << out;
  // Reaching "online" shows that the state event arrived: the script makes no second call to ask
  // for it.
  EXPECT_NE(out.find("after: online · Oficina Central\n"), std::string::npos) << out;
  // The language codes are matched in lower case, so "EN" is refused with the list of accepted
  // ones.
  EXPECT_NE(out.find("refused: es | en\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace tarnel::ui
