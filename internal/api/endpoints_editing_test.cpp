/*
 * Checks reference splitting on its own and the three edit requests against a stub server that the
 * fixture owns. The request tests either register a document with AddEditable or script replies
 * for a route, call the client function, and then compare its result with what the stub recorded:
 * paths, form parts, attempt counts and stored versions. Request counts cover the whole life of a
 * fixture, so a test that measures twice has to clear them in between.
 */
#include "internal/api/endpoints_editing.hpp"

#include <gtest/gtest.h>

#include "tests/support/tarnel/tarnel.hpp"

namespace tarnel::api {
namespace {

using stub::Response;

TEST(SplitRef, SplitsAtTheFirstColonAndRefusesAnEmptySide) {
  struct Case {
    std::string ref, scheme, part;
    bool ok;
  };
  // The accepted cases cover a plain reference and one with a second colon. The refused ones put
  // the colon first, last, nowhere, and alone, where it is first and last at once.
  for (const Case& c : std::vector<Case>{
           {"doc:4711", "doc", "4711", true},
           {"doc:a:b", "doc", "a:b", true},
           {":4711", "", "", false},
           {"doc:", "", "", false},
           {"doc4711", "", "", false},
           {":", "", "", false},
       }) {
    // The loop variable keeps c.ref alive while splitRef looks at it through a view.
    auto r = splitRef(c.ref);
    ASSERT_EQ(r.has_value(), c.ok) << c.ref;
    if (c.ok) {
      EXPECT_EQ(r->first, c.scheme);
      EXPECT_EQ(r->second, c.part);
    } else {
      EXPECT_EQ(r.error().Text(), "api: «" + c.ref + "» is not a scheme:reference");
    }
  }
}

class EditEndpoints : public ::testing::Test {
 protected:
  stub::Tarnel tarnel;

  Client paired() {
    Client c = New(tarnel.URL(), {WithSession(tarnel.TenantUUID(), tarnel.Token())});
    // Retries wait for no time at all, so the tests that provoke a repeated attempt stay fast.
    c.Backoff = [](int) { return Duration::zero(); };
    return c;
  }
};

TEST_F(EditEndpoints, DescribeAndDownloadEscapeEachPartAsOneSegment) {
  // The reference holds a slash and a space after its colon, two characters that would change or
  // break the path if they were sent unescaped.
  std::string ref = stub::AddEditable(
      tarnel, {{"ref", "doc:4711/Acta final"}, {"title", "Acta"}, {"file_name", "Acta.docx"}}, "contenido");
  Client c = paired();

  auto file = DescribeEditable(Background(), c, ref);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Ref, ref);
  EXPECT_EQ(file->FileName, "Acta.docx");
  // Neither mime nor reason was given to the stub, so both have to arrive as unset and not as
  // empty texts.
  EXPECT_FALSE(file->Mime.has_value());
  EXPECT_FALSE(file->Reason.has_value());
  // "contenido" has nine one-byte characters. The version 1 and the right to save checked below
  // were not given either; they are what the stub fills in.
  EXPECT_EQ(file->Bytes, 9);
  EXPECT_EQ(file->Version, 1);
  EXPECT_TRUE(file->CanSave);
  auto reqs = tarnel.Http().RequestsTo("GET", "edit/{scheme}/{ref}");
  ASSERT_EQ(reqs.size(), 1u);
  // The colon has become a path separator, while the slash inside the reference is %2F and the
  // space %20, which leaves exactly two segments after "edit".
  EXPECT_EQ(reqs[0].Path, "/api/local/v1/edit/doc/4711%2FActa%20final");

  // The sink appends, so the check holds however many pieces the content arrives in.
  std::string got;
  ::tarnel::Error e = DownloadEditable(Background(), c, ref, [&](std::string_view piece) {
    got.append(piece);
    return ::tarnel::Error();
  });
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(got, "contenido");
}

TEST_F(EditEndpoints, NotFoundAndRefusedKeepTheirSentinels) {
  Client c = paired();
  auto missing = DescribeEditable(Background(), c, "doc:nada");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound)) << missing.error().Text();

  // The scripted 403 stands in for the download route, so no document "doc:1" has to be
  // registered.
  tarnel.Http().Script("GET", "edit/{scheme}/{ref}/file",
                       {Response::Json(403, {{"message", "No puedes abrir este documento."}})});
  ::tarnel::Error e =
      DownloadEditable(Background(), c, "doc:1", [](std::string_view) { return ::tarnel::Error(); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(Is(e, ErrRefused));
  // Beyond matching the sentinel, the error must still carry the server's own message, which is
  // meant for the person.
  auto* ae = As<Error>(e);
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Message, "No puedes abrir este documento.");
}

TEST_F(EditEndpoints, AMalformedReferenceEndsBeforeAnyExchange) {
  Client c = paired();
  // The truth values differ by return type: a failed Result is false, whereas a tarnel::Error is
  // true when it holds an error. That is why the download is checked with EXPECT_TRUE.
  EXPECT_FALSE(DescribeEditable(Background(), c, "doc:"));
  EXPECT_TRUE(DownloadEditable(Background(), c, ":1", [](std::string_view) { return ::tarnel::Error(); }));
  EXPECT_FALSE(UploadVersion(Background(), c, "sin-esquema", "a.txt",
                             [] { return Result<std::unique_ptr<Reader>>(StringReader("x")); }));
  EXPECT_TRUE(tarnel.Http().Requests().empty());
}

TEST_F(EditEndpoints, AVersionIsOneFilePartStreamedWithoutALength) {
  // Starting at version 4 shows that the number returned below, 5, comes from the server's count
  // and is not a fixed first value.
  std::string ref = stub::AddEditable(tarnel, {{"ref", "doc:7"}, {"version", 4}}, "v4");
  Client c = paired();
  auto v = UploadVersion(Background(), c, ref, "Informe.xlsx",
                         [] { return Result<std::unique_ptr<Reader>>(StringReader("nueva versión")); });
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, 5);
  auto reqs = tarnel.Http().RequestsTo("POST", "edit/{scheme}/{ref}/versions");
  ASSERT_EQ(reqs.size(), 1u);
  // Chunked transfer is the visible sign that the client did not declare a length for the streamed
  // form.
  EXPECT_TRUE(reqs[0].Chunked);
  ASSERT_EQ(reqs[0].Parts.size(), 1u);
  EXPECT_EQ(reqs[0].Parts[0].Name, "file");
  EXPECT_EQ(reqs[0].Parts[0].FileName, "Informe.xlsx");
  EXPECT_EQ(reqs[0].Parts[0].ContentType, "application/octet-stream");
  EXPECT_EQ(stub::EditVersions(tarnel, ref), std::vector<std::string>{"nueva versión"});
}

TEST_F(EditEndpoints, AVersionIsSentAgainOnlyWhenNoReplyCameBack) {
  std::string ref = stub::AddEditable(tarnel, {{"ref", "doc:8"}}, "v1");
  Client c = paired();
  // Counts how often the body is opened, which shows whether an attempt built a fresh reader.
  int opens = 0;
  auto open = [&] {
    ++opens;
    return Result<std::unique_ptr<Reader>>(StringReader("otra"));
  };

  // A 500 is a reply, so the upload must end after one request and one opening of the file.
  tarnel.Http().Script("POST", "edit/{scheme}/{ref}/versions", {Response::Json(500, {{"message", "boom"}})});
  auto failed = UploadVersion(Background(), c, ref, "a.txt", open);
  ASSERT_FALSE(failed);
  EXPECT_EQ(tarnel.Http().Count("POST", "edit/{scheme}/{ref}/versions"), 1u);
  EXPECT_EQ(opens, 1);
  tarnel.Http().Unhandle("POST", "edit/{scheme}/{ref}/versions");

  // Both counts start again from zero; otherwise the request and the opening of the first half
  // would be added to those of the second.
  tarnel.Http().ClearRequests();
  opens = 0;
  // The first attempt loses its connection without a reply and the second is answered with version
  // 2, so open must run twice: the repeated body is read from a new reader.
  tarnel.Http().Script("POST", "edit/{scheme}/{ref}/versions",
                       {Response::Dropped(), Response::Json(201, {{"version", 2}})});
  auto v = UploadVersion(Background(), c, ref, "a.txt", open);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(opens, 2);
}

}  // namespace
}  // namespace tarnel::api
