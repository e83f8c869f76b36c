// The file intake as a person meets it: the built tarnel-local paired with
// `connect`, running headless over a registered folder, and `send`, against
// the tarnel-stub program; both are child processes of the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/config/config.hpp"
#include "internal/crypto/crypto.hpp"
#include "internal/history/store.hpp"
#include "tests/support/peers/peers.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChannel = "c0ffee00-0000-4000-8000-00000000c001";
// The same uuid goes into the Tarnel's configuration and into this computer's own list; the agent
// matches the two by it.
constexpr const char* kFolder = "f01de700-0000-4000-8000-00000000f001";
// Decides how a file travels: 20,000 bytes go in one request, 300,000 in pieces of kChunk.
constexpr int64_t kMaxUpload = 100'000;
constexpr int64_t kChunk = 65'536;

std::string readAll(const fs::path& p) {
  return fsutil::ReadFile(p).value_or("");
}

// Repeatable content: the same n and seed give the same bytes, so a test can call this again to
// compute a hash instead of keeping the data. Different seeds keep the files of a test apart.
std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: its lowest
    // byte alone has a period of at most 256. The multiplication wraps at 32 bits, which is
    // defined for unsigned values.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Polls until pred holds or the limit has passed. The limit is not exact, since a pred that runs
// curl can outlast it.
template <typename Pred>
bool waitFor(Pred pred, Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look, for a condition that became true during the final sleep. It also means pred
  // runs at least once, even with a limit of zero.
  return pred();
}

class IntakeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links, so the path published by the Tarnel and the one registered on this
    // computer are both the real one.
    dir = fs::canonical(::tarnel::testing::MakeTempDir("tarnel-intake"));
    in = dir / "in";
    cfg = dir / "cfg";
    fs::create_directories(in);

    // In these initializers the extra braces around the channel and the folder make each an array
    // of one object. Without them the lists would turn into plain objects.
    json::Value seed = {
        {"codes", {"ABCD-1234"}},
        {"chunk_bytes", kChunk},
        {"config",
         {{"channels", {{{"uuid", kChannel}, {"slug", "facturas"}, {"name", "Facturas"}}}},
          {"watched_folders",
           {{{"uuid", kFolder},
             {"name", "Entrada"},
             {"path", in.string()},
             {"channel", kChannel},
             {"recursive", false},
             {"after_send", "move"},
             {"keep_days", 30},
             {"settle_seconds", 1},
             {"is_active", true}}}},
          {"limits",
           {{"max_upload_bytes", kMaxUpload}, {"chunk_bytes", kChunk}, {"heartbeat_seconds", 60}}}}}};
    std::ofstream(dir / "seed.json") << seed.dump();
    auto stub = testpeers::Spawn({TARNEL_STUB_BIN, "--seed", (dir / "seed.json").string(), "--listen",
                                  "127.0.0.1:0", "--url-file", (dir / "url").string()},
                                 {}, (dir / "stub.log").string());
    ASSERT_TRUE(stub) << stub.error().Text();
    // Kept before the next assertion, so that TearDown can stop the child even if its address does
    // not appear.
    stub_ = *stub;
    ASSERT_TRUE(
        waitFor([&] { return strutil::TrimSpace(readAll(dir / "url")).starts_with("http://"); }, 10s));
    url = std::string(strutil::TrimSpace(readAll(dir / "url")));

    // Needs url, which run() hands to the program in its environment, and must come before
    // startAgent(), because the agent works with the account stored here.
    auto paired = run({"connect", "--code", "ABCD-1234", "--tarnel", url});
    ASSERT_EQ(paired.exit_code, 0) << paired.output;
    // This computer's own list must name the folder, or the agent refuses to watch it.
    auto file = config::Load(cfg);
    ASSERT_TRUE(file) << file.error().Text();
    (*file)->AllowFolder({.Kind = "watch", .UUID = kFolder, .Path = in.string()});
    // Save returns an Error, false on success. The list has to be on disk before the agent starts,
    // as the agent is another process and sees nothing but the file.
    ASSERT_FALSE((*file)->Save());
  }
  void TearDown() override {
    // This also runs after tests that stopped or killed the agent themselves and after those that
    // did not start one.
    agent_.Stop();
    stub_.Stop();
    // The logs live in dir, so they have to be printed before it is removed.
    if (HasFailure()) {
      for (int i = 0; i < runs_; ++i)
        std::cerr << "--- agent run " << i << " ---\n"
                  << readAll(dir / ("agent-" + std::to_string(i) + ".log"));
      std::cerr << "--- stub ---\n" << readAll(dir / "stub.log");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs one command to its end. The returned text includes error messages, which the refusal
  // tests compare; exit_code is -1 when the program could not be started.
  proc::Output run(const std::vector<std::string>& args) {
    auto out = proc::Run(Background(),
                         {.program = TARNEL_LOCAL_BIN,
                          .args = args,
                          .env = {{"TARNEL_LOCAL_CONFIG_DIR", cfg.string()}, {"TARNEL_LOCAL_TARNEL", url}}});
    EXPECT_TRUE(out) << out.error().Text();
    return out.value_or(proc::Output{.exit_code = -1});
  }
  // Each start gets its own log, numbered from 0, so a test that restarts the agent reads
  // agent-1.log for the second run alone. A failed ASSERT leaves this helper and not the test that
  // called it.
  void startAgent() {
    std::string log = (dir / ("agent-" + std::to_string(runs_++) + ".log")).string();
    auto child =
        testpeers::Spawn({TARNEL_LOCAL_BIN, "run", "--headless", "--debug"},
                         {"TARNEL_LOCAL_CONFIG_DIR=" + cfg.string(), "TARNEL_LOCAL_TARNEL=" + url}, log);
    ASSERT_TRUE(child) << child.error().Text();
    agent_ = *child;
  }
  // SIGKILL cannot be caught, so the agent gets no chance to finish or save anything. Waiting for
  // the process makes sure it is gone before the test looks at what it left.
  void killAgent() {
    ::kill(agent_.pid, SIGKILL);
    ::waitpid(agent_.pid, nullptr, 0);
    agent_.Stop();
  }

  // With -f curl exits non-zero on an HTTP error, and any failure gives a null value. Its size is
  // 0, so a polling condition simply tries again.
  json::Value get(const std::string& path) {
    auto out = proc::Run(Background(), {.program = "curl", .args = {"-sf", url + path}});
    if (!out || out->exit_code != 0) return json::Value();
    return json::Parse(out->output).value_or(json::Value());
  }
  // Sends a JSON body with the given method, so it serves for PUT and DELETE as well. The body
  // must be an object or array: curl would take a text beginning with @ as a file name.
  void post(const std::string& method, const std::string& path, const json::Value& body) {
    auto out = proc::Run(Background(), {.program = "curl",
                                        .args = {"-sf", "-X", method, "-H", "Content-Type: application/json",
                                                 "--data-binary", body.dump(), url + path}});
    ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->output : out.error().Text());
  }
  json::Value jobs() { return get("/_stub/jobs"); }
  // Matches by plain prefix, so "intake" also finds "intake/chunks"; callers that want one exact
  // route must filter or subtract. The test's own calls under /_stub are left out.
  std::vector<json::Value> requests(const std::string& method, const std::string& prefix) {
    std::vector<json::Value> out;
    json::Value all = get("/_stub/requests");
    if (!all.is_array()) return out;
    for (const auto& r : all) {
      std::string target = r.value("target", "");
      if (r.value("method", "") == method && target.starts_with("/api/local/v1/" + prefix)) out.push_back(r);
    }
    return out;
  }
  fs::path sentDir() const { return in / "Enviados" / timeutil::LocalYearMonthText(Now()); }

  // Writes the file under a temporary name and renames it in, as a finished copy lands.
  void drop(const std::string& name, const std::string& data) {
    // The temporary file lies outside the watched folder but on the same filesystem, so the rename
    // is a single step and the agent cannot meet a half-written file.
    fs::path tmp = dir / (name + ".part");
    std::ofstream(tmp, std::ios::binary) << data;
    fs::rename(tmp, in / name);
  }

  fs::path dir, in, cfg;
  std::string url;
  testpeers::Child stub_, agent_;
  // The number of agent starts so far, which is also the number of the next log.
  int runs_ = 0;
};

TEST_F(IntakeEndToEnd, DroppedFilesArriveWholeOrInPiecesAreMirroredAndMovedToEnviados) {
  startAgent();
  const std::string small = bytes(20'000, 1), large = bytes(300'000, 2);
  drop("carta.pdf", small);
  drop("planos.pdf", large);
  // Both jobs must exist before the move is awaited, because a file leaves the folder after its
  // upload is confirmed.
  ASSERT_TRUE(waitFor([&] { return jobs().size() == 2; }, 30s)) << jobs().dump();
  ASSERT_TRUE(waitFor(
      [&] { return fs::exists(sentDir() / "carta.pdf") && fs::exists(sentDir() / "planos.pdf"); }, 15s));
  EXPECT_FALSE(fs::exists(in / "carta.pdf"));
  EXPECT_EQ(readAll(sentDir() / "planos.pdf"), large);

  std::map<std::string, json::Value> by_name;
  // Keyed by name, since the two uploads may finish in either order.
  for (const auto& j : jobs()) by_name[j["file_name"]] = j;
  EXPECT_EQ(by_name["carta.pdf"]["sha256"], crypto::Sha256Hex(small));
  EXPECT_EQ(by_name["planos.pdf"]["sha256"], crypto::Sha256Hex(large));
  EXPECT_EQ(by_name["planos.pdf"]["bytes"], 300'000);
  EXPECT_EQ(by_name["carta.pdf"]["source_ref"], kFolder);
  EXPECT_TRUE(by_name["carta.pdf"]["client_ref"].get<std::string>().starts_with("folder:"));
  // The first count includes the routes below intake and the second has just those, so the
  // difference is the number of posts to intake itself: one, for the small file.
  EXPECT_EQ(requests("POST", "intake").size() - requests("POST", "intake/").size(), 1u);
  // Four full pieces of 65,536 make 262,144 bytes, and the remaining 37,856 go in a fifth.
  EXPECT_EQ(requests("PUT", "intake/chunks/").size(), 5u);

  // Each upload's event is a short line at INFO; its whole record goes to DEBUG.
  const fs::path agent_log = dir / "agent-0.log";
  ASSERT_TRUE(
      waitFor([&] { return readAll(agent_log).find("msg=event kind=upload") != std::string::npos; }, 10s));
  for (const std::string& l : strutil::Split(readAll(agent_log), "\n")) {
    if (l.find("level=INFO") != std::string::npos) {
      EXPECT_LT(l.size(), 400u) << l;
    }
  }
  EXPECT_NE(readAll(agent_log).find("level=DEBUG msg=\"event payload\" kind=upload payload="),
            std::string::npos);

  // The agent is stopped first, so the store is read after its last write.
  agent_.Stop();
  auto store = history::Store::Open((cfg / "agent.db").string());
  ASSERT_TRUE(store);
  auto acct = config::Load(cfg).value()->Active();
  ASSERT_TRUE(acct);
  auto mirrored = (*store)->Jobs(acct->ID, 0);
  ASSERT_TRUE(mirrored);
  std::set<std::string> uuids;
  for (const auto& j : *mirrored) uuids.insert(j.UUID);
  EXPECT_TRUE(uuids.contains(by_name["carta.pdf"]["uuid"]));
  EXPECT_TRUE(uuids.contains(by_name["planos.pdf"]["uuid"]));
  (void)(*store)->Close();
}

TEST_F(IntakeEndToEnd, AnAgentKilledInTheMiddleOfAnUploadSendsTheFileOnceAfterItsRestart) {
  // The second piece hangs, so that the agent dies with the upload half done.
  post("POST", "/_stub/script",
       {{"method", "PUT"},
        {"route", "intake/chunks/{upload}/1"},
        {"replies", {{{"status", 503}, {"json", {{"message", "slow"}}}, {"delay_ms", 8000}}}}});
  // The script has to be in place before the agent starts. Pieces are counted from 0, so the route
  // ending in 1 holds back the second one for 8 seconds.
  startAgent();
  // Three full pieces take 196,608 bytes and a fourth the last 3,392, so death at the second
  // leaves half the file unsent.
  const std::string data = bytes(200'000, 3);
  drop("contrato.pdf", data);
  // Two PUT requests mean the held piece has reached the stub, so the kill falls within its delay.
  ASSERT_TRUE(waitFor([&] { return requests("PUT", "intake/chunks/").size() >= 2; }, 30s));
  killAgent();
  // Without this the restarted agent would run into the same delay and 503.
  post("DELETE", "/_stub/script", {{"method", "PUT"}, {"route", "intake/chunks/{upload}/1"}});

  EXPECT_TRUE(fs::exists(in / "contrato.pdf")) << "moved before the Tarnel confirmed it";
  EXPECT_TRUE(jobs().empty());

  startAgent();
  ASSERT_TRUE(waitFor([&] { return fs::exists(sentDir() / "contrato.pdf"); }, 30s));
  json::Value all = jobs();
  ASSERT_EQ(all.size(), 1u) << all.dump();
  EXPECT_EQ(all[0]["sha256"], crypto::Sha256Hex(data));
  auto starts = requests("POST", "intake/chunks");
  std::vector<std::string> refs;
  for (const auto& r : starts) {
    // The prefix also matches requests about an upload already begun; just those that begin one
    // carry the client_ref compared here.
    if (r["target"] != "/api/local/v1/intake/chunks") continue;
    refs.push_back(json::Parse(r.value("body", "")).value_or(json::Value()).value("client_ref", ""));
  }
  // One start before the kill and one after it. Both must bear the same reference, as that is what
  // ties the second attempt to the first.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], refs[1]);
  EXPECT_EQ(all[0]["client_ref"], refs[0]);
}

// The watched folder is the directory this computer registered, in every
// later run too: one put in its place while the agent was stopped is neither
// read from nor written into.
TEST_F(IntakeEndToEnd, AFolderReplacedWhileTheAgentWasStoppedIsNotTakenForTheRegisteredOne) {
  startAgent();
  drop("primero.pdf", bytes(1'000, 5));
  ASSERT_TRUE(waitFor([&] { return fs::exists(sentDir() / "primero.pdf"); }, 30s));
  agent_.Stop();

  // The old directory takes its Enviados along, and a new one appears at the same path. The path
  // alone therefore cannot tell them apart.
  fs::rename(in, dir / "antes");
  fs::create_directories(in);
  const std::string theirs = bytes(2'000, 6);
  std::ofstream(in / "ajeno.pdf", std::ios::binary) << theirs;

  startAgent();
  const fs::path agent_log = dir / "agent-1.log";
  ASSERT_TRUE(waitFor(
      [&] {
        return readAll(agent_log).find("la carpeta fue sustituida por otra: no se vigila") !=
               std::string::npos;
      },
      20s))
      << readAll(agent_log);
  // Longer than the folder's settle_seconds of 1, so a file taken up by mistake would have had
  // time to show in the checks below.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(jobs().size(), 1u) << jobs().dump();
  EXPECT_EQ(readAll(in / "ajeno.pdf"), theirs);
  EXPECT_FALSE(fs::exists(in / "Enviados"));
}

TEST_F(IntakeEndToEnd, SendPrintsTheJobItsStatusAndItsSteps) {
  fs::path file = dir / "recibo.pdf";
  std::ofstream(file, std::ios::binary) << bytes(5'000, 4);

  // No agent runs in this test: send does the upload itself. With --wait 0 it prints the first
  // status and ends without waiting for the job to finish.
  auto first = run({"send", "--channel", "facturas", "--wait", "0", file.string()});
  ASSERT_EQ(first.exit_code, 0) << first.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.output, m,
                                std::regex("^202 job ([0-9a-f-]{36}) · received · duplicate_request=false\n"
                                           "received · \n$")))
      << first.output;
  // Copied into a string of its own; the match holds positions inside first.output.
  const std::string uuid = m[1];
  json::Value all = jobs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["channel"]["uuid"], kChannel);
  EXPECT_EQ(all[0]["source"], "manual");
  // The reference is made from the content, 12 hex digits or the first 6 bytes of its hash.
  // Sending the same file again thus gives the same reference, which is how the Tarnel knows the
  // duplicate.
  EXPECT_EQ(all[0]["client_ref"], "cli:" + crypto::Sha256Hex(bytes(5'000, 4)).substr(0, 12));

  // Asked again, the Tarnel answers with the same job; the poll finds it done.
  json::Value done = all[0];
  done["status"] = "done";
  done["message"] = "Archivado";
  done["steps"] = {
      {{"step", "ocr"}, {"outcome", "ok"}, {"detail", "2 páginas"}, {"at", "2026-01-01T00:00:00Z"}},
      {{"step", "archive"}, {"outcome", "ok"}, {"detail", nullptr}, {"at", "2026-01-01T00:00:01Z"}}};
  post("POST", "/_stub/script",
       {{"method", "GET"}, {"route", "intake/{uuid}"}, {"replies", {{{"json", {{"job", done}}}}}}});
  // The channel is given by uuid this time and by slug before; both must lead to the same one.
  auto again = run({"send", "--channel", kChannel, "--wait", "10s", file.string()});
  ASSERT_EQ(again.exit_code, 0) << again.output;
  // The step name is padded to 10 columns and the outcome to 8, with a space after each. A null
  // detail prints as nothing, which leaves the last line ending in blanks.
  EXPECT_EQ(again.output, "202 job " + uuid + " · received · duplicate_request=true\n" +
                              "done · Archivado\n"
                              "  ocr        ok       2 páginas\n"
                              "  archive    ok       \n");
}

TEST_F(IntakeEndToEnd, SendRefusesWhatItCannotSend) {
  fs::path file = dir / "a.pdf";
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"send", file.string()}, "send: --channel and exactly one FILE are required\n"},
      {{"send", "--channel", "facturas", file.string(), file.string()},
       "send: --channel and exactly one FILE are required\n"},
      {{"send", "--channel", "nope", file.string()},
       "send: no channel \"nope\" among the 1 this computer may send into\n"},
  };
  for (const Case& c : cases) {
    auto out = run(c.args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.output, c.err);
  }
  // With no limit published, even a 1-byte file goes in pieces.
  json::Value cfg_now = get("/_stub/config");
  // The channels are sent back unchanged because the new configuration still has to offer
  // facturas; the limits become an empty object.
  post("PUT", "/_stub/config", {{"channels", cfg_now["channels"]}, {"limits", json::Value::object()}});
  auto tiny = run({"send", "--channel", "facturas", "--wait", "0", file.string()});
  ASSERT_EQ(tiny.exit_code, 0) << tiny.output;
  // The count covers the whole test, so it also shows that the refused commands sent no piece.
  EXPECT_EQ(requests("PUT", "intake/chunks/").size(), 1u);
}

}  // namespace
}  // namespace tarnel
