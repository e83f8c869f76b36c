// Data runs and data writes against the stand-in Tarnel, a real PostgreSQL,
// real data files and a JSON API on loopback: the reports each sends, the
// history entries and the events.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/timeutil.hpp"
#include "internal/data/sql_peers_test.hpp"
#include "internal/localdata/localdata_test.hpp"
#include "tests/support/tarnel/server.hpp"

namespace tarnel::localdata {
namespace {

// The "Pedidos" file connection over csv.
config::DataConnection pedidosFile(const std::filesystem::path& csv) {
  config::DataConnection file;
  file.ID = "f";
  file.Name = "Pedidos";
  file.Kind = "file";
  file.Database = csv.string();
  return file;
}

using json = nlohmann::json;
using testing::Rig;

std::vector<std::string> statuses(const std::vector<json>& bodies) {
  std::vector<std::string> out;
  for (const auto& b : bodies) out.push_back(b.value("status", "?"));
  return out;
}

api::DataRun pendingRun(Rig& rig, const std::string& uuid) {
  auto got = api::PendingDataRuns(Background(), rig.client);
  EXPECT_TRUE(got) << got.error().Text();
  if (got)
    for (auto& r : got->Runs)
      if (r.UUID == uuid) return r;
  ADD_FAILURE() << "run " << uuid << " not pending";
  return {};
}

api::DataWrite pendingWrite(Rig& rig, const std::string& uuid) {
  auto got = api::PendingDataWrites(Background(), rig.client);
  EXPECT_TRUE(got) << got.error().Text();
  if (got)
    for (auto& w : got->Writes)
      if (w.UUID == uuid) return w;
  ADD_FAILURE() << "write " << uuid << " not pending";
  return {};
}

void addConnection(Rig& rig, config::DataConnection c, const std::string& password = "") {
  if (!password.empty()) {
    ASSERT_FALSE(rig.secrets.Set(Background(), c.SecretKey(), password));
  }
  rig.cfg->UpsertDataConnection(std::move(c));
  ASSERT_FALSE(rig.cfg->Save());
}

class DataRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = data::peers::StartPostgres(why_).release();
    if (!pg_) return;
    std::string err = pg_->admin({"SET ROLE writer", "CREATE TABLE items (id int, name text)",
                                  "INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 2500) g",
                                  "CREATE TABLE notes (body text)", "RESET ROLE"});
    if (!err.empty()) {
      why_ = err;
      delete pg_;
      pg_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  config::DataConnection pgConnection() {
    auto c = pg_->connection("writer");
    c.ID = "pg-1";
    c.Name = "Ventas";
    return c;
  }

  static inline data::peers::Server* pg_ = nullptr;
  static inline std::string why_;
};

TEST_F(DataRuns, APostgresRunSendsItsRowsInBatchesAndEndsDone) {
  TARNEL_NEED_PEER(pg_, why_);
  Rig rig;
  addConnection(rig, pgConnection(), data::peers::kWriterPassword);
  // A name that differs only in case, and a later namesake that loses.
  auto other = pgConnection();
  other.ID = "pg-2";
  other.Name = "VENTAS";
  other.Database = "nowhere";
  addConnection(rig, other);
  std::string uuid = stub::AddDataRun(
      rig.tarnel,
      {{"query", "Artículos"}, {"connection", "ventas"}, {"sql", "SELECT id, name FROM items ORDER BY id"}});
  Connections conns(rig.connOptions());
  Runner runner(rig.runOptions(conns));
  runner.RunOne(Background(), pendingRun(rig, uuid));

  EXPECT_EQ(statuses(rig.posted("data-runs/" + uuid + "/status")),
            (std::vector<std::string>{"running", "done"}));
  auto run = *stub::DataRun(rig.tarnel, uuid);
  EXPECT_EQ(run["batches"], json({1000, 1000, 500}));
  EXPECT_EQ(run["columns"], json({"id", "name"}));
  EXPECT_EQ(run["rows"][2499], json({2500, "item 2500"}));
  EXPECT_FALSE(run.contains("fingerprint")) << "only file runs report one";
  ASSERT_EQ(rig.events.size(), 1u) << "one event, at the end";
  EXPECT_EQ(rig.events[0].Status, "done");
  EXPECT_EQ(rig.events[0].Rows, 2500);
  EXPECT_EQ(rig.events[0].Connection, "ventas");
  auto hist = rig.history();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].Kind, "data_run");
  EXPECT_EQ(hist[0].Ref, uuid);
  EXPECT_EQ(hist[0].Title, "Artículos");
  EXPECT_EQ(hist[0].State, "done");
  EXPECT_EQ(hist[0].Num("rows"), 2500);
}

TEST_F(DataRuns, AFailedSecondBatchEndsTheRunWithTheRowsSent) {
  TARNEL_NEED_PEER(pg_, why_);
  Rig rig;
  addConnection(rig, pgConnection(), data::peers::kWriterPassword);
  std::string uuid = stub::AddDataRun(
      rig.tarnel, {{"query", "q"}, {"connection", "Ventas"}, {"sql", "SELECT id FROM items"}});
  rig.tarnel.Http().Script("POST", "data-runs/{uuid}/rows",
                           {stub::Response::Json(200, json::object()),
                            stub::Response::Json(422, {{"message", "El lote no cabe."}})});
  Connections conns(rig.connOptions());
  Runner runner(rig.runOptions(conns));
  runner.RunOne(Background(), pendingRun(rig, uuid));
  EXPECT_EQ(rig.tarnel.Http().Count("POST", "data-runs/{uuid}/rows"), 2u) << "no batch after the failed one";
  auto st = rig.posted("data-runs/" + uuid + "/status");
  EXPECT_EQ(statuses(st), (std::vector<std::string>{"running", "error"}));
  EXPECT_EQ(st.back()["error"], "no se pudieron enviar las filas: El lote no cabe.");
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(rig.events[0].Status, "error");
  EXPECT_EQ(rig.events[0].Rows, 1000);
  EXPECT_EQ(rig.history()[0].State, "error");
}

// A read from the database sends each batch as it comes, so that a run ending
// in a failure has already sent the whole batches before it.
TEST_F(DataRuns, AStreamedReadThatEndsBadlyKeepsTheRowsSent) {
  TARNEL_NEED_PEER(pg_, why_);
  struct Case {
    std::string name, sql;
    int max_rows;
    std::string error;  // "" for any text
    std::vector<int> batches;
  };
  const std::vector<Case> cases = {
      {"over its cap",
       "SELECT id FROM items ORDER BY id",
       1500,
       "la consulta devuelve más de 1500 filas; sube el límite o acótala",
       {1000}},
      {"a cap below one batch",
       "SELECT id FROM items ORDER BY id",
       10,
       "la consulta devuelve más de 10 filas; sube el límite o acótala",
       {}},
      {"failing half-way", "SELECT id, 1 / (id - 1500) FROM items", 0, "", {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    addConnection(rig, pgConnection(), data::peers::kWriterPassword);
    std::string uuid = stub::AddDataRun(
        rig.tarnel, {{"query", "q"}, {"connection", "Ventas"}, {"sql", c.sql}, {"max_rows", c.max_rows}});
    Connections conns(rig.connOptions());
    Runner runner(rig.runOptions(conns));
    runner.RunOne(Background(), pendingRun(rig, uuid));
    auto st = rig.posted("data-runs/" + uuid + "/status");
    EXPECT_EQ(statuses(st), (std::vector<std::string>{"running", "error"}));
    if (!c.error.empty()) {
      EXPECT_EQ(st.back()["error"], c.error);
    } else {
      EXPECT_NE(st.back().value("error", ""), "");
    }
    auto run = *stub::DataRun(rig.tarnel, uuid);
    EXPECT_EQ(run.value("batches", json::array()), json(c.batches));
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].Status, "error");
    EXPECT_EQ(rig.events[0].Rows, c.batches.empty() ? 0 : 1000);
  }
}

TEST_F(DataRuns, OutcomesOfTheReadAndOfTheReports) {
  struct Case {
    std::string name;
    json run;
    data::Result result;
    std::vector<stub::Response> rows_replies, status_replies;
    std::vector<std::string> want_statuses;  // as the stand-in received them
    std::string want_error;
    std::string want_event;  // "" for none
  };
  data::Result big{{"a"}, std::vector<data::Row>(10, data::Row{int64_t(1)}), true};
  const std::vector<Case> cases = {
      {"over the default cap",
       {{"connection", "mem"}},
       big,
       {},
       {},
       {"running", "error"},
       "la consulta devuelve más de 50000 filas; sube el límite o acótala",
       "error"},
      {"over its own cap",
       {{"connection", "mem"}, {"max_rows", 10}},
       big,
       {},
       {},
       {"running", "error"},
       "la consulta devuelve más de 10 filas; sube el límite o acótala",
       "error"},
      {"no rows, the empty body refused",
       {{"connection", "mem"}},
       {{"a"}, {}, false},
       {stub::Response::Json(422, {{"message", "no"}})},
       {},
       {"running", "done"},
       "",
       "done"},
      {"an unknown connection",
       {{"connection", "nada"}},
       {},
       {},
       {},
       {"error"},
       "este equipo no tiene la conexión «nada»",
       "error"},
      {"a run the Tarnel no longer knows",
       {{"connection", "mem"}},
       {},
       {},
       {stub::Response::Json(404, {{"message", "gone"}})},
       {"running"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    config::DataConnection mem;
    mem.ID = "m";
    mem.Name = "mem";
    mem.Kind = "postgres";
    addConnection(rig, mem);
    json run = c.run;
    run["query"] = "q";
    run["sql"] = "SELECT 1";
    std::string uuid = stub::AddDataRun(rig.tarnel, run);
    if (!c.rows_replies.empty()) rig.tarnel.Http().Script("POST", "data-runs/{uuid}/rows", c.rows_replies);
    if (!c.status_replies.empty())
      rig.tarnel.Http().Script("POST", "data-runs/{uuid}/status", c.status_replies);
    Connections conns(rig.connOptions());
    auto opt = rig.runOptions(conns);
    opt.Query = [&](const Context&, const config::DataConnection&, std::string_view, std::string_view,
                    const data::Params&,
                    const data::Limits&) { return tarnel::Result<data::Result>(c.result); };
    Runner runner(opt);
    runner.RunOne(Background(), pendingRun(rig, uuid));
    auto st = rig.posted("data-runs/" + uuid + "/status");
    EXPECT_EQ(statuses(st), c.want_statuses);
    if (!c.want_error.empty()) {
      EXPECT_EQ(st.back().value("error", ""), c.want_error);
    }
    if (c.want_event.empty()) {
      EXPECT_TRUE(rig.events.empty());
      EXPECT_EQ(rig.history().at(0).State, "running") << "the entry keeps running";
    } else {
      ASSERT_EQ(rig.events.size(), 1u);
      EXPECT_EQ(rig.events[0].Status, c.want_event);
      EXPECT_EQ(rig.events[0].Error, c.want_error);
    }
    if (c.name.starts_with("no rows")) {
      auto bodies = rig.posted("data-runs/" + uuid + "/rows");
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0], json({{"columns", {"a"}}, {"rows", json::array()}}));
      EXPECT_EQ(rig.history().at(0).Num("rows"), 0);
    }
  }
}

TEST(AppliedWrites, OnlyRecordsNeitherListedNorSeenForAMonthAreForgotten) {
  Rig rig;
  auto csv = rig.dir / "pedidos.csv";
  std::ofstream(csv) << "Cliente\nAna\n";
  addConnection(rig, pedidosFile(csv));
  // Applied 40 days ago, and listed again now (its "done" never arrived).
  std::string listed = stub::AddDataWrite(rig.tarnel, {{"statement", "pedido"},
                                                       {"connection", "pedidos"},
                                                       {"kind", "file_append"},
                                                       {"columns", {{{"column", "Cliente"}, {"param", "c"}}}},
                                                       {"params", {{"c", "Luis"}}}});
  const SysTime now = Now();
  const std::map<std::string, std::string> planted = {
      {listed, appliedWriteValue(1, now - std::chrono::hours(24 * 40))},
      {"gone-long-ago", appliedWriteValue(2, now - std::chrono::hours(24 * 31))},
      {"gone-lately", appliedWriteValue(3, now - std::chrono::hours(24 * 29))},
      {"undated", "4"},
  };
  for (const auto& [uuid, value] : planted) ASSERT_FALSE(rig.store->SetMeta(appliedWriteKey(uuid), value));
  Runner::Claims claims{[](const std::string&) { return true; }, [](const std::string&) {}};
  {
    Connections conns(rig.connOptions());
    Runner runner(rig.runOptions(conns));
    runner.PullWrites(Background(), claims);
    runner.Wait();
  }
  EXPECT_EQ(testing::slurp(csv), "Cliente\nAna\n") << "a listed write is never applied twice";
  EXPECT_EQ(statuses(rig.posted("data-writes/" + listed + "/status")), (std::vector<std::string>{"done"}));
  auto value = [&](const std::string& uuid) { return *rig.store->GetMeta(appliedWriteKey(uuid)); };
  EXPECT_EQ(value("gone-long-ago"), "") << "forgotten";
  EXPECT_EQ(value("gone-lately"), planted.at("gone-lately"));
  EXPECT_TRUE(value("undated").starts_with("4 ")) << "dated now, kept a month from here";
  // The listed one starts its month again.
  std::string kept = value(listed);
  ASSERT_TRUE(kept.starts_with("1 ")) << kept;
  SysTime seen = timeutil::FromUnixMilli(std::stoll(kept.substr(2)));
  EXPECT_LT(now - seen, std::chrono::minutes(1));
}

TEST(DataFileRuns, OnlyIfChangedSkipsAnUnchangedFile) {
  Rig rig;
  auto csv = rig.dir / "clientes.csv";
  std::ofstream(csv) << "Nombre;Ciudad\nAna;Lugo\nLuis;Vigo\n";
  config::DataConnection c;
  c.ID = "f";
  c.Name = "Clientes";
  c.Kind = "file";
  c.Database = csv.string();
  addConnection(rig, c);
  Connections conns(rig.connOptions());
  Runner runner(rig.runOptions(conns));
  auto first = stub::AddDataRun(rig.tarnel, {{"query", "q"},
                                             {"connection", "clientes"},
                                             {"only_if_changed", true},
                                             {"sql", "SELECT Nombre FROM data ORDER BY Nombre"}});
  runner.RunOne(Background(), pendingRun(rig, first));
  auto done = *stub::DataRun(rig.tarnel, first);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["rows"], json({{"Ana"}, {"Luis"}}));
  std::string fp = done["fingerprint"];
  EXPECT_EQ(fp, *data::Fingerprint(csv.string()));

  auto again = stub::AddDataRun(rig.tarnel, {{"query", "q"},
                                             {"connection", "clientes"},
                                             {"only_if_changed", true},
                                             {"last_fingerprint", fp},
                                             {"sql", "SELECT Nombre FROM data"}});
  runner.RunOne(Background(), pendingRun(rig, again));
  auto st = rig.posted("data-runs/" + again + "/status");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0], json({{"status", "done"}, {"unchanged", true}, {"fingerprint", fp}}));
  EXPECT_EQ(rig.tarnel.Http().Count("POST", "data-runs/" + again + "/rows"), 0u);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[1].Status, "unchanged");

  auto forced = stub::AddDataRun(rig.tarnel, {{"query", "q"},
                                              {"connection", "clientes"},
                                              {"only_if_changed", false},
                                              {"last_fingerprint", fp},
                                              {"sql", "SELECT Nombre FROM data"}});
  runner.RunOne(Background(), pendingRun(rig, forced));
  EXPECT_EQ(statuses(rig.posted("data-runs/" + forced + "/status")),
            (std::vector<std::string>{"running", "done"}));
  EXPECT_EQ((*stub::DataRun(rig.tarnel, forced))["fingerprint"], fp);

  std::filesystem::remove(csv);
  auto gone = stub::AddDataRun(rig.tarnel, {{"query", "q"}, {"connection", "clientes"}, {"sql", "SELECT 1"}});
  runner.RunOne(Background(), pendingRun(rig, gone));
  EXPECT_EQ((*stub::DataRun(rig.tarnel, gone))["error"], "el archivo ya no está en «" + csv.string() + "»");
}

TEST(APIRuns, AnAPIRunSendsTheProjectedRows) {
  Rig rig;
  stub::Server api;
  api.Handle("GET", "/v1/items", [](const stub::Request&) {
    return stub::Response::Json(
        200, {{"data", {{{"id", 1}, {"n", {{"es", "uno"}}}}, {{"id", 2}, {"n", {{"es", "dos"}}}}}}});
  });
  config::DataConnection c;
  c.ID = "a";
  c.Name = "API";
  c.Kind = "api";
  c.BaseURL = api.URL();
  c.Allow = {{"GET", "/v1/*"}};
  addConnection(rig, c);
  Connections conns(rig.connOptions());
  Runner runner(rig.runOptions(conns));
  std::string uuid = stub::AddDataRun(
      rig.tarnel, {{"query", "q"},
                   {"connection", "api"},
                   {"http",
                    {{"method", "GET"},
                     {"path", "/v1/items"},
                     {"root", "data"},
                     {"columns", {{{"field", "id"}, {"as", "ID"}}, {{"field", "n.es"}, {"as", ""}}}}}}});
  runner.RunOne(Background(), pendingRun(rig, uuid));
  auto run = *stub::DataRun(rig.tarnel, uuid);
  ASSERT_EQ(run["status"], "done") << run.dump();
  EXPECT_EQ(run["columns"], json({"ID", "n.es"}));
  EXPECT_EQ(run["rows"], json({{1, "uno"}, {2, "dos"}}));
}

TEST_F(DataRuns, WritesApplyOnceEvenWhenListedAgainAfterARestart) {
  TARNEL_NEED_PEER(pg_, why_);
  Rig rig;
  addConnection(rig, pgConnection(), data::peers::kWriterPassword);
  auto csv = rig.dir / "pedidos.csv";
  std::ofstream(csv) << "Cliente;Cantidad\nAna;1\n";
  addConnection(rig, pedidosFile(csv));
  std::string sql = stub::AddDataWrite(rig.tarnel, {{"statement", "nota"},
                                                    {"connection", "ventas"},
                                                    {"kind", "sql"},
                                                    {"sql", "INSERT INTO notes (body) VALUES (:b)"},
                                                    {"params", {{"b", "hola"}}}});
  std::string append = stub::AddDataWrite(rig.tarnel, {{"statement", "pedido"},
                                                       {"connection", "pedidos"},
                                                       {"kind", "file_append"},
                                                       {"file_table", nullptr},
                                                       {"columns",
                                                        {{{"column", "Cliente"}, {"param", "c"}},
                                                         {{"column", ""}, {"param", "q"}},
                                                         {{"column", "Cantidad"}}}},
                                                       {"params", {{"c", "Luis"}, {"q", "7"}}}});
  std::set<std::string> inhand;
  std::mutex mu;
  Runner::Claims claims{[&](const std::string& k) {
                          std::lock_guard l(mu);
                          return inhand.insert(k).second;
                        },
                        [&](const std::string& k) {
                          std::lock_guard l(mu);
                          inhand.erase(k);
                        }};
  auto relist = [&] {
    std::lock_guard lock(rig.tarnel.state().mu);
    for (auto& w : stub::FeaturesOf(rig.tarnel).data_writes) w["status"] = "pending";
  };
  {
    Connections conns(rig.connOptions());
    Runner runner(rig.runOptions(conns));
    runner.PullWrites(Background(), claims);
    runner.Wait();
  }
  EXPECT_TRUE(inhand.empty()) << "every claim released";
  for (const auto& uuid : {sql, append}) {
    SCOPED_TRACE(uuid);
    auto st = rig.posted("data-writes/" + uuid + "/status");
    ASSERT_EQ(statuses(st), (std::vector<std::string>{"running", "done"}));
    EXPECT_EQ(st[0]["affected"], 0);
    EXPECT_EQ(st[1]["affected"], 1);
  }
  EXPECT_EQ(testing::slurp(csv), "Cliente;Cantidad\nAna;1\nLuis;\n")
      << "only the complete mapping, table \"data\"";
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_TRUE(rig.events[0].Write);

  // The Tarnel lists both again, to an agent started anew on the same agent.db.
  relist();
  {
    Connections conns(rig.connOptions());
    Runner runner(rig.runOptions(conns));
    runner.PullWrites(Background(), claims);
    runner.Wait();
  }
  EXPECT_EQ(pg_->query("SELECT count(*) FROM notes WHERE body = 'hola'"), "1");
  EXPECT_EQ(testing::slurp(csv), "Cliente;Cantidad\nAna;1\nLuis;\n");
  for (const auto& uuid : {sql, append}) {
    auto st = rig.posted("data-writes/" + uuid + "/status");
    ASSERT_EQ(statuses(st), (std::vector<std::string>{"running", "done", "done"})) << "only reported again";
    EXPECT_EQ(st[2]["affected"], 1);
  }
  EXPECT_EQ(rig.events.size(), 2u);

  // A write whose "running" report fails is left for a later pass.
  std::string later = stub::AddDataWrite(rig.tarnel, {{"statement", "nota"},
                                                      {"connection", "ventas"},
                                                      {"kind", "sql"},
                                                      {"sql", "INSERT INTO notes (body) VALUES ('tarde')"}});
  rig.tarnel.Http().Script("POST", "data-writes/{uuid}/status",
                           {stub::Response::Json(500, {{"message", "busy"}})});
  {
    Connections conns(rig.connOptions());
    Runner runner(rig.runOptions(conns));
    runner.WriteOne(Background(), pendingWrite(rig, later));
  }
  EXPECT_EQ(pg_->query("SELECT count(*) FROM notes WHERE body = 'tarde'"), "0");
  EXPECT_EQ(rig.events.size(), 2u);
  pg_->admin({"DELETE FROM notes"});
}

}  // namespace
}  // namespace tarnel::localdata
