// `tarnel-local connect` as a person runs it: the built program as a child
// process against the tarnel-stub program (and, for replies the stub does not
// give by itself, against the in-process stand-in with scripted routes).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/context.hpp"
#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/strutil.hpp"
#include "internal/config/config.hpp"
#include "internal/config/secrets.hpp"
#include "internal/platform/credstore_testing.hpp"
#include "internal/sysinfo/sysinfo.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Nothing here cancels this context, so a command run under it is waited for until it ends by
// itself. StubProgram derives a cancellable one of its own, because its child has to be told to
// stop.
const Context bg = Background();

fs::path makeTemp() {
  return ::tarnel::testing::MakeTempDir("tarnel-connect");
}

// A missing or unreadable file reads as an empty string. The polling loop in StubProgram and the
// checks on secrets.json count on that, since neither file has to exist.
std::string readAll(const fs::path& p) {
  return fsutil::ReadFile(p).value_or("");
}

// The tarnel-stub program, started with a seed and stopped at the end.
class StubProgram {
 public:
  // Returns once the child has published its address or the wait has run out. In the second case
  // url_ stays empty, which SetUp turns into a failure.
  explicit StubProgram(const fs::path& dir) {
    fs::path seed = dir / "seed.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the thread starts a child that reads the file.
    std::ofstream(seed) << R"({"codes": ["ABCD-1234"], "token": "tok-from-stub-9f3"})";
    fs::path url_file = dir / "url";
    auto cc = WithCancel(Background());
    cancel_ = cc.cancel;
    // proc::Run blocks for the child's whole life, hence the thread. It captures copies of the
    // context and paths, because the constructor's locals are gone long before the child ends.
    thread_ = std::thread([ctx = cc.ctx, seed, url_file] {
      (void)proc::Run(ctx, {.program = TARNEL_STUB_BIN,
                            .args = {"--seed", seed.string(), "--listen", "127.0.0.1:0", "--url-file",
                                     url_file.string()}});
    });
    // Port 0 lets the system choose a free port, so the address is known only from the file the
    // child writes. 200 rounds of 25 ms give it about 5 seconds.
    for (int i = 0; i < 200 && url_.empty(); ++i) {
      std::this_thread::sleep_for(25ms);
      std::string text(strutil::TrimSpace(readAll(url_file)));
      if (text.starts_with("http://")) url_ = text;
    }
  }
  // Cancelling must come before joining: the thread sits in proc::Run until its context ends, so
  // the other order would wait for a child nobody has stopped.
  ~StubProgram() {
    cancel_();
    thread_.join();
  }
  const std::string& URL() const { return url_; }

 private:
  CancelFunc cancel_;
  std::thread thread_;
  std::string url_;
};

// What one run left: its exit status and the two output streams apart. The status stays -1 when
// the program could not be run, which no test here expects.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

class ConnectCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A Secret Service of the test's own when this machine can start one;
    // without it the token goes to the protected file, read back the same way.
    (void)platform::testing::KeyringSession::Get();
  }
  // The folder cfg is named but not created, so each test begins as a computer that has never been
  // paired. A failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    dir = makeTemp();
    cfg = dir / "cfg";
    stub = std::make_unique<StubProgram>(dir);
    ASSERT_FALSE(stub->URL().empty()) << "tarnel-stub did not start";
  }
  void TearDown() override {
    // The child goes first, since its seed and address files lie in the directory removed next.
    stub.reset();
    fs::remove_all(dir);
  }

  // Runs `tarnel-local connect args...` with the per-user folder at cfg and
  // TARNEL_LOCAL_TARNEL as given ("" counts as unset).
  Ran connect(const std::vector<std::string>& args, const std::string& tarnel_env) {
    fs::path err_file = dir / "stderr";
    // The shell takes the program as $0 and the arguments as "$@", so a link with & or a space
    // arrives as one untouched argument. Its one job is to send stderr to a file, which keeps the
    // two streams apart; exec then makes the exit status the program's own.
    std::vector<std::string> argv = {"-c", R"(exec "$0" connect "$@" 2>"$ERR_FILE")", TARNEL_LOCAL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = proc::Run(bg, {.program = "sh",
                              .args = argv,
                              .env = {{"ERR_FILE", err_file.string()},
                                      {"TARNEL_LOCAL_TARNEL", tarnel_env},
                                      {"TARNEL_LOCAL_CONFIG_DIR", cfg.string()}}});
    Ran r;
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the default Ran goes back.
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return r;
    r.status = out->exit_code;
    r.out = out->output;
    r.err = readAll(err_file);
    return r;
  }

  // Gives a null value when the file is missing or is not JSON, so a test that needs more should
  // check is_object first.
  json::Value configJson() const { return json::Parse(readAll(cfg / "config.json")).value_or(json::Value()); }

  // Everything the command left behind, for checks that a secret is absent.
  std::string everything(const Ran& r) const {
    // Both files are read again at each call, so the answer reflects the disk at that moment.
    // Where secrets.json does hold the token, the searches below require that it not appear there
    // in plain text.
    std::string all = r.out + r.err + readAll(cfg / "config.json") + readAll(cfg / "secrets.json");
    return all;
  }

  fs::path dir, cfg;
  std::unique_ptr<StubProgram> stub;
};

TEST_F(ConnectCommand, PairsWithACodeAndKeepsTheTokenInTheSecretStore) {
  Ran r = connect({"--code", "ABCD-1234"}, stub->URL());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string host = sysinfo::Hostname();
  EXPECT_EQ(r.out, "Conectado: " + host + " · Oficina Central (" + stub->URL() + ") como Ana Pérez\n");
  EXPECT_EQ(r.err, "");

  json::Value c = configJson();
  ASSERT_TRUE(c.is_object()) << readAll(cfg / "config.json");
  ASSERT_EQ(c["accounts"].size(), 1u);
  const json::Value& a = c["accounts"][0];
  // The account's id is computed from the Tarnel's address and the tenant's uuid, so the test can
  // work out the expected one by itself.
  std::string id = config::AccountID(stub->URL(), "7f1c0d2e-0000-4000-8000-00000000a001");
  EXPECT_EQ(a["id"], id);
  EXPECT_EQ(a["tarnel"], stub->URL());
  EXPECT_EQ(a["tenant_name"], "Oficina Central");
  EXPECT_EQ(a["user_name"], "Ana Pérez");
  EXPECT_EQ(a["device_name"], host);
  EXPECT_EQ(a["active"], true);

  // The second argument tells the per-user store (false) from the machine's (true), which service
  // mode uses.
  auto token = config::DefaultSecrets(cfg, false)->Get(bg, id);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "tok-from-stub-9f3");
  if (platform::testing::KeyringSession::Get().Ok()) {
    EXPECT_FALSE(fs::exists(cfg / "secrets.json"));  // the credential store took it
    // Delete returns an Error, which is false on success. An entry in the credential store lies
    // outside dir, so removing dir would not take it away.
    EXPECT_FALSE(config::DefaultSecrets(cfg, false)->Delete(bg, id));
  }
  EXPECT_EQ(everything(r).find("tok-from-stub-9f3"), std::string::npos);
  EXPECT_EQ(everything(r).find("ABCD-1234"), std::string::npos);
}

TEST_F(ConnectCommand, PairsFromALinkAndReadsNoOptionsAfterIt) {
  // The link ends its address in a slash while the stored account must not, so the address has to
  // be normalized before it is kept.
  std::string link = "morviktarnel://connect?code=ABCD-1234&tarnel=" + stub->URL() + "/";
  // Had "--mode bogus" been read, the run would have ended with the mode error. Status 0 shows
  // that parsing stopped at the link, while --name before it took effect and replaced the host
  // name in the output.
  Ran r = connect({"--name", "Recepción", link, "--mode", "bogus"}, stub->URL());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Conectado: Recepción · Oficina Central (" + stub->URL() + ") como Ana Pérez\n");
  EXPECT_EQ(configJson()["accounts"][0]["tarnel"], stub->URL());
  EXPECT_EQ(everything(r).find("ABCD-1234"), std::string::npos);
}

TEST_F(ConnectCommand, ServiceModeKeepsTheTokenInTheMachineFile) {
  // The option must win over TARNEL_LOCAL_CONFIG_DIR, which connect() still points at cfg; the
  // last check of this test relies on it.
  Ran r = connect({"--code", "ABCD-1234", "--mode", "service", "--config-dir", (dir / "svc").string()},
                  stub->URL());
  if (::geteuid() != 0 && !platform::testing::KeyringSession::Get().Ok()) {
    // Neither store can take it: only root keeps machine secrets here.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("connect: the token could not be stored: ")) << r.err;
    // No config file may appear when the token is refused, or the computer would list an account
    // it has no token for.
    EXPECT_FALSE(fs::exists(dir / "svc" / "config.json"));
    return;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  std::string id = config::AccountID(stub->URL(), "7f1c0d2e-0000-4000-8000-00000000a001");
  EXPECT_EQ(config::DefaultSecrets(dir / "svc", true)->Get(bg, id).value_or("?"), "tok-from-stub-9f3");
  // Without root the token may have gone to the credential store instead, so the file's contents
  // are checked just for root.
  if (::geteuid() == 0) {
    EXPECT_TRUE(readAll(dir / "svc" / "secrets.json").find("\"dpapi:") != std::string::npos);
  }
  EXPECT_FALSE(fs::exists(cfg / "config.json"));  // the per-user folder is not touched
}

TEST_F(ConnectCommand, AWrongCodeEndsWithTheTarnelsMessage) {
  // The seed lists a single code, ABCD-1234, so the stub refuses this one.
  Ran r = connect({"--code", "ZZZZ-9999"}, stub->URL());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "connect: El código no es válido o ha caducado.\n");
  EXPECT_FALSE(fs::exists(cfg / "config.json"));
}

// The cases follow the order of the checks: unknown options, the link, the code, the address and
// last the mode. Each run fails before pairing, so no address is contacted and config.json must
// still be missing after the last one.
TEST_F(ConnectCommand, ChecksInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    // The exact stderr expected. Empty marks the unknown option, whose long usage text is checked
    // by its first line and the option names instead.
    std::string err;
  };
  std::string other = "https://otro.example/";
  // Two cases show how a link and --code meet. A link of another kind ends the run even beside a
  // valid code, and a connect link without a code is an error too: the typed code does not fill in
  // for it.
  std::vector<Case> cases = {
      {{"--bogus"}, stub->URL(), ""},
      {{"--code", "ABCD-1234", "morviktarnel://edit?ref=doc:1&code=SECRET-77"},
       stub->URL(),
       "connect: \"morviktarnel://edit?ref=doc:1&code=\" is not a connect link\n"},
      {{"--code", "ABCD-1234", "morviktarnel://con nect?code=SECRET-77"},
       stub->URL(),
       "parse \"morviktarnel://con nect?code=\": invalid character \" \" in host name\n"},
      {{"--code", "ABCD-1234", "morviktarnel://connect?tarnel=x"},
       stub->URL(),
       "connect: --code is required (or an morviktarnel://connect link)\n"},
      {{}, stub->URL(), "connect: --code is required (or an morviktarnel://connect link)\n"},
      // Without the variable a typed address is set aside, with a warning, before the mode is checked.
      {{"--code", "X", "--tarnel", other, "--mode", "Service"},
       "",
       "connect: se ignora --tarnel " + other + "; este agente empareja con " +
           std::string(config::BuiltInTarnel()) + "\nconnect: --mode must be session or service\n"},
      // The program's own address in other letters and with a slash is no other address.
      {{"--code", "X", "--tarnel", strutil::ToUpper(config::BuiltInTarnel()) + "/", "--mode", "x"},
       "",
       "connect: --mode must be session or service\n"},
      // With the variable set any typed address is taken.
      {{"--code", "X", "--tarnel", other, "--mode", "x"},
       stub->URL(),
       "connect: --mode must be session or service\n"},
  };
  for (const auto& c : cases) {
    Ran r = connect(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.args.size();
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\n")) << r.err;
      for (const char* opt :
           {"-code", "-config-dir", "-mode", "-name", "-tarnel", "pairing code shown in the Tarnel"}) {
        EXPECT_NE(r.err.find(opt), std::string::npos) << opt;
      }
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    // Error messages quote the link back to the user, so the value after "code=" has to be cut out
    // first.
    EXPECT_EQ(r.err.find("SECRET-77"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(cfg / "config.json"));
}

TEST_F(ConnectCommand, AVariableOfBlanksCountsAsSet) {
  // TarnelURL falls back to the program's address, but a typed one is taken.
  Ran r = connect({"--code", "ABCD-1234", "--tarnel", stub->URL() + "//"}, "   ");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(configJson()["accounts"][0]["tarnel"], stub->URL());
}

// Replies the stub does not give by itself come from the in-process stand-in.
class ConnectScripted : public ConnectCommand {
 protected:
  // A new fixture object per test means fresh scripts and an empty request list. The base SetUp
  // still starts the stub program, so these tests must pass tarnel.URL() and not stub->URL(). The
  // member named stub does not get in the way here, as a name before :: is looked up among
  // namespaces and types.
  stub::Tarnel tarnel;
};

TEST_F(ConnectScripted, ACodeForAServiceInstallation) {
  tarnel.Http().Script(
      "POST", "auth/connect",
      {stub::Response::Json(409, {{"error", "service_code"},
                                  {"tenant", {{"name", "Oficina Central"}}},
                                  {"message", "Este código instala el agente como servicio."}})});
  Ran r = connect({"--code", "SRVC-0001"}, tarnel.URL());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "connect: tarnel: Este código instala el agente como servicio.\n");
  EXPECT_FALSE(fs::exists(cfg / "config.json"));
  auto sent = tarnel.Http().RequestsTo("POST", "auth/connect");
  // Exactly one request: a 409 is a final answer and must not be retried.
  ASSERT_EQ(sent.size(), 1u);
  json::Value body = json::Parse(sent[0].Body).value_or(json::Value());
  EXPECT_EQ(body["code"], "SRVC-0001");
  EXPECT_EQ(body["device"]["mode"], "session");
  // The request says windows although the test itself runs on a POSIX system.
  EXPECT_EQ(body["device"]["platform"], "windows");
  // 36 characters are the 32 hex digits of a uuid and its 4 hyphens.
  EXPECT_EQ(body["device"]["uuid"].get<std::string>().size(), 36u);
}

TEST_F(ConnectScripted, PairingAgainReplacesTheAccountAndItsToken) {
  ASSERT_EQ(connect({"--code", "ABCD-1234"}, tarnel.URL()).status, 0);
  // The second reply keeps this tenant uuid and changes the name, token and user. The id therefore
  // stays the same, and the entry is replaced rather than joined by a second one.
  std::string id = config::AccountID(tarnel.URL(), tarnel.TenantUUID());
  json::Value first = configJson();
  std::string device_uuid = first["device_uuid"];

  tarnel.Http().Script(
      "POST", "auth/connect",
      {stub::Response::Json(200, {{"token", "tok-second"},
                                  {"tenant", {{"uuid", tarnel.TenantUUID()}, {"name", "Sede Nueva"}}},
                                  {"user", {{"id", 2}, {"name", "Luis"}, {"email", "l@example.test"}}},
                                  {"device", {{"uuid", "d"}, {"name", "PC-2"}}}})});
  Ran r = connect({"--code", "ABCD-1234"}, tarnel.URL());
  ASSERT_EQ(r.status, 0) << r.err;
  // The device name comes from the reply, PC-2, and not from this computer.
  EXPECT_EQ(r.out, "Conectado: PC-2 · Sede Nueva (" + tarnel.URL() + ") como Luis\n");
  json::Value c = configJson();
  ASSERT_EQ(c["accounts"].size(), 1u);
  EXPECT_EQ(c["accounts"][0]["id"], id);
  EXPECT_EQ(c["accounts"][0]["tenant_name"], "Sede Nueva");
  EXPECT_EQ(c["accounts"][0]["active"], true);
  // The device's uuid stands at the top of the file, outside the accounts, and has to survive a
  // new pairing.
  EXPECT_EQ(c["device_uuid"], device_uuid);
  EXPECT_EQ(config::DefaultSecrets(cfg, false)->Get(bg, id).value_or("?"), "tok-second");
  EXPECT_FALSE(config::DefaultSecrets(cfg, false)->Delete(bg, id));
}

}  // namespace
}  // namespace tarnel
