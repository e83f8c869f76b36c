// The printer attribute group as an independent decoder, libcups, reads it
// off the wire: names, value tags, values and order against the table of the
// attribute set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cups/ipp.h>

#include "internal/ipp/cups_oracle_test.hpp"
#include "internal/printer/server_fixture_test.hpp"

namespace tarnel::printer {
namespace {

using namespace printertest;
using ::testing::ElementsAreArray;

// Starts a real server, fetches the printer group over HTTP, has libcups decode it and compares
// the outcome with a literal table. Each attribute becomes one row of three strings, so names,
// value tags and values are checked through libcups' own wording rather than through the encoder
// under test. The tests also address rows by position and by total count, so a change to the
// table's order or length has to be carried into them. Values taken from the clock are masked in
// the rows and checked on their own, through pointers into the decoded message. The last test
// needs no server: it builds the group directly with chosen times.
struct Row {
  std::string name;
  std::string tag;    // libcups' name of the value tag
  std::string value;  // libcups' text of the values; "*" where the value is the clock's
};

// The whole attribute set, in order, for the general queue of a server
// without a token at ADDR; "*" marks the time of the request or the start.
std::vector<Row> table(const std::string& addr, const std::string& label) {
  // Dimensions are in hundredths of a millimetre: the 210 mm by 297 mm in the name become 21000
  // and 29700. The spelling, with braces, blanks between members and no commas, is how libcups
  // prints a collection, so it must match to the character.
  const std::string a4 =
      "{media-key=iso_a4_210x297mm media-size={x-dimension=21000 y-dimension=29700} "
      "media-size-name=iso_a4_210x297mm media-type=stationery media-source=auto media-top-margin=0 "
      "media-bottom-margin=0 media-left-margin=0 media-right-margin=0}";
  // The same unit applied to inches: 8.5 in is 215.9 mm, hence 21590, and 11 in is 279.4 mm, hence
  // 27940.
  const std::string letter =
      "{media-key=na_letter_8.5x11in media-size={x-dimension=21590 y-dimension=27940} "
      "media-size-name=na_letter_8.5x11in media-type=stationery media-source=auto media-top-margin=0 "
      "media-bottom-margin=0 media-left-margin=0 media-right-margin=0}";
  const std::string site = "https://www.morvik.example";
  // Rows stand in wire order, and the tests below pick some by index: 0 is the printer's URI, 3, 4
  // and 69 carry the label, 11 is the up time, 19 and 20 are the document formats. A row inserted
  // before one of these shifts it, and any row added or removed changes the 124 the tests assert.
  // Several values joined by commas are one attribute with that many values, as libcups prints
  // them.
  return {
      {"printer-uri-supported", "uri", "ipp://" + addr + "/ipp/print"},
      {"uri-security-supported", "keyword", "none"},
      {"uri-authentication-supported", "keyword", "none"},
      {"printer-name", "nameWithoutLanguage", label},
      {"printer-info", "textWithoutLanguage", label},
      {"printer-make-and-model", "textWithoutLanguage", "MORVIK Tarnel Local Printer"},
      {"printer-location", "textWithoutLanguage", "this computer"},
      {"printer-uuid", "uri", "urn:uuid:8f4e1e6a-6e0c-4d3a-9c2b-0a1d3e1b0001"},
      {"printer-state", "enum", "idle"},
      {"printer-state-reasons", "keyword", "none"},
      {"printer-is-accepting-jobs", "boolean", "true"},
      {"printer-up-time", "integer", "1"},
      {"queued-job-count", "integer", "0"},
      {"ipp-versions-supported", "keyword", "1.1,2.0"},
      {"operations-supported", "enum",
       "Print-Job,Validate-Job,Create-Job,Send-Document,Cancel-Job,Get-Job-Attributes,Get-Jobs,"
       "Get-Printer-Attributes,Identify-Printer,Cancel-My-Jobs,Close-Job"},
      {"charset-configured", "charset", "utf-8"},
      {"charset-supported", "charset", "utf-8"},
      {"natural-language-configured", "naturalLanguage", "en"},
      {"generated-natural-language-supported", "naturalLanguage", "en"},
      {"document-format-supported", "mimeMediaType",
       "application/pdf,image/pwg-raster,image/urf,image/jpeg,application/octet-stream"},
      {"document-format-default", "mimeMediaType", "application/pdf"},
      {"compression-supported", "keyword", "none"},
      {"pdl-override-supported", "keyword", "attempted"},
      {"color-supported", "boolean", "true"},
      {"print-color-mode-supported", "keyword", "auto,color,monochrome"},
      {"print-color-mode-default", "keyword", "auto"},
      {"sides-supported", "keyword", "one-sided,two-sided-long-edge"},
      {"sides-default", "keyword", "one-sided"},
      {"copies-supported", "rangeOfInteger", "1-99"},
      {"copies-default", "integer", "1"},
      {"media-supported", "keyword", "iso_a4_210x297mm,na_letter_8.5x11in"},
      {"media-default", "keyword", "iso_a4_210x297mm"},
      {"media-type-supported", "keyword", "auto,stationery"},
      {"media-source-supported", "keyword", "auto"},
      {"printer-resolution-supported", "resolution", "300dpi"},
      {"printer-resolution-default", "resolution", "300dpi"},
      {"pwg-raster-document-resolution-supported", "resolution", "300dpi"},
      {"pwg-raster-document-type-supported", "keyword", "srgb_8,sgray_8"},
      {"pwg-raster-document-sheet-back", "keyword", "normal"},
      {"urf-supported", "keyword", "V1.4,W8,SRGB24,RS300,DM1"},
      {"printer-kind", "keyword", "document"},
      {"printer-more-info", "uri", site},
      {"media-col-supported", "keyword", "media-size,media-type,media-source"},
      {"multiple-document-jobs-supported", "boolean", "false"},
      {"job-priority-supported", "integer", "1"},
      {"printer-current-time", "dateTime", "*"},
      {"printer-config-change-time", "integer", "1"},
      {"printer-state-change-time", "integer", "1"},
      {"identify-actions-supported", "keyword", "display"},
      {"which-jobs-supported", "keyword", "completed,not-completed"},
      {"job-hold-until-supported", "keyword", "no-hold"},
      {"job-sheets-supported", "keyword", "none"},
      {"multiple-document-handling-supported", "keyword",
       "separate-documents-uncollated-copies,separate-documents-collated-copies"},
      {"printer-get-attributes-supported", "keyword", "document-format"},
      {"print-content-optimize-supported", "keyword", "auto"},
      {"output-bin-supported", "keyword", "face-down"},
      {"output-bin-default", "keyword", "face-down"},
      {"printer-firmware-name", "nameWithoutLanguage", "tarnel-local"},
      {"printer-firmware-string-version", "textWithoutLanguage", "0.0.0-dev"},
      {"printer-device-id", "textWithoutLanguage",
       "MFG:MORVIK;MDL:Tarnel Local;CMD:PDF,PWGRaster,URF;CLS:PRINTER;"},
      {"ipp-features-supported", "keyword", "ipp-everywhere"},
      {"media-ready", "keyword", "iso_a4_210x297mm"},
      {"finishings-supported", "enum", "none"},
      {"finishings-default", "enum", "none"},
      {"page-ranges-supported", "boolean", "true"},
      {"orientation-requested-supported", "enum", "portrait"},
      {"print-scaling-supported", "keyword", "auto,fit,none"},
      {"print-scaling-default", "keyword", "auto"},
      {"job-password-supported", "integer", "0"},
      {"printer-dns-sd-name", "nameWithoutLanguage", label},
      {"printer-alert", "octetString", "code=unknown"},
      {"printer-alert-description", "textWithoutLanguage", "none"},
      {"pages-per-minute", "integer", "30"},
      {"pages-per-minute-color", "integer", "30"},
      {"media-col-database", "collection", a4 + "," + letter},
      {"media-col-ready", "collection", a4},
      {"media-col-default", "collection", a4},
      {"media-left-margin-supported", "integer", "0"},
      {"media-right-margin-supported", "integer", "0"},
      {"media-top-margin-supported", "integer", "0"},
      {"media-bottom-margin-supported", "integer", "0"},
      {"media-size-supported", "collection", "{x-dimension=21000 y-dimension=29700}"},
      {"job-creation-attributes-supported", "keyword",
       "copies,media,media-col,sides,print-color-mode,print-quality,print-scaling,job-name"},
      {"orientation-requested-default", "enum", "portrait"},
      {"job-hold-until-default", "keyword", "no-hold"},
      {"job-priority-default", "integer", "50"},
      {"job-sheets-default", "keyword", "none"},
      {"multiple-document-handling-default", "keyword", "separate-documents-uncollated-copies"},
      {"number-up-default", "integer", "1"},
      {"number-up-supported", "integer", "1"},
      {"print-quality-default", "enum", "normal"},
      {"print-quality-supported", "enum", "normal"},
      {"print-content-optimize-default", "keyword", "auto"},
      {"print-rendering-intent-supported", "keyword", "auto"},
      {"print-rendering-intent-default", "keyword", "auto"},
      {"job-ids-supported", "boolean", "true"},
      {"job-account-id-supported", "boolean", "false"},
      {"job-accounting-user-id-supported", "boolean", "false"},
      {"job-password-encryption-supported", "keyword", "none"},
      {"identify-actions-default", "keyword", "display"},
      {"overrides-supported", "keyword", "document-number,pages"},
      {"printer-geo-location", "uri", "geo:40.4168,-3.7038"},
      {"printer-organization", "textWithoutLanguage", "MORVIK"},
      {"printer-organizational-unit", "textWithoutLanguage", "Tarnel Local"},
      {"printer-icons", "uri", site + "/favicon.png"},
      {"printer-supply-info-uri", "uri", site},
      {"printer-input-tray", "octetString",
       "type=other;mediafeed=0;mediaxfeed=0;maxcapacity=-2;level=-2;status=0;name=auto"},
      {"printer-output-tray", "octetString",
       "type=unRemovableBin;maxcapacity=-2;remaining=-2;status=0;name=face-down;stackingorder=lastToFirst;"
       "pagedelivery=faceDown"},
      {"printer-supply", "octetString",
       "index=1;class=supplyThatIsConsumed;type=toner;unit=percent;maxcapacity=100;level=100;colorantname="
       "black;"},
      {"printer-supply-description", "textWithoutLanguage", "Virtual"},
      {"document-password-supported", "integer", "0"},
      {"printer-config-changes", "integer", "0"},
      {"printer-strings-languages-supported", "keyword", "en"},
      {"printer-strings-uri", "uri", site + "/ipp/strings/en.strings"},
      {"preferred-attributes-supported", "boolean", "false"},
      {"multiple-operation-time-out", "integer", "120"},
      {"multiple-operation-time-out-action", "keyword", "process-job"},
      {"printer-config-change-date-time", "dateTime", "*"},
      {"printer-state-change-date-time", "dateTime", "*"},
      {"jpeg-k-octets-supported", "rangeOfInteger", "0-65536"},
      {"jpeg-x-dimension-supported", "rangeOfInteger", "1-16384"},
      {"jpeg-y-dimension-supported", "rangeOfInteger", "1-16384"},
      {"pdf-k-octets-supported", "rangeOfInteger", "0-1048576"},
      {"pdf-versions-supported", "keyword",
       "adobe-1.3,adobe-1.4,adobe-1.5,adobe-1.6,adobe-1.7,iso-32000-1_2008"},
  };
}

// The printer group of a Get-Printer-Attributes reply as libcups reads it.
std::vector<Row> readByCups(const std::string& reply, std::vector<ipp_attribute_t*>* dates = nullptr,
                            ipp::cupstest::IppPtr* keep = nullptr) {
  // A reply that libcups cannot decode gives no rows and leaves both out parameters untouched, so
  // it shows up in the callers as a wrong row count.
  ipp::cupstest::IppPtr m = ipp::cupstest::Read(reply);
  std::vector<Row> rows;
  if (!m) return rows;
  // The position of this walk is kept inside the message itself, so nothing in the loop may start
  // another walk over the same message.
  for (ipp_attribute_t* a = ippFirstAttribute(m.get()); a; a = ippNextAttribute(m.get())) {
    // Skips the operation attributes that precede the printer group, and the nameless entries that
    // libcups puts between groups as separators.
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a)) continue;
    // libcups cuts text that does not fit the buffer, and the returned length is not looked at.
    // The longest value in the table, the two media collections together, is a few hundred
    // characters; a far longer one would need more room here.
    char text[4096];
    ippAttributeString(a, text, sizeof text);
    Row r{ippGetName(a), ippTagString(ippGetValueTag(a)), text};
    // The printed date changes from run to run, so the row gets the table's "*" and the attribute
    // itself is handed out for a check by value. The tag and the position of the row are still
    // compared.
    if (ippGetValueTag(a) == IPP_TAG_DATE) {
      r.value = "*";
      if (dates) dates->push_back(a);
    }
    rows.push_back(std::move(r));
  }
  // Done only after the loop, which still needs the message through m. The pointers in dates
  // belong to that message, so a caller that asks for dates must also pass keep and hold it for as
  // long as it uses them; otherwise the message is freed on return.
  if (keep) *keep = std::move(m);
  return rows;
}

// Flattens each row to one string, such as "copies-default (integer) 1", so that one comparison
// covers all three fields and a mismatch prints readably.
std::vector<std::string> rowTexts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name + " (" + r.tag + ") " + r.value);
  return out;
}

std::string gpaReply(int port, const std::string& path) {
  // 0x000B is the IPP operation code of Get-Printer-Attributes.
  auto bytes = ipp::Encode(Request(0x000B));
  HttpReply r = Post(port, path, bytes.value());
  // The check does not stop the test, since googletest's fatal assertions need a function
  // returning void. The body goes back whatever the status, and the row count asserted by the
  // callers catches a bad one.
  EXPECT_EQ(r.status, 200);
  return r.body;
}

class AttributeSet : public ServerFixture {};

TEST_F(AttributeSet, LibcupsReadsTheWholeSetInOrder) {
  // Set before the start, like the other server settings in these tests. The second queue serves
  // the comparison at the end of this test.
  server->Queues = {"general", "sales"};
  Start();
  std::vector<ipp_attribute_t*> dates;
  // Owns the message that dates points into, so it has to live until the last date has been read.
  ipp::cupstest::IppPtr held;
  std::vector<Row> got = readByCups(gpaReply(port, "/ipp/print"), &dates, &held);
  // Fatal, so that a wrong count is reported as such and the date checks do not run on a partial
  // reply.
  ASSERT_EQ(got.size(), 124u);
  // The up time is expected to be 1, so the request has to be answered within the first second
  // after the start.
  EXPECT_THAT(rowTexts(got), ElementsAreArray(rowTexts(table(server->ListenAddr(), "MORVIK Tarnel"))));

  // The clock's values: now for the request, the start for the two changes.
  ASSERT_EQ(dates.size(), 3u);
  // Read after the reply has arrived, so the server's time is normally equal or slightly earlier.
  // The two seconds of tolerance cover the request and the rounding to whole seconds.
  time_t now = std::time(nullptr);
  time_t current = ippDateToTime(ippGetDate(dates[0], 0));
  EXPECT_LE(std::abs(current - now), 2);
  // Both changes carry the same start time, so they must agree exactly, with no tolerance.
  EXPECT_EQ(ippDateToTime(ippGetDate(dates[1], 0)), ippDateToTime(ippGetDate(dates[2], 0)));
  EXPECT_LE(std::abs(ippDateToTime(ippGetDate(dates[1], 0)) - now), 2);

  // Another queue differs in its URI and its label alone.
  std::vector<Row> sales = readByCups(gpaReply(port, "/ipp/print/sales"));
  // Guards the loop below: with both lists at 124 rows, one index is valid in each.
  ASSERT_EQ(sales.size(), 124u);
  // Compares values only; the name just labels a failure. Index 11, the up time, is left out
  // because a second may have passed between the two requests. The date rows compare equal because
  // both hold "*".
  for (size_t i = 0; i < sales.size(); ++i) {
    if (i == 0) {
      EXPECT_EQ(sales[i].value, "ipp://" + server->ListenAddr() + "/ipp/print/sales");
    } else if (i == 3 || i == 4 || i == 69) {
      EXPECT_EQ(sales[i].value, "MORVIK Tarnel \u00b7 sales") << sales[i].name;
    } else if (i != 11) {
      EXPECT_EQ(sales[i].value, got[i].value) << sales[i].name;
    }
  }
}

TEST_F(AttributeSet, TokenAndFormatsShowInTheSet) {
  server->Token = "tok123";
  server->Formats = {"image/urf", "application/pdf"};
  Start();
  std::vector<Row> got = readByCups(gpaReply(port, "/ipp/print/general/tok123"));
  ASSERT_EQ(got.size(), 124u);
  // With a token, the general queue's URI spells out its slug, whereas without one it ends at
  // "/ipp/print".
  EXPECT_EQ(got[0].value, "ipp://" + server->ListenAddr() + "/ipp/print/general/tok123");
  EXPECT_EQ(got[19].value, "image/urf,application/pdf");
  // The default format is the first one configured, here "image/urf", and not a fixed
  // "application/pdf".
  EXPECT_EQ(got[20].value, "image/urf");
}

TEST(PrinterAttributes, UpTimeCountsWholeSecondsFromOne) {
  // Both times are passed in, so nothing sleeps and the boundaries are exact. The value is the
  // elapsed time cut to whole seconds, plus one: 999 ms gives 0 + 1 = 1, 1000 ms gives 2, and
  // 61500 ms gives 61 + 1 = 62.
  SysTime start = std::chrono::system_clock::now();
  for (auto [after, want] :
       std::vector<std::pair<std::chrono::milliseconds, int>>{{std::chrono::milliseconds(0), 1},
                                                              {std::chrono::milliseconds(999), 1},
                                                              {std::chrono::milliseconds(1000), 2},
                                                              {std::chrono::milliseconds(61500), 62}}) {
    ipp::Group g;
    PrinterAttributes(g, "ipp://x/ipp/print", "L", DefaultFormats(), start, start + after);
    EXPECT_EQ(*g.Find("printer-up-time")->Values[0].Int(), want);
    // The two change dates stay equal however much time has passed since the start.
    EXPECT_EQ(g.Find("printer-config-change-date-time")->Values[0],
              g.Find("printer-state-change-date-time")->Values[0]);
  }
}

}  // namespace
}  // namespace tarnel::printer
