// Data connections in a running agent against the stand-in Tarnel: each
// connection registered after the first pull, and the printing pass carrying
// out the Tarnel's data runs and writes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/config/secrets.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tarnel/features.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::tarnel::testing::eventually;

TEST(AgentData, RegistersConnectionsAndCarriesOutRunsAndWrites) {
  const ::tarnel::testing::TempDir tmp("tarnel-agent-data");
  const fs::path dir = tmp.path;
  fs::path csv = dir / "clientes.csv";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the agent can read it.
  std::ofstream(csv) << "Nombre;Ciudad\nAna;Lugo\n";
  stub::Seed seed;
  seed.Config = {{"limits", {{"heartbeat_seconds", 1}}}};
  stub::Tarnel tarnel(seed);
  auto secrets = std::make_shared<config::FileSecrets>(dir / "secrets.json", false);
  {
    // The configuration is saved and its object dropped at the end of this block, before the agent
    // opens the same folder.
    auto file = config::Load(dir);
    ASSERT_TRUE(file);
    config::Account a;
    a.Tarnel = tarnel.URL();
    a.Tenant = tarnel.TenantUUID();
    a.Active = true;
    // The account was given no ID, so the stored one is taken back: the token is filed under a.ID
    // below.
    a = (*file)->Upsert(a);
    config::DataConnection c;
    c.ID = "c1";
    c.Name = "Clientes";
    c.Kind = "file";
    c.Database = csv.string();
    (*file)->UpsertDataConnection(c);
    // An Error counts as true when it holds one, so ASSERT_FALSE means that the save succeeded.
    ASSERT_FALSE((*file)->Save());
    ASSERT_FALSE(secrets->Set(Background(), a.ID, tarnel.Token()));
  }
  Agent::Options opts;
  opts.Log = Logger::Stderr(Level::Error);
  opts.Secrets = secrets;
  // No printers are reported, which keeps the test independent of the queues of the computer it
  // runs on.
  opts.Enumerate = [] { return std::vector<print::Info>{}; };
  auto a = Agent::New(dir, opts);
  ASSERT_TRUE(a) << a.error().Text();
  auto [ctx, cancel] = WithCancel(Background());
  std::thread run([&, c = ctx] { (*a)->Run(c); });

  ASSERT_TRUE(eventually([&] { return tarnel.Http().Count("POST", "data-connections") >= 1; }));
  auto reg = tarnel.Http().RequestsTo("POST", "data-connections")[0].Json();
  EXPECT_EQ(reg["state"], "ok");
  // The column names come from the CSV's first line, split at the semicolon.
  EXPECT_EQ(reg["schema"][0]["columns"], nlohmann::json({"Nombre", "Ciudad"}));

  std::string run_uuid = stub::AddDataRun(
      tarnel, {{"query", "q"}, {"connection", "clientes"}, {"sql", "SELECT Nombre FROM data"}});
  // Runs are carried out in tasks of their own, so the write is listed only
  // once the run is done: otherwise the run may read the appended row.
  ASSERT_TRUE(eventually([&] {
    auto r = stub::DataRun(tarnel, run_uuid);
    return r && (*r)["status"] == "done";
  }));
  // One row with one column: the heading line is not data, and the query asks for Nombre alone.
  EXPECT_EQ((*stub::DataRun(tarnel, run_uuid))["rows"], nlohmann::json({{"Ana"}}));
  // Only Nombre gets a value, through the parameter n. Ciudad is left out on purpose to see what
  // is written for it.
  std::string write_uuid = stub::AddDataWrite(tarnel, {{"statement", "s"},
                                                       {"connection", "clientes"},
                                                       {"kind", "file_append"},
                                                       {"columns", {{{"column", "Nombre"}, {"param", "n"}}}},
                                                       {"params", {{"n", "Eva"}}}});
  EXPECT_TRUE(eventually([&] {
    auto r = stub::DataRun(tarnel, run_uuid);
    auto w = stub::DataWrite(tarnel, write_uuid);
    return r && (*r)["status"] == "done" && w && (*w)["status"] == "done";
  })) << stub::DataRun(tarnel, run_uuid)->dump();
  // The order matters: cancelling lets Run return, and joining makes sure that it has before the
  // agent is closed and the file is read.
  cancel();
  run.join();
  ASSERT_FALSE((*a)->Close());
  std::ifstream in(csv);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The appended line keeps both columns: "Eva", the separator and an empty Ciudad give "Eva;".
  // The earlier lines are unchanged.
  EXPECT_EQ(text, "Nombre;Ciudad\nAna;Lugo\nEva;\n");
}

}  // namespace
}  // namespace tarnel::agent
