#include "internal/api/endpoints_intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/base/fsutil.hpp"
#include "internal/base/proc.hpp"
#include "internal/base/timeutil.hpp"
#include "internal/crypto/crypto.hpp"
#include "tests/support/tarnel/tarnel.hpp"
#include "tests/support/tempdir.hpp"

namespace tarnel::api {
namespace {

using stub::Response;
namespace fs = std::filesystem;

class IntakeTest : public ::testing::Test {
 protected:
  void start(int64_t chunk_bytes = 4) {
    stub::Seed seed;
    seed.ChunkBytes = chunk_bytes;
    tarnel_ = std::make_unique<stub::Tarnel>(seed);
  }
  stub::Tarnel& tarnel() { return *tarnel_; }
  stub::Server& srv() { return tarnel_->Http(); }

  Client client() {
    Client c = New(tarnel_->URL(), {WithSession(tarnel_->TenantUUID(), tarnel_->Token())});
    c.Backoff = [](int) { return Duration::zero(); };
    return c;
  }

  // A file of n bytes "0123456789abcdef0123..." and its hash.
  std::string file(const std::string& name, size_t n) {
    // The pattern repeats every 16 bytes: 10 bytes give "0123456789", and byte 16 is "0" again.
    // With pieces of 4 bytes, neighbouring pieces differ, so a swapped or lost piece changes the
    // hash.
    std::string data;
    for (size_t i = 0; i < n; ++i) data += "0123456789abcdef"[i % 16];
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller opens the file. Binary mode keeps the size equal to n on every platform.
    std::ofstream(dir_ / fsutil::FromUtf8(name), std::ios::binary) << data;
    contents_[name] = data;
    return at(name);
  }
  // The UTF-8 path of a file of the test's folder.
  std::string at(const std::string& name) const { return fsutil::ToUtf8(dir_ / fsutil::FromUtf8(name)); }
  // The file must have been written with file() first: contents_[name] creates an empty entry for
  // an unknown name, and the hash would then be that of no bytes.
  IntakeMeta metaFor(const std::string& name, std::string client_ref = "") {
    return {.Channel = "ch-1",
            .Source = "folder",
            .SourceRef = "wf-1",
            .ClientRef = std::move(client_ref),
            .SHA256 = crypto::Sha256Hex(contents_[name])};
  }
  // The size comes from contents_ and the bytes from the disk, so the two agree only while the
  // file is left as file() wrote it. An empty client_ref stands for an upload without a reference.
  Result<IntakeResult> chunked(const std::string& name, std::string client_ref = "") {
    return SendChunked(Background(), client(), metaFor(name, std::move(client_ref)), name,
                       static_cast<int64_t>(contents_[name].size()), at(name));
  }
  // The piece numbers of the PUTs, in order.
  std::vector<int64_t> pieces() {
    // The number is whatever follows the last slash of the path, so a PUT to ".../u/5" yields 5.
    // Pieces that were sent again appear again, which is what the retry tests look for.
    std::vector<int64_t> out;
    for (const auto& r : srv().RequestsTo("PUT", "intake/chunks/{upload}/{number}"))
      out.push_back(std::stoll(r.Path.substr(r.Path.rfind('/') + 1)));
    return out;
  }
  size_t finishes() { return srv().Count("POST", "intake/chunks/{upload}/finish"); }

  // Answers the first PUT of that piece as received without keeping it, so
  // that the stand-in's finish finds it missing.
  void loseOnce(int64_t number) {
    std::string route = "intake/chunks/{upload}/" + std::to_string(number);
    stub::Server* s = &srv();
    // The handler removes itself on its first call, so the second PUT of the piece is kept. It
    // copies route because it runs after loseOnce has returned, and it must not outlive the server
    // that s points to.
    s->Handle("PUT", route, [s, route](const stub::Request&) {
      s->Unhandle("PUT", route);
      return Response::Json(200, {{"received", 0}, {"missing", nlohmann::json::array()}});
    });
  }

  const ::tarnel::testing::TempDir tmp_{"tarnel-intake"};
  const fs::path dir_ = tmp_.path;
  std::unique_ptr<stub::Tarnel> tarnel_;
  std::map<std::string, std::string> contents_;
};

// The form is streamed with chunked transfer and no Content-Length. The fields come before the
// file, so the receiver knows the metadata by the time the bytes arrive.
TEST_F(IntakeTest, SendStreamsTheFormWithTheFileLastAndKnowsARepeat) {
  start();
  file("informe.pdf", 1000);
  IntakeMeta meta = metaFor("informe.pdf", "folder:0123456789abcdef:0123456789ab");
  meta.Fields = std::map<std::string, json::Value>{{"copies", 3}, {"urgent", true}, {"nota", "dos caras"}};
  OpenFunc open = [&] { return OpenFile(at("informe.pdf")); };

  auto first = Send(Background(), client(), meta, "informe.pdf", 1000, open);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->DuplicateRequest);
  EXPECT_EQ(first->Job.FileName, "informe.pdf");
  EXPECT_EQ(first->Job.Bytes, 1000);
  EXPECT_EQ(first->Job.SHA256, meta.SHA256);
  EXPECT_EQ(first->Job.ClientRef, meta.ClientRef);

  auto reqs = srv().RequestsTo("POST", "intake");
  ASSERT_EQ(reqs.size(), 1u);
  const stub::Request& r = reqs[0];
  EXPECT_TRUE(r.Chunked);
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  std::vector<std::pair<std::string, std::string>> fields;
  // File contents are replaced by a marker to keep the comparison short; the bytes are checked
  // separately below. The list also fixes the order: the map sorts its keys, so "nota" comes
  // before "urgent" although it was given last.
  for (const auto& p : r.Parts) fields.emplace_back(p.Name, p.FileName.empty() ? p.Data : "<file>");
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"channel", "ch-1"},
                        {"source", "folder"},
                        {"source_ref", "wf-1"},
                        {"client_ref", "folder:0123456789abcdef:0123456789ab"},
                        {"sha256", meta.SHA256},
                        {"fields[copies]", "3"},
                        {"fields[nota]", "dos caras"},
                        {"fields[urgent]", "true"},
                        {"file", "<file>"},
                    }));
  const stub::Part& part = r.Parts.back();
  EXPECT_EQ(part.FileName, "informe.pdf");
  EXPECT_EQ(part.ContentType, "application/octet-stream");
  EXPECT_EQ(part.Data, contents_["informe.pdf"]);

  // Same client_ref and same content: the answer is the first job, flagged as a duplicate, and not
  // a second one.
  auto again = Send(Background(), client(), meta, "informe.pdf", 1000, open);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->DuplicateRequest);
  EXPECT_EQ(again->Job.UUID, first->Job.UUID);

  // Force overrides the repeat check, so the same file and reference now give a job with another
  // UUID. On the wire the flag is the text "1".
  meta.Force = true;
  auto forced = Send(Background(), client(), meta, "informe.pdf", 1000, open);
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->Job.UUID, first->Job.UUID);
  EXPECT_EQ(srv().RequestsTo("POST", "intake").back().FormPart("force")->Data, "1");
}

// A reader that was partly consumed cannot be sent again, so each attempt has to call open anew.
// The last assertion would fail if a retry went on from where the previous one stopped.
TEST_F(IntakeTest, SendOpensTheFileAfreshOnEveryAttempt) {
  start();
  file("a.pdf", 300);
  std::atomic<int> opens{0};
  OpenFunc open = [&]() -> Result<std::unique_ptr<Reader>> {
    // The first open fails, the next attempt's upload is answered 503, the last one goes through.
    if (opens++ == 0) return Fail(NewError("open a.pdf: busy"));
    return OpenFile(at("a.pdf"));
  };
  std::atomic<int> posts{0};
  srv().Handle("POST", "intake", [&](const stub::Request&) {
    if (posts++ == 0) return Response::Json(503, {{"message", "busy"}});
    srv().Unhandle("POST", "intake");
    return Response::Json(503, {{"message", "busy again"}});
  });
  auto res = Send(Background(), client(), metaFor("a.pdf"), "a.pdf", 300, open);
  ASSERT_TRUE(res) << res.error().Text();
  // Open 1 fails, opens 2 and 3 meet a 503, open 4 succeeds. Only the last three produce a
  // recorded POST, hence 4 opens but 3 requests.
  EXPECT_EQ(opens.load(), 4);
  auto reqs = srv().RequestsTo("POST", "intake");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs.back().FormPart("file")->Data, contents_["a.pdf"]);
}

// Names outside the system's code page (Windows reads a narrow name in it).
TEST_F(IntakeTest, NamesOfAnyScriptAreSentWholeAtOnceAndInPieces) {
  // With pieces of 4 bytes, the 10 bytes of each file travel as 4, 4 and 2.
  start(4);
  for (const std::string name : {"factura ñ €.pdf", "Łódź.txt"}) {
    SCOPED_TRACE(name);
    file(name, 10);
    OpenFunc open = [&] { return OpenFile(at(name)); };
    auto whole = Send(Background(), client(), metaFor(name), name, 10, open);
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_EQ(srv().RequestsTo("POST", "intake").back().FormPart("file")->Data, contents_[name]);
    auto pieces = chunked(name);
    ASSERT_TRUE(pieces) << pieces.error().Text();
    EXPECT_EQ(pieces->Job.FileName, name);
  }
}

// Missing metadata is refused locally, before a request goes out. Send checks the channel;
// StartChunked needs the hash as well and reports both lacks with one text.
TEST_F(IntakeTest, UploadsNeedAChannelAndChunkedOnesTheHash) {
  start();
  file("a.pdf", 10);
  IntakeMeta no_channel = metaFor("a.pdf");
  no_channel.Channel.clear();
  IntakeMeta no_hash = metaFor("a.pdf");
  no_hash.SHA256.clear();
  OpenFunc open = [&] { return OpenFile(at("a.pdf")); };

  auto send = Send(Background(), client(), no_channel, "a.pdf", 10, open);
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().Text(), "api: Send needs a channel");
  for (const IntakeMeta& m : {no_channel, no_hash}) {
    auto start = StartChunked(Background(), client(), m, "a.pdf", 10);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().Text(), "api: StartChunked needs a channel and the sha256");
  }
  // Covers the whole test: none of the three refused calls reached the server.
  EXPECT_TRUE(srv().Requests().empty());
}

// Compares exact body texts, so a change in key order or in the handling of unset values shows up
// here.
TEST_F(IntakeTest, StartChunkedWritesSortedKeysAndOnlyWhatIsGiven) {
  start();
  // A single scripted reply serves the three calls below. What it says does not matter here, as
  // only the request bodies are compared.
  srv().Script("POST", "intake/chunks",
               {Response::Json(201, {{"upload", "u"}, {"chunk_bytes", 4}, {"chunks_total", 1}})});
  IntakeMeta bare{.Channel = "ch-1", .SHA256 = "ab"};
  IntakeMeta full{.Channel = "ch-1",
                  .Source = "manual",
                  .SourceRef = "r",
                  .ClientRef = "cli:0123456789ab",
                  .SHA256 = "ab",
                  .Fields = std::map<std::string, json::Value>{{"z", 1}, {"a", "x"}},
                  .Force = true};
  // Fields that are set but empty are not the same as unset ones: this body carries "fields":{},
  // while the bare one has no such key.
  IntakeMeta empty_fields{.Channel = "ch-1", .SHA256 = "ab", .Fields = std::map<std::string, json::Value>{}};
  ASSERT_TRUE(StartChunked(Background(), client(), bare, "a b.pdf", 3));
  ASSERT_TRUE(StartChunked(Background(), client(), full, "a.pdf", 3));
  ASSERT_TRUE(StartChunked(Background(), client(), empty_fields, "a.pdf", 3));
  auto reqs = srv().RequestsTo("POST", "intake/chunks");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Body, R"({"bytes":3,"channel":"ch-1","file_name":"a b.pdf","sha256":"ab"})");
  EXPECT_EQ(reqs[1].Body,
            R"({"bytes":3,"channel":"ch-1","client_ref":"cli:0123456789ab","fields":{"a":"x","z":1},)"
            R"("file_name":"a.pdf","force":true,"sha256":"ab","source":"manual","source_ref":"r"})");
  EXPECT_EQ(reqs[2].Body, R"({"bytes":3,"channel":"ch-1","fields":{},"file_name":"a.pdf","sha256":"ab"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

// Unlike the streamed form, each piece is sent with its Content-Length and without chunked
// transfer.
TEST_F(IntakeTest, ChunkedUploadSendsEveryPieceWithItsLength) {
  // The sizes cover an exact multiple of the piece size, one byte more, and less than one piece: 8
  // gives 4+4, 9 gives 4+4+1, 3 gives a single piece of 3. An exact multiple must not add an empty
  // last piece.
  for (size_t size : {8u, 9u, 3u}) {
    SCOPED_TRACE(size);
    start(4);
    std::string name = "f" + std::to_string(size);
    file(name, size);
    auto res = chunked(name);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_FALSE(res->DuplicateRequest);
    EXPECT_EQ(res->Job.SHA256, crypto::Sha256Hex(contents_[name]));
    EXPECT_EQ(res->Job.Bytes, static_cast<int64_t>(size));
    std::vector<int64_t> lengths;
    for (const auto& r : srv().RequestsTo("PUT", "intake/chunks/{upload}/{number}")) {
      EXPECT_FALSE(r.Chunked);
      EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.BodySize));
      lengths.push_back(r.BodySize);
    }
    std::vector<int64_t> want = size == 8   ? std::vector<int64_t>{4, 4}
                                : size == 9 ? std::vector<int64_t>{4, 4, 1}
                                            : std::vector<int64_t>{3};
    EXPECT_EQ(lengths, want);
    EXPECT_EQ(finishes(), 1u);
  }
}

// The first pass sends pieces 0 to 5, and the first finish reports 2 and 5 as missing. Only those
// two are sent again before the second finish succeeds, which gives 8 PUTs and 2 finishes.
TEST_F(IntakeTest, MissingPiecesAreSentAgainBeforeTheNextFinish) {
  start(2);
  file("scan.pdf", 12);  // six pieces
  loseOnce(2);
  loseOnce(5);
  auto res = chunked("scan.pdf");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Job.SHA256, crypto::Sha256Hex(contents_["scan.pdf"]));
  EXPECT_EQ(pieces(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 2, 5}));
  EXPECT_EQ(finishes(), 2u);
}

// A 409 whose body cannot be read as a list of pieces says nothing about what to resend, so the
// upload just tries the finish again.
TEST_F(IntakeTest, AConflictThatListsNothingFinishesAgainWithoutResending) {
  start(4);
  file("a.pdf", 8);
  srv().Handle("POST", "intake/chunks/{upload}/finish", [this](const stub::Request&) {
    srv().Unhandle("POST", "intake/chunks/{upload}/finish");
    return Response::Text(409, "<html>conflict</html>", "text/html");
  });
  auto res = chunked("a.pdf");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(pieces(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(finishes(), 2u);

  // Called directly, the same kind of reply is still a MissingChunksError, only with an empty
  // list. SendChunked relies on that type to tell a conflict from other failures.
  srv().Script("POST", "intake/chunks/{upload}/finish", {Response::Text(409, "not json")});
  auto direct = FinishChunked(Background(), client(), "u");
  ASSERT_FALSE(direct);
  const MissingChunksError* m = As<MissingChunksError>(direct.error());
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->Missing.empty());
}

// A 422 at the finish is retried without resending pieces. After the third attempt the server's
// own rejection is what the caller gets, still recognisable as ErrRejected.
TEST_F(IntakeTest, ARejectedFinishIsTriedThreeTimesInAll) {
  start(4);
  file("a.pdf", 8);
  // The last reply of a script keeps being served, so this one entry answers all three finishes.
  srv().Script("POST", "intake/chunks/{upload}/finish",
               {Response::Json(422, {{"message", "The file does not match its sha256."}})});
  auto res = chunked("a.pdf");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrRejected));
  EXPECT_EQ(res.error().Text(), "tarnel: 422 The file does not match its sha256.");
  EXPECT_EQ(finishes(), 3u);
  EXPECT_EQ(pieces(), (std::vector<int64_t>{0, 1}));
}

// Here the server names piece 1 as missing every time, so the upload has to stop by itself after
// the third finish.
TEST_F(IntakeTest, AnUploadStillLackingPiecesGivesUpAfterThreeFinishes) {
  start(4);
  file("a.pdf", 12);
  srv().Script("POST", "intake/chunks/{upload}/finish", {Response::Json(409, {{"missing", {1}}})});
  auto res = chunked("a.pdf");
  ASSERT_FALSE(res);
  // The final error is neither a MissingChunksError nor one of the four known kinds, so a caller
  // cannot mistake it for a refusal or a lost connection.
  EXPECT_EQ(As<MissingChunksError>(res.error()), nullptr);
  for (const auto& s : {ErrDisconnected, ErrRefused, ErrNotFound, ErrRejected})
    EXPECT_FALSE(Is(res.error(), s));
  EXPECT_TRUE(res.error().Text().starts_with("api: upload ")) << res.error().Text();
  EXPECT_NE(res.error().Text().find("still lacks pieces after 3 finishes"), std::string::npos);
  EXPECT_EQ(finishes(), 3u);
  // One full pass of 0, 1, 2, then piece 1 after the first finish and after the second. Nothing is
  // resent after the third, as no finish would follow.
  EXPECT_EQ(pieces(), (std::vector<int64_t>{0, 1, 2, 1, 1}));
}

// The piece size, the piece count and the missing list come from the server, and each is checked
// before it is used to read the file.
TEST_F(IntakeTest, TheTarnelsPieceParametersAreChecked) {
  struct Case {
    const char* name;
    nlohmann::json start;
    nlohmann::json finish;  // null: not reached
    // Only the start of the expected text: it is compared with starts_with, so some cases leave
    // out the tail.
    const char* error;
  };
  // The file has 10 bytes, so pieces of 4 bytes must number 3, and a count of 2 is refused. The
  // valid piece numbers are then 0 to 2, which makes 3 the first one out of range. The largest
  // piece size allowed is 64 << 20 = 67108864, and the "huge" case exceeds it by one.
  std::vector<Case> cases = {
      {"no piece size",
       {{"upload", "u"}, {"chunk_bytes", 0}, {"chunks_total", 3}},
       nullptr,
       "api: the Tarnel asked for pieces of 0 bytes for upload u (allowed: 1 to 67108864)"},
      {"negative",
       {{"upload", "u"}, {"chunk_bytes", -4}, {"chunks_total", 3}},
       nullptr,
       "api: the Tarnel asked for pieces of -4 bytes"},
      {"huge",
       {{"upload", "u"}, {"chunk_bytes", (int64_t{64} << 20) + 1}, {"chunks_total", 1}},
       nullptr,
       "api: the Tarnel asked for pieces of 67108865 bytes"},
      {"wrong count",
       {{"upload", "u"}, {"chunk_bytes", 4}, {"chunks_total", 2}},
       nullptr,
       "api: the Tarnel counts 2 pieces of 4 bytes for the 10 bytes of upload u"},
      {"no upload, no job",
       {{"upload", ""}, {"chunk_bytes", 4}, {"chunks_total", 3}},
       nullptr,
       "api: the Tarnel opened no upload for a.pdf"},
      {"piece out of range",
       {{"upload", "u"}, {"chunk_bytes", 4}, {"chunks_total", 3}},
       {{"missing", {1, 3}}},
       "api: the Tarnel asks for piece 3 of upload u, which has 3"},
      {"negative piece",
       {{"upload", "u"}, {"chunk_bytes", 4}, {"chunks_total", 3}},
       {{"missing", {-1}}},
       "api: the Tarnel asks for piece -1 of upload u, which has 3"},
  };
  start(4);
  file("a.pdf", 10);
  // The upload "u" exists only in the scripted start reply, so its PUTs need a scripted answer
  // too.
  srv().Script("PUT", "intake/chunks/{upload}/{number}", {Response::Json(200, {{"received", 1}})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, pieces() would also count the PUTs of the cases before.
    srv().ClearRequests();
    srv().Script("POST", "intake/chunks", {Response::Json(201, c.start)});
    srv().Script("POST", "intake/chunks/{upload}/finish", {Response::Json(409, c.finish)});
    auto res = chunked("a.pdf");
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Text().starts_with(c.error)) << res.error().Text();
    // A null finish marks a start reply that is refused before the first piece. Otherwise exactly
    // 3 PUTs are expected: with a missing list of 1 and 3, even the valid piece 1 is not resent,
    // because the bad number ends the upload first.
    EXPECT_EQ(pieces().size(), c.finish.is_null() ? 0u : 3u);
  }
}

// When the start reply already carries the job, the upload ends there as a duplicate, with neither
// a PUT nor a finish.
TEST_F(IntakeTest, AFileTheTarnelAlreadyHasSendsNoPiece) {
  start(4);
  file("a.pdf", 10);
  auto first = chunked("a.pdf", "folder:0123456789abcdef:aaaaaaaaaaaa");
  ASSERT_TRUE(first) << first.error().Text();
  srv().ClearRequests();
  auto again = chunked("a.pdf", "folder:0123456789abcdef:aaaaaaaaaaaa");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->DuplicateRequest);
  EXPECT_EQ(again->Job.UUID, first->Job.UUID);
  EXPECT_TRUE(pieces().empty());
  EXPECT_EQ(finishes(), 0u);
}

// The call claims 14 bytes while the file has 10. Pieces 0 and 1 cover bytes 0 to 7; piece 2 would
// need bytes 8 to 11 but finds only two, so it is not sent and the upload fails before the finish.
TEST_F(IntakeTest, AFileThatShrankEndsTheUploadWithAnError) {
  start(4);
  file("a.pdf", 10);
  auto meta = metaFor("a.pdf");
  auto res = SendChunked(Background(), client(), meta, "a.pdf", 14, at("a.pdf"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().find("the file ends before byte 10 of 14") != std::string::npos)
      << res.error().Text();
  EXPECT_EQ(pieces(), (std::vector<int64_t>{0, 1}));
}

TEST_F(IntakeTest, JobsSendsTheCursorInUTCWholeSeconds) {
  start();
  // A zero time means no cursor: the request has no query at all, as the first Target below shows.
  ASSERT_TRUE(Jobs(Background(), client(), SysTime{}));
  auto since = timeutil::ParseRFC3339("2024-05-03T14:07:09.750+02:00");
  ASSERT_TRUE(since);
  auto page = Jobs(Background(), client(), *since);
  ASSERT_TRUE(page) << page.error().Text();
  auto reqs = srv().RequestsTo("GET", "jobs");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/api/local/v1/jobs");
  // 14:07:09.750 at +02:00 is 12:07:09.750 in UTC. The fraction is cut and not rounded, so the
  // cursor is never later than the time given.
  EXPECT_EQ(reqs[1].Query("since"), "2024-05-03T12:07:09Z");
  EXPECT_FALSE(timeutil::IsZero(page->ServerTime));
}

TEST_F(IntakeTest, AJobIsReadWithItsNullsAndWrittenBackInOrder) {
  start();
  // An ordered object, since the text written back is compared with it key by key further down.
  json::Ordered job = {{"uuid", "a/b"},
                       {"status", "processing"},
                       {"file_name", "x.pdf"},
                       {"bytes", 5},
                       {"sha256", "ab"},
                       {"source", "folder"},
                       {"source_ref", nullptr},
                       {"client_ref", "folder:1"},
                       {"channel", {{"uuid", "c"}, {"name", "Facturas"}}},
                       {"message", nullptr},
                       {"error", nullptr},
                       {"result", nullptr},
                       {"steps", {{{"step", "ocr"}, {"outcome", "ok"}, {"detail", ""}, {"at", "ayer"}}}},
                       {"parent", nullptr},
                       {"received_at", "2024-05-03T12:07:09Z"},
                       {"finished_at", nullptr}};
  srv().Script("GET", "intake/{uuid}", {Response::Json(200, {{"job", json::FromOrdered(job)}})});
  auto got = GetJob(Background(), client(), "a/b");
  ASSERT_TRUE(got) << got.error().Text();
  // The slash in the uuid is escaped, so it stays within one path segment.
  EXPECT_EQ(srv().Requests().back().Target, "/api/local/v1/intake/a%2Fb");
  EXPECT_FALSE(got->Final());
  EXPECT_FALSE(got->SourceRef.has_value());
  EXPECT_EQ(got->ClientRef, "folder:1");
  ASSERT_TRUE(got->Channel.has_value());
  EXPECT_EQ(got->Channel->Name, "Facturas");
  ASSERT_EQ(got->Steps.size(), 1u);
  // A step's time is kept as plain text, so a value that is not a date passes through unchanged.
  EXPECT_EQ(got->Steps[0].At, "ayer");
  ASSERT_TRUE(got->ReceivedAt.has_value());
  EXPECT_EQ(timeutil::FormatRFC3339(*got->ReceivedAt), "2024-05-03T12:07:09Z");

  // Written back: null result as {}, the empty detail left out, times in local time.
  job["result"] = json::Ordered::object();
  job["steps"][0].erase("detail");
  job["received_at"] = json::Encode(*got->ReceivedAt);
  EXPECT_EQ(json::DumpCompact(ToJson(*got)), json::DumpCompact(job));

  // Only "done", "rejected" and "error" end a job. An empty status counts as unfinished, so a
  // caller that waits would go on waiting.
  for (auto [status, final] : std::vector<std::pair<std::string, bool>>{{"received", false},
                                                                        {"processing", false},
                                                                        {"", false},
                                                                        {"done", true},
                                                                        {"rejected", true},
                                                                        {"error", true}}) {
    Job j;
    j.Status = status;
    EXPECT_EQ(j.Final(), final) << status;
  }

  // Unlike a step's time, received_at is parsed, and a text that is not a time fails the whole
  // call.
  srv().Script("GET", "intake/{uuid}", {Response::Json(200, {{"job", {{"received_at", "ayer"}}}})});
  EXPECT_FALSE(GetJob(Background(), client(), "x"));
}

// These texts are what the form upload puts in its "fields[...]" parts. A whole number written as
// 3.0 loses its fraction, null becomes an empty text, and an array becomes compact JSON.
TEST_F(IntakeTest, FieldValuesBecomePlainTexts) {
  EXPECT_EQ(fieldText("a b"), "a b");
  EXPECT_EQ(fieldText(3), "3");
  EXPECT_EQ(fieldText(-3), "-3");
  EXPECT_EQ(fieldText(3.0), "3");
  EXPECT_EQ(fieldText(2.5), "2.5");
  EXPECT_EQ(fieldText(true), "true");
  EXPECT_EQ(fieldText(false), "false");
  EXPECT_EQ(fieldText(nullptr), "");
  EXPECT_EQ(fieldText(json::Value::array({1, "x"})), R"([1,"x"])");
}

// The stand-in program's users script a route from outside.
TEST_F(IntakeTest, TheStandInsScriptRouteScriptsAFinishFromOutside) {
  auto curl = proc::LookPath("curl");
  if (!curl) {
    // On CI a missing curl is a failure, so that the test cannot drop out unnoticed; elsewhere it
    // is only skipped.
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "curl is missing";
    GTEST_SKIP() << "curl is not installed";
  }
  start(4);
  file("a.pdf", 8);
  // With -f curl exits with an error on an HTTP error status, so Success() also covers the reply
  // of the script route. A failed ASSERT here leaves only the lambda, and the test itself goes on.
  auto post = [&](const std::string& method, const std::string& body) {
    auto out = proc::Run(Background(), {.program = curl->string(),
                                        .args = {"-sf", "-X", method, "-H", "Content-Type: application/json",
                                                 "--data-binary", body, tarnel().URL() + "/_stub/script"}});
    ASSERT_TRUE(out && out->Success()) << (out ? out->output : out.error().Text());
  };
  post("POST", R"({"method":"POST","route":"intake/chunks/{upload}/finish",)"
               R"("replies":[{"status":409,"json":{"missing":[1]}},{"pass":true}]})");
  auto res = chunked("a.pdf");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(pieces(), (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(finishes(), 3u);  // 409, the pass-through 503, the stand-in's own answer

  // A lone 422 is served for each of the three finishes. The file goes without a client_ref, so
  // the copy accepted above does not turn this upload into a repeat.
  post("POST",
       R"({"method":"POST","route":"intake/chunks/{upload}/finish","replies":[{"status":422,"json":{}}]})");
  srv().ClearRequests();
  EXPECT_TRUE(Is(chunked("a.pdf").error(), ErrRejected));
  EXPECT_EQ(finishes(), 3u);
  post("DELETE", R"({"method":"POST","route":"intake/chunks/{upload}/finish"})");
  EXPECT_TRUE(chunked("a.pdf"));
}

}  // namespace
}  // namespace tarnel::api
