#include "internal/api/endpoints_data.hpp"

#include <gtest/gtest.h>

#include "tests/support/tarnel/features.hpp"

namespace tarnel::api {
namespace {

using stub::Response;

class DataEndpoints : public ::testing::Test {
 protected:
  stub::Tarnel tarnel;

  Client paired() {
    Client c = New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token())});
    c.Backoff = [](int) { return Duration::zero(); };
    return c;
  }
  std::string lastBody(const std::string& method, const std::string& route) {
    auto reqs = tarnel.Http().RequestsTo(method, route);
    return reqs.empty() ? "<none>" : reqs.back().Body;
  }
};

TEST_F(DataEndpoints, ReportBodies) {
  Client c = paired();
  tarnel.Http().Script("POST", "data-runs/{uuid}/status", {Response::Json(200, {})});
  tarnel.Http().Script("POST", "data-writes/{uuid}/status", {Response::Json(200, {})});
  struct Case {
    std::function<::tarnel::Error()> call;
    std::string route, body;
  };
  std::vector<Case> cases = {
      {[&] { return ReportDataRun(Background(), c, "r", "running", "", "", false); },
       "data-runs/{uuid}/status", R"({"status":"running","unchanged":false})"},
      {[&] { return ReportDataRun(Background(), c, "r", "done", "", "sha:1", true); },
       "data-runs/{uuid}/status", R"({"fingerprint":"sha:1","status":"done","unchanged":true})"},
      {[&] { return ReportDataRun(Background(), c, "r", "error", "La tabla no existe", "", false); },
       "data-runs/{uuid}/status", R"({"error":"La tabla no existe","status":"error","unchanged":false})"},
      {[&] { return ReportDataWrite(Background(), c, "w", "done", 3, ""); }, "data-writes/{uuid}/status",
       R"({"affected":3,"status":"done"})"},
      {[&] { return ReportDataWrite(Background(), c, "w", "running", 0, ""); }, "data-writes/{uuid}/status",
       R"({"affected":0,"status":"running"})"},
      {[&] { return ReportDataWrite(Background(), c, "w", "error", 0, "demasiadas filas"); },
       "data-writes/{uuid}/status", R"({"affected":0,"error":"demasiadas filas","status":"error"})"},
  };
  for (const auto& tc : cases) {
    ::tarnel::Error e = tc.call();
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(lastBody("POST", tc.route), tc.body);
  }
}

TEST_F(DataEndpoints, RegisteringAConnection) {
  Client c = paired();
  auto info = RegisterDataConnection(Background(), c, {.Name = "ventas", .Kind = "file"});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(lastBody("POST", "data-connections"), R"({"name":"ventas","kind":"file","tables":[]})");
  EXPECT_FALSE(info->UUID.empty());
  EXPECT_EQ(info->Name, "ventas");
  EXPECT_FALSE(info->Summary.has_value());

  DataConnectionInput full{.Name = "erp",
                           .Kind = "api",
                           .Summary = "https://erp.example.test",
                           .Tables = {"clientes"},
                           .State = "ok",
                           .Error = "",
                           .Warnings = {"puede escribir"},
                           .Schema = {{.Name = "clientes", .Columns = {"id", "nombre"}}},
                           .BaseURL = "https://erp.example.test/api",
                           .Allow = {{.Method = "GET", .Pattern = "/clientes/*"}}};
  ASSERT_TRUE(RegisterDataConnection(Background(), c, full));
  EXPECT_EQ(
      lastBody("POST", "data-connections"),
      R"({"name":"erp","kind":"api","summary":"https://erp.example.test","tables":["clientes"],"state":"ok",)"
      R"("warnings":["puede escribir"],"schema":[{"name":"clientes","columns":["id","nombre"]}],)"
      R"("base_url":"https://erp.example.test/api","allow":[{"method":"GET","pattern":"/clientes/*"}]})");

  // A second registration under the same name is the same connection.
  auto again = RegisterDataConnection(Background(), c, {.Name = "ventas", .Kind = "file", .State = "ok"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->UUID, info->UUID);
  EXPECT_EQ(again->State, "ok");

  ASSERT_FALSE(DeleteDataConnection(Background(), c, info->UUID));
  EXPECT_TRUE(Is(DeleteDataConnection(Background(), c, info->UUID), ErrNotFound));

  // The Tarnel took the registration but answered nothing readable.
  tarnel.Http().Script("POST", "data-connections", {Response::Text(200, "")});
  EXPECT_FALSE(RegisterDataConnection(Background(), c, full));
}

TEST_F(DataEndpoints, PendingRunsAndWritesAreDecoded) {
  std::string sql_run = stub::AddDataRun(tarnel, {{"query", "Ventas del mes"},
                                                  {"connection", "VENTAS"},
                                                  {"sql", "SELECT * FROM ventas WHERE mes = :mes"},
                                                  {"params", {{"mes", 5}}},
                                                  {"max_rows", 5000},
                                                  {"timeout_seconds", 30},
                                                  {"only_if_changed", true},
                                                  {"last_fingerprint", nullptr},
                                                  {"http", nullptr}});
  std::string http_run = stub::AddDataRun(tarnel, {{"connection", "erp"},
                                                   {"http",
                                                    {{"method", "GET"},
                                                     {"path", "/clientes/{id}"},
                                                     {"root", "data.items"},
                                                     {"columns", {{{"field", "nombre"}, {"as", "Nombre"}}}},
                                                     {"ids", {"1", "2"}}}}});
  std::string write = stub::AddDataWrite(tarnel, {{"statement", "Alta"},
                                                  {"connection", "ventas"},
                                                  {"kind", "file_append"},
                                                  {"sql", nullptr},
                                                  {"file_table", "Hoja1"},
                                                  {"columns", {{{"id", 1}, {"nombre", "Ana"}}}},
                                                  {"max_affected", 10}});
  Client c = paired();
  auto runs = PendingDataRuns(Background(), c);
  ASSERT_TRUE(runs) << runs.error().Text();
  ASSERT_EQ(runs->Runs.size(), 2u);
  const DataRun& sql = runs->Runs[0];
  EXPECT_EQ(sql.UUID, sql_run);
  EXPECT_FALSE(sql.HTTP.has_value());
  EXPECT_TRUE(sql.OnlyIfChanged);
  EXPECT_FALSE(sql.LastFingerprint.has_value());
  EXPECT_EQ(sql.Params.at("mes"), 5);
  EXPECT_EQ(sql.MaxRows, 5000);
  const DataRun& http = runs->Runs[1];
  EXPECT_EQ(http.UUID, http_run);
  ASSERT_TRUE(http.HTTP.has_value());
  EXPECT_EQ(http.HTTP->Root, "data.items");
  ASSERT_EQ(http.HTTP->Columns.size(), 1u);
  EXPECT_EQ(http.HTTP->Columns[0].As, "Nombre");
  EXPECT_EQ(http.HTTP->IDs, (std::vector<std::string>{"1", "2"}));

  auto writes = PendingDataWrites(Background(), c);
  ASSERT_TRUE(writes) << writes.error().Text();
  ASSERT_EQ(writes->Writes.size(), 1u);
  EXPECT_EQ(writes->Writes[0].UUID, write);
  EXPECT_FALSE(writes->Writes[0].SQL.has_value());
  EXPECT_EQ(writes->Writes[0].FileTable, "Hoja1");
  EXPECT_EQ(writes->Writes[0].Columns[0].at("nombre"), "Ana");

  ASSERT_FALSE(ReportDataWrite(Background(), c, write, "done", 1, ""));
  EXPECT_EQ(stub::DataWrite(tarnel, write)->value("affected", 0), 1);
  auto after = PendingDataWrites(Background(), c);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Writes.empty());
}

TEST_F(DataEndpoints, RowsGoInBatchesOfAThousand) {
  std::string run = stub::AddDataRun(tarnel, {{"connection", "ventas"}});
  std::string empty_run = stub::AddDataRun(tarnel, {{"connection", "ventas"}});
  Client c = paired();
  std::vector<std::vector<json::Value>> rows;
  for (int i = 0; i < 2500; i++) rows.push_back({json::Value(i), json::Value("fila " + std::to_string(i))});

  ASSERT_FALSE(ReportDataRun(Background(), c, run, "running", "", "", false));
  ASSERT_FALSE(SendDataRowBatches(Background(), c, run, {"id", "texto"}, rows));
  ASSERT_FALSE(ReportDataRun(Background(), c, run, "done", "", "", false));
  auto got = stub::DataRun(tarnel, run);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["batches"], nlohmann::json({1000, 1000, 500}));
  EXPECT_EQ((*got)["columns"], nlohmann::json({"id", "texto"}));
  ASSERT_EQ((*got)["rows"].size(), 2500u);
  EXPECT_EQ((*got)["rows"][2499], nlohmann::json({2499, "fila 2499"}));
  EXPECT_EQ((*got)["status"], "done");

  ASSERT_FALSE(ReportDataRun(Background(), c, empty_run, "running", "", "", false));
  ASSERT_FALSE(SendDataRowBatches(Background(), c, empty_run, {"id"}, {}));
  EXPECT_EQ(lastBody("POST", "data-runs/{uuid}/rows"), R"({"columns":["id"],"rows":[]})");
  EXPECT_EQ((*stub::DataRun(tarnel, empty_run))["batches"], nlohmann::json({0}));
}

TEST_F(DataEndpoints, ACancelledRunAndAttemptsOfRows) {
  std::string run = stub::AddDataRun(tarnel, {{"connection", "ventas"}, {"status", "cancelled"}});
  Client c = paired();
  EXPECT_TRUE(Is(ReportDataRun(Background(), c, run, "running", "", "", false), ErrNotFound));

  // A batch the Tarnel answered is never sent again, whatever the answer.
  tarnel.Http().Script("POST", "data-runs/{uuid}/rows", {Response::Json(500, {})});
  EXPECT_TRUE(SendDataRows(Background(), c, "r", {"a"}, {{json::Value(1)}}));
  EXPECT_EQ(tarnel.Http().Count("POST", "data-runs/{uuid}/rows"), 1u);
  tarnel.Http().Script("POST", "data-runs/{uuid}/rows", {Response::Dropped(), Response::Json(200, {})});
  tarnel.Http().ClearRequests();
  EXPECT_FALSE(SendDataRows(Background(), c, "r", {"a"}, {{json::Value(1)}}));
  EXPECT_GE(tarnel.Http().Count("POST", "data-runs/{uuid}/rows"), 2u);

  tarnel.Http().Script("GET", "data-runs/pending", {Response::Json(503, {})});
  EXPECT_FALSE(PendingDataRuns(Background(), c));
  EXPECT_EQ(tarnel.Http().Count("GET", "data-runs/pending"), 4u);
}

}  // namespace
}  // namespace tarnel::api
