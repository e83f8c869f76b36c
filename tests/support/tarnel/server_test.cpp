/*
 * Checks route matching and multipart reading directly, without starting a server. The matching
 * test runs a table of patterns against raw paths. The multipart tests feed a hand-built body to
 * MultipartReader, call Finish, and only then look at Error and Parts, the same order in which the
 * server uses the reader.
 */
#include <gtest/gtest.h>

#include "tests/support/tarnel/multipart.hpp"
#include "tests/support/tarnel/server.hpp"

namespace tarnel::stub {
namespace {

TEST(MatchRoute, RawSegments) {
  struct Case {
    std::string pattern, path;
    bool match;
    std::map<std::string, std::string> params;
  };
  // The near misses matter most: an escaped slash stays inside one segment while a real one starts
  // another, and a trailing slash adds an empty segment, which neither equals the end of "config"
  // nor fills "{uuid}".
  for (const Case& c : std::vector<Case>{
           {"config", "/api/local/v1/config", true, {}},
           {"config", "/api/local/v1/config/", false, {}},
           {"watched-folders/{uuid}", "/api/local/v1/watched-folders/a%2Fb", true, {{"uuid", "a%2Fb"}}},
           {"watched-folders/{uuid}", "/api/local/v1/watched-folders/a/b", false, {}},
           {"watched-folders/{uuid}", "/api/local/v1/watched-folders/", false, {}},
           {"intake/chunks/{upload}/{number}",
            "/api/local/v1/intake/chunks/u1/3",
            true,
            {{"upload", "u1"}, {"number", "3"}}},
           {"/broadcasting/auth", "/broadcasting/auth", true, {}},
           {"/*", "/anything/at/all", true, {}},
           {"edit/*", "/api/local/v1/edit/doc/1/file", true, {}},
           {"edit/*", "/api/local/v1/other", false, {}},
       }) {
    std::map<std::string, std::string> params;
    EXPECT_EQ(MatchRoute(c.pattern, c.path, &params), c.match) << c.pattern << " " << c.path;
    if (c.match) {
      EXPECT_EQ(params, c.params) << c.pattern;
    }
  }
}

// The second part's content holds two lines that begin like a delimiter, one of them with the
// first five characters of the real boundary. A reader that stops at a partial match would cut the
// content there.
std::string form(const std::string& boundary) {
  return "preamble to ignore\r\n--" + boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"channel\"\r\n\r\n"
         "c1\r\n--" +
         boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".pdf\"\r\n"
         "Content-Type: application/pdf\r\n\r\n"
         "line one\r\n--not-the-boundary\r\n--" +
         boundary.substr(0, 5) + "\r\n--" + boundary + "--\r\n";
}

TEST(MultipartReader, PartsWhateverThePieces) {
  std::string b = "XyZ123boundary";
  std::string body = form(b);
  // Small steps split the delimiters and part headers across Feed calls at many places;
  // body.size() gives everything in one call. The result must be the same.
  for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), body.size()}) {
    MultipartReader r(b, 1 << 20, true);
    for (size_t i = 0; i < body.size(); i += step) r.Feed(std::string_view(body).substr(i, step));
    r.Finish();
    ASSERT_EQ(r.Error(), "") << step;
    ASSERT_EQ(r.Parts().size(), 2u) << step;
    EXPECT_EQ(r.Parts()[0].Name, "channel");
    EXPECT_EQ(r.Parts()[0].Data, "c1");
    EXPECT_EQ(r.Parts()[1].FileName, "a \"b\".pdf");
    EXPECT_EQ(r.Parts()[1].ContentType, "application/pdf");
    // The line break before the real delimiter belongs to the delimiter, so the content ends at
    // "XyZ12".
    EXPECT_EQ(r.Parts()[1].Data, "line one\r\n--not-the-boundary\r\n--XyZ12");
    EXPECT_EQ(r.Parts()[1].Size, static_cast<int64_t>(r.Parts()[1].Data.size()));
    EXPECT_EQ(r.Parts()[1].SHA256.size(), 64u);
  }
}

TEST(MultipartReader, CapKeepsSizeAndUnclosedFormFails) {
  std::string b = "bb";
  std::string big(100000, 'q');
  std::string body =
      "--bb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n" + big + "\r\n--bb--";
  MultipartReader r(b, 10, false);
  r.Feed(body);
  r.Finish();
  ASSERT_EQ(r.Error(), "");
  ASSERT_EQ(r.Parts().size(), 1u);
  EXPECT_EQ(r.Parts()[0].Size, 100000);
  EXPECT_EQ(r.Parts()[0].Data, "qqqqqqqqqq");
  EXPECT_TRUE(r.Parts()[0].Truncated());

  MultipartReader cut(b, 10, false);
  // The first 500 bytes end inside the run of "q", so the closing delimiter never arrives and
  // Finish has to report it.
  cut.Feed(body.substr(0, 500));
  cut.Finish();
  EXPECT_NE(cut.Error(), "");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data;charset=x; boundary=zz"), "zz");
  EXPECT_EQ(MultipartBoundary("application/json"), "");
}

}  // namespace
}  // namespace tarnel::stub
