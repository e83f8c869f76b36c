/*
 * Runs the print job, output file and output folder calls against a stub Tarnel that the fixture
 * owns, so a test starts with its own records and request log. Some tests script the replies for a
 * route and then look at the request body, path or count; the others let the stub answer from
 * records added beforehand and check both the client's result and the stub's state. A client comes
 * from paired(), which takes the stub's URL, tenant and token, so the stub must exist first. An
 * Error that tests false means success, hence the ASSERT_FALSE around calls that should work.
 */
#include "internal/api/endpoints_print.hpp"

#include <gtest/gtest.h>

#include "tests/support/tarnel/features.hpp"

namespace tarnel::api {
namespace {

using stub::Response;

class PrintEndpoints : public ::testing::Test {
 protected:
  stub::Tarnel tarnel;

  Client paired() {
    // The session takes the stub's own tenant and token, so requests are accepted until a test
    // revokes the token.
    Client c = New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token())});
    // Retries wait for no time at all, so tests that go through several attempts finish at once.
    c.Backoff = [](int) { return Duration::zero(); };
    return c;
  }
  std::string lastBody(const std::string& method, const std::string& route) {
    auto reqs = tarnel.Http().RequestsTo(method, route);
    return reqs.empty() ? "<none>" : reqs.back().Body;
  }
};

// Bodies are compared as exact text, so key order counts as well as content. Reports and folder
// updates come out with sorted keys, while a created folder has name, path, pattern, on_exists in
// that order.
TEST_F(PrintEndpoints, ReportBodiesCarryOnlyTheGivenKeysInSortedOrder) {
  Client c = paired();
  // These scripted replies hold just enough for the calls to succeed; what is tested is the
  // request.
  tarnel.Http().Script("POST", "print-jobs/{uuid}/status", {Response::Json(200, {{"job", {{"uuid", "j"}}}})});
  tarnel.Http().Script("POST", "output-files/{uuid}/status", {Response::Json(200, nlohmann::json::object())});
  tarnel.Http().Script("PUT", "output-folders/{uuid}", {Response::Json(200, {{"folder", {{"uuid", "o"}}}})});
  tarnel.Http().Script("POST", "output-folders", {Response::Json(201, {{"folder", {{"uuid", "o"}}}})});

  struct Case {
    std::function<::tarnel::Error()> call;
    std::string method, route, body;
  };
  // Some calls return a Result and others a bare Error; this reduces a Result to its error, empty
  // on success, so that all cases fit one function type.
  auto err = [](auto r) { return r ? ::tarnel::Error() : r.error(); };
  // Empty arguments to the report and create calls leave their key out. An update differs: a field
  // that was set is sent even when empty, so Name = "" gives "name":"", and unset fields are
  // absent.
  std::vector<Case> cases = {
      {[&] { return err(ReportPrintJob(Background(), c, "j", "done", "")); }, "POST",
       "print-jobs/{uuid}/status", R"({"status":"done"})"},
      {[&] { return err(ReportPrintJob(Background(), c, "j", "error", "sin papel")); }, "POST",
       "print-jobs/{uuid}/status", R"({"error":"sin papel","status":"error"})"},
      {[&] { return ReportOutputFile(Background(), c, "f", "error", "", "acceso denegado"); }, "POST",
       "output-files/{uuid}/status", R"({"error":"acceso denegado","status":"error"})"},
      {[&] { return ReportOutputFile(Background(), c, "f", "written", "C:\\Salida\\a.pdf", ""); }, "POST",
       "output-files/{uuid}/status", R"({"status":"written","written_path":"C:\\Salida\\a.pdf"})"},
      {[&] { return err(UpdateOutputFolder(Background(), c, "o", {.IsActive = false})); }, "PUT",
       "output-folders/{uuid}", R"({"is_active":false})"},
      {[&] { return err(UpdateOutputFolder(Background(), c, "o", {.Name = "", .OnExists = "skip"})); }, "PUT",
       "output-folders/{uuid}", R"({"name":"","on_exists":"skip"})"},
      {[&] { return err(CreateOutputFolder(Background(), c, "Facturas", "D:\\F", "", "")); }, "POST",
       "output-folders", R"({"name":"Facturas","path":"D:\\F"})"},
      {[&] {
         // With pattern and on_exists both given, the two keys follow path, pattern first.
         return err(CreateOutputFolder(Background(), c, "Facturas", "D:\\F", "{date}-{name}", "overwrite"));
       },
       "POST", "output-folders",
       R"({"name":"Facturas","path":"D:\\F","pattern":"{date}-{name}","on_exists":"overwrite"})"},
  };
  for (const auto& tc : cases) {
    ::tarnel::Error e = tc.call();
    // Stops at a failed call, since the body check after it would then say little.
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(lastBody(tc.method, tc.route), tc.body);
  }
}

TEST_F(PrintEndpoints, APrintJobGoesFromPendingThroughItsBytesToDone) {
  // The null mime and the options of mixed types (boolean, text, number) are there to test the
  // decoding, not the printing.
  std::string uuid = stub::AddPrintJob(tarnel,
                                       {{"alias", "recepcion"},
                                        {"printer", "HP Recepción"},
                                        {"file_name", "carta.pdf"},
                                        {"mime", nullptr},
                                        {"copies", 2},
                                        {"options", {{"duplex", true}, {"paper", "a4 "}, {"pin", 42}}}},
                                       "%PDF-1.4 carta");
  Client c = paired();

  auto pending = PendingPrintJobs(Background(), c);
  ASSERT_TRUE(pending) << pending.error().Text();
  // Has to be an ASSERT: the next line takes a reference to the first element.
  ASSERT_EQ(pending->Jobs.size(), 1u);
  const PrintJob& job = pending->Jobs[0];
  EXPECT_EQ(job.UUID, uuid);
  EXPECT_EQ(job.Printer, "HP Recepción");
  // A null mime becomes an empty optional, not an empty string.
  EXPECT_FALSE(job.Mime.has_value());
  // The length of "%PDF-1.4 carta": 8 characters, a space and 5 more make 14.
  EXPECT_EQ(job.Bytes, 14);
  EXPECT_EQ(job.Copies, 2);
  EXPECT_EQ(job.Options.at("pin"), 42);
  // A default SysTime would mean that the timestamp was missing or not parsed.
  EXPECT_NE(job.CreatedAt, SysTime{});
  EXPECT_NE(pending->ServerTime, SysTime{});

  std::string got;
  ::tarnel::Error e = DownloadPrintJob(Background(), c, uuid, [&](std::string_view piece) {
    // The body may come in several pieces, so they are appended; returning an empty Error lets the
    // download go on.
    got.append(piece);
    return ::tarnel::Error();
  });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(got, "%PDF-1.4 carta");

  auto done = ReportPrintJob(Background(), c, uuid, "done", "");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->UUID, uuid);
  EXPECT_EQ(done->Status, "done");
  // Asks again, because a job reported done must leave the pending list.
  auto after = PendingPrintJobs(Background(), c);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Jobs.empty());
}

TEST_F(PrintEndpoints, AnOutputFileIsDownloadedAndReportedWritten) {
  std::string uuid = stub::AddOutputFile(tarnel, {{"folder", "o-1"}, {"file_name", "a.csv"}}, "a;b\n1;2\n");
  Client c = paired();
  auto pending = PendingOutputFiles(Background(), c);
  ASSERT_TRUE(pending) << pending.error().Text();
  ASSERT_EQ(pending->Files.size(), 1u);
  // The folder is the plain id given to the stub; no such output folder has to be created for this
  // test.
  EXPECT_EQ(pending->Files[0].Folder, "o-1");
  std::string got;
  ASSERT_FALSE(DownloadOutputFile(Background(), c, uuid, [&](std::string_view p) {
    got.append(p);
    return ::tarnel::Error();
  }));
  EXPECT_EQ(got, "a;b\n1;2\n");
  ASSERT_FALSE(ReportOutputFile(Background(), c, uuid, "written", "/srv/salida/a.csv", ""));
  // ReportOutputFile returns no record, so the new status is read from the stub itself.
  EXPECT_EQ(stub::OutputFile(tarnel, uuid)->value("status", ""), "written");
}

TEST_F(PrintEndpoints, OutputFoldersFollowThePublishedConfiguration) {
  Client c = paired();
  auto made = CreateOutputFolder(Background(), c, "Facturas", "/srv/facturas", "", "skip");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_FALSE(made->UUID.empty());
  EXPECT_EQ(made->OnExists, "skip");
  // Changes one field; the name checked below must survive the partial update.
  auto changed = UpdateOutputFolder(Background(), c, made->UUID, {.IsActive = false});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_FALSE(changed->IsActive);
  EXPECT_EQ(changed->Name, "Facturas");
  // An inactive folder still counts in the configuration, and the update has not added a second
  // one.
  EXPECT_EQ(tarnel.Config()["outputs"].size(), 1u);
  ASSERT_FALSE(DeleteOutputFolder(Background(), c, made->UUID));
  EXPECT_TRUE(tarnel.Config()["outputs"].empty());
  // Deleting the same folder twice is an error the caller can recognise as ErrNotFound.
  EXPECT_TRUE(Is(DeleteOutputFolder(Background(), c, made->UUID), ErrNotFound));
}

TEST_F(PrintEndpoints, AttemptsFollowTheRequestKind) {
  Client c = paired();
  nlohmann::json folder = {{"folder", {{"uuid", "o"}, {"name", "F"}}}};
  // Three dropped connections and then a 201: the creation succeeds on the fourth request, so a
  // dropped connection is retried even for this POST.
  tarnel.Http().Script(
      "POST", "output-folders",
      {Response::Dropped(), Response::Dropped(), Response::Dropped(), Response::Json(201, folder)});
  auto made = CreateOutputFolder(Background(), c, "F", "/f", "", "");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(tarnel.Http().Count("POST", "output-folders"), 4u);

  // Without this the four requests above would be added to the next count.
  tarnel.Http().ClearRequests();
  tarnel.Http().Script("POST", "output-folders", {Response::Json(500, {{"message", "boom"}})});
  auto failed = CreateOutputFolder(Background(), c, "F", "/f", "", "");
  ASSERT_FALSE(failed);
  // Inside this namespace Error is the API's own type with the HTTP status, while ::tarnel::Error
  // is the general one that wraps it.
  EXPECT_EQ(As<Error>(failed.error())->Status, 500);
  // A 500 on a creation is final: one request and no retry.
  EXPECT_EQ(tarnel.Http().Count("POST", "output-folders"), 1u);

  tarnel.Http().Script("POST", "print-jobs/{uuid}/status", {Response::Json(503, {{"message", "busy"}})});
  auto busy = ReportPrintJob(Background(), c, "j", "printing", "");
  ASSERT_FALSE(busy);
  // A 503 on a status report is retried, giving four requests in all before the error reaches the
  // caller.
  EXPECT_EQ(tarnel.Http().Count("POST", "print-jobs/{uuid}/status"), 4u);
}

TEST_F(PrintEndpoints, RepliesAndPathsAtTheirEdges) {
  Client c = paired();
  // A null list must decode as an empty one, not fail.
  tarnel.Http().Script("GET", "print-jobs/pending", {Response::Json(200, {{"jobs", nullptr}})});
  auto none = PendingPrintJobs(Background(), c);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Jobs.empty());

  // A slash inside an id stays inside its one path segment.
  auto missing = ReportPrintJob(Background(), c, "a/b", "printing", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  auto reqs = tarnel.Http().RequestsTo("POST", "print-jobs/{uuid}/status");
  // A single request also shows that a 404 is not retried.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Path, "/api/local/v1/print-jobs/a%2Fb/status");

  // The Tarnel took the report but the reply holds no record.
  tarnel.Http().Script("POST", "print-jobs/{uuid}/status", {Response::Text(200, "")});
  EXPECT_FALSE(ReportPrintJob(Background(), c, "j", "done", ""));

  // The client keeps the token it was made with, so its next calls are refused and must report
  // ErrDisconnected, for lists and downloads alike.
  tarnel.RevokeToken();
  EXPECT_TRUE(Is(PendingOutputFiles(Background(), c).error(), ErrDisconnected));
  EXPECT_TRUE(Is(DownloadPrintJob(Background(), c, "j", [](std::string_view) { return ::tarnel::Error(); }),
                 ErrDisconnected));
}

}  // namespace
}  // namespace tarnel::api
