// The printer attribute group: what the virtual printer tells a client it is
// and accepts. Built afresh for every request so that the clock values are
// always current.
#include <chrono>

#include "internal/base/timeutil.hpp"
#include "internal/printer/printer.hpp"

namespace tarnel::printer {

namespace {

using ipp::Value;

// Has no trailing slash, because the paths appended to it for the icon and the strings file begin
// with one.
constexpr std::string_view kWebSite = "https://www.morvik.example";
constexpr std::string_view kGeoLocation = "geo:40.4168,-3.7038";
// A constant, so a client that remembers printers by UUID finds the same one again after a
// restart.
constexpr std::string_view kPrinterUUID = "urn:uuid:8f4e1e6a-6e0c-4d3a-9c2b-0a1d3e1b0001";

// Gives local wall-clock time together with its distance from UTC, so the moment stays unambiguous
// wherever the client is.
ipp::DateTime dateTime(SysTime t) {
  timeutil::LocalParts p = timeutil::Local(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder takes the sign of the count, so a time before 1970 gives a negative one: -250
  // becomes 750, which is 7 deciseconds. Without this the cast to an unsigned field would yield a
  // wrong number.
  if (ms < 0) ms += 1000;
  int off = p.offset_seconds;
  ipp::DateTime d;
  d.Year = static_cast<uint16_t>(p.year);
  d.Month = static_cast<uint8_t>(p.month);
  d.Day = static_cast<uint8_t>(p.day);
  d.Hour = static_cast<uint8_t>(p.hour);
  d.Minutes = static_cast<uint8_t>(p.minute);
  d.Seconds = static_cast<uint8_t>(p.second);
  d.Deciseconds = static_cast<uint8_t>(ms / 100);
  // The direction has to be read before the offset is made positive below. An offset of -12600
  // seconds becomes '-', 12600 / 3600 = 3 hours and 210 % 60 = 30 minutes.
  d.UtcDirection = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  d.UtcHours = static_cast<uint8_t>(off / 3600);
  d.UtcMinutes = static_cast<uint8_t>(off / 60 % 60);
  return d;
}

// Describes one sheet size in the nested form of media-col. The dimensions are in hundredths of a
// millimetre, so 210 mm is passed as 21000, and they must agree with the size in the name.
ipp::Collection mediaCollection(const std::string& size, int32_t x, int32_t y) {
  ipp::Collection dims;
  dims.push_back({"x-dimension", {Value::Integer(x)}});
  dims.push_back({"y-dimension", {Value::Integer(y)}});
  ipp::Collection c;
  c.push_back({"media-key", {Value::Keyword(size)}});
  c.push_back({"media-size", {Value::Coll(std::move(dims))}});
  c.push_back({"media-size-name", {Value::Keyword(size)}});
  c.push_back({"media-type", {Value::Keyword("stationery")}});
  c.push_back({"media-source", {Value::Keyword("auto")}});
  // Zero on the four sides announces printing to the edge; the margin attributes in
  // PrinterAttributes state the same and have to change together with these.
  c.push_back({"media-top-margin", {Value::Integer(0)}});
  c.push_back({"media-bottom-margin", {Value::Integer(0)}});
  c.push_back({"media-left-margin", {Value::Integer(0)}});
  c.push_back({"media-right-margin", {Value::Integer(0)}});
  return c;
}

std::vector<Value> keywords(std::initializer_list<const char*> words) {
  std::vector<Value> v;
  for (const char* w : words) v.push_back(Value::Keyword(w));
  return v;
}

Value dpi300() {
  // The last argument is the unit, dots per inch, and the two before it are the resolution across
  // and along the feed.
  return Value::Res(300, 300, 3);
}

int32_t secondsSince(SysTime from, SysTime to) {
  // The added second makes the count start at 1, since IPP does not allow an up-time of zero: 59.9
  // seconds are cut to 59 and reported as 60. The start must not lie after the present time, or
  // the result can drop below 1.
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count()) + 1;
}

}  // namespace

// Adds the attributes to g without clearing it. The address, label, formats and two times come
// from the caller; the rest is fixed text and numbers, several of which describe the same ability
// in different forms and must be changed together.
void PrinterAttributes(ipp::Group& g, const std::string& printer_uri, const std::string& label,
                       const std::vector<std::string>& formats, SysTime started, SysTime now) {
  const int32_t up_time = secondsSince(started, now);
  const ipp::DateTime current = dateTime(now);
  // Used below for both change dates, as this printer reports no change of state or configuration
  // after it has started.
  const ipp::DateTime start = dateTime(started);

  std::vector<Value> format_values;
  for (const auto& f : formats) format_values.push_back(Value::MimeType(f));
  // The caller's order decides the default: the first format wins. An empty list gives an empty
  // string, because front() on an empty vector is undefined.
  const std::string default_format = formats.empty() ? std::string() : formats.front();

  const ipp::Collection a4 = mediaCollection("iso_a4_210x297mm", 21000, 29700);
  // Inches times 2540 give hundredths of a millimetre: 8.5 becomes 21590 and 11 becomes 27940.
  const ipp::Collection letter = mediaCollection("na_letter_8.5x11in", 21590, 27940);
  const std::string site(kWebSite);

  // This attribute and the next two are parallel lists in IPP, matched by position. A second
  // address would need a second security and a second authentication entry.
  g.Add("printer-uri-supported", Value::Uri(printer_uri));
  g.Add("uri-security-supported", Value::Keyword("none"));
  g.Add("uri-authentication-supported", Value::Keyword("none"));
  g.Add("printer-name", Value::Name(label));
  g.Add("printer-info", Value::Text(label));
  g.Add("printer-make-and-model", Value::Text("MORVIK Tarnel Local Printer"));
  g.Add("printer-location", Value::Text("this computer"));
  g.Add("printer-uuid", Value::Uri(std::string(kPrinterUUID)));
  // State, reasons, acceptance and job count are constants, so a client sees the same ready
  // printer with an empty queue even while a job is being handled.
  g.Add("printer-state", Value::Enum(3));
  g.Add("printer-state-reasons", Value::Keyword("none"));
  g.Add("printer-is-accepting-jobs", Value::Boolean(true));
  g.Add("printer-up-time", Value::Integer(up_time));
  g.Add("queued-job-count", Value::Integer(0));
  g.Add("ipp-versions-supported", keywords({"1.1", "2.0"}));
  std::vector<Value> ops;
  // Clients choose their requests from this list, so a code belongs here once the printer handles
  // that operation, and has to go when it no longer does.
  for (int32_t op :
       {0x0002, 0x0004, 0x0005, 0x0006, 0x0008, 0x0009, 0x000A, 0x000B, 0x003C, 0x0039, 0x003B}) {
    ops.push_back(Value::Enum(op));
  }
  g.Add("operations-supported", std::move(ops));
  g.Add("charset-configured", Value::Charset("utf-8"));
  g.Add("charset-supported", Value::Charset("utf-8"));
  g.Add("natural-language-configured", Value::Language("en"));
  g.Add("generated-natural-language-supported", Value::Language("en"));
  // The list is moved away here. The default below was copied from the caller's formats beforehand
  // and does not depend on it.
  g.Add("document-format-supported", std::move(format_values));
  g.Add("document-format-default", Value::MimeType(default_format));
  g.Add("compression-supported", Value::Keyword("none"));
  g.Add("pdl-override-supported", Value::Keyword("attempted"));
  g.Add("color-supported", Value::Boolean(true));
  g.Add("print-color-mode-supported", keywords({"auto", "color", "monochrome"}));
  g.Add("print-color-mode-default", Value::Keyword("auto"));
  g.Add("sides-supported", keywords({"one-sided", "two-sided-long-edge"}));
  g.Add("sides-default", Value::Keyword("one-sided"));
  g.Add("copies-supported", Value::RangeOf(1, 99));
  g.Add("copies-default", Value::Integer(1));
  // These names must match the ones given to mediaCollection above, and the default has to be one
  // of them.
  g.Add("media-supported", keywords({"iso_a4_210x297mm", "na_letter_8.5x11in"}));
  g.Add("media-default", Value::Keyword("iso_a4_210x297mm"));
  g.Add("media-type-supported", keywords({"auto", "stationery"}));
  g.Add("media-source-supported", Value::Keyword("auto"));
  // The same resolution is stated three times here and once more as RS300 in urf-supported; a
  // client may read whichever suits its format.
  g.Add("printer-resolution-supported", dpi300());
  g.Add("printer-resolution-default", dpi300());
  g.Add("pwg-raster-document-resolution-supported", dpi300());
  g.Add("pwg-raster-document-type-supported", keywords({"srgb_8", "sgray_8"}));
  g.Add("pwg-raster-document-sheet-back", Value::Keyword("normal"));
  g.Add("urf-supported", keywords({"V1.4", "W8", "SRGB24", "RS300", "DM1"}));
  g.Add("printer-kind", Value::Keyword("document"));
  g.Add("printer-more-info", Value::Uri(site));
  g.Add("media-col-supported", keywords({"media-size", "media-type", "media-source"}));
  g.Add("multiple-document-jobs-supported", Value::Boolean(false));
  g.Add("job-priority-supported", Value::Integer(1));
  g.Add("printer-current-time", Value::Date(current));
  // Change times are counted on the scale of printer-up-time, where 1 is the moment of starting.
  // They therefore agree with the change dates further down, which carry the start time.
  g.Add("printer-config-change-time", Value::Integer(1));
  g.Add("printer-state-change-time", Value::Integer(1));
  g.Add("identify-actions-supported", Value::Keyword("display"));
  g.Add("which-jobs-supported", keywords({"completed", "not-completed"}));
  g.Add("job-hold-until-supported", Value::Keyword("no-hold"));
  g.Add("job-sheets-supported", Value::Keyword("none"));
  g.Add("multiple-document-handling-supported",
        keywords({"separate-documents-uncollated-copies", "separate-documents-collated-copies"}));
  g.Add("printer-get-attributes-supported", Value::Keyword("document-format"));
  g.Add("print-content-optimize-supported", Value::Keyword("auto"));
  g.Add("output-bin-supported", Value::Keyword("face-down"));
  g.Add("output-bin-default", Value::Keyword("face-down"));
  g.Add("printer-firmware-name", Value::Name("tarnel-local"));
  g.Add("printer-firmware-string-version", Value::Text("0.0.0-dev"));
  // Keys and values in the device ID style, each pair closed by a semicolon. The CMD list is fixed
  // text and does not follow the formats argument, so a change in the accepted formats has to be
  // repeated here.
  g.Add("printer-device-id", Value::Text("MFG:MORVIK;MDL:Tarnel Local;CMD:PDF,PWGRaster,URF;CLS:PRINTER;"));
  g.Add("ipp-features-supported", Value::Keyword("ipp-everywhere"));
  // Names the loaded sheet by keyword, while media-col-ready gives the same sheet as a collection;
  // the two must agree.
  g.Add("media-ready", Value::Keyword("iso_a4_210x297mm"));
  g.Add("finishings-supported", Value::Enum(3));
  g.Add("finishings-default", Value::Enum(3));
  g.Add("page-ranges-supported", Value::Boolean(true));
  g.Add("orientation-requested-supported", Value::Enum(3));
  g.Add("print-scaling-supported", keywords({"auto", "fit", "none"}));
  g.Add("print-scaling-default", Value::Keyword("auto"));
  // A greatest length of zero means that no job password is taken, in line with the encryption
  // value "none" below.
  g.Add("job-password-supported", Value::Integer(0));
  g.Add("printer-dns-sd-name", Value::Name(label));
  g.Add("printer-alert", Value::Octets("code=unknown"));
  g.Add("printer-alert-description", Value::Text("none"));
  g.Add("pages-per-minute", Value::Integer(30));
  g.Add("pages-per-minute-color", Value::Integer(30));
  // Holds one collection for each name in media-supported. The A4 one is used again for the ready
  // and default media, so it is copied and not moved.
  g.Add("media-col-database", {Value::Coll(a4), Value::Coll(letter)});
  g.Add("media-col-ready", Value::Coll(a4));
  g.Add("media-col-default", Value::Coll(a4));
  g.Add("media-left-margin-supported", Value::Integer(0));
  g.Add("media-right-margin-supported", Value::Integer(0));
  g.Add("media-top-margin-supported", Value::Integer(0));
  g.Add("media-bottom-margin-supported", Value::Integer(0));
  ipp::Collection a4_size;
  a4_size.push_back({"x-dimension", {Value::Integer(21000)}});
  a4_size.push_back({"y-dimension", {Value::Integer(29700)}});
  g.Add("media-size-supported", Value::Coll(std::move(a4_size)));
  g.Add("job-creation-attributes-supported",
        keywords({"copies", "media", "media-col", "sides", "print-color-mode", "print-quality",
                  "print-scaling", "job-name"}));
  g.Add("orientation-requested-default", Value::Enum(3));
  g.Add("job-hold-until-default", Value::Keyword("no-hold"));
  g.Add("job-priority-default", Value::Integer(50));
  g.Add("job-sheets-default", Value::Keyword("none"));
  g.Add("multiple-document-handling-default", Value::Keyword("separate-documents-uncollated-copies"));
  g.Add("number-up-default", Value::Integer(1));
  // The single supported value equals the default, so the client has nothing to choose; print
  // quality below follows the same pattern.
  g.Add("number-up-supported", Value::Integer(1));
  g.Add("print-quality-default", Value::Enum(4));
  g.Add("print-quality-supported", Value::Enum(4));
  g.Add("print-content-optimize-default", Value::Keyword("auto"));
  g.Add("print-rendering-intent-supported", Value::Keyword("auto"));
  g.Add("print-rendering-intent-default", Value::Keyword("auto"));
  g.Add("job-ids-supported", Value::Boolean(true));
  g.Add("job-account-id-supported", Value::Boolean(false));
  g.Add("job-accounting-user-id-supported", Value::Boolean(false));
  g.Add("job-password-encryption-supported", Value::Keyword("none"));
  g.Add("identify-actions-default", Value::Keyword("display"));
  g.Add("overrides-supported", keywords({"document-number", "pages"}));
  g.Add("printer-geo-location", Value::Uri(std::string(kGeoLocation)));
  g.Add("printer-organization", Value::Text("MORVIK"));
  g.Add("printer-organizational-unit", Value::Text("Tarnel Local"));
  g.Add("printer-icons", Value::Uri(site + "/favicon.png"));
  g.Add("printer-supply-info-uri", Value::Uri(site));
  // Trays and supplies are octet strings made of key=value pairs, not IPP collections. The name
  // "auto" matches media-source-supported, and "face-down" in the next one matches
  // output-bin-supported.
  g.Add("printer-input-tray",
        Value::Octets("type=other;mediafeed=0;mediaxfeed=0;maxcapacity=-2;level=-2;status=0;name=auto"));
  g.Add("printer-output-tray",
        Value::Octets("type=unRemovableBin;maxcapacity=-2;remaining=-2;status=0;"
                      "name=face-down;stackingorder=lastToFirst;pagedelivery=faceDown"));
  // The level equals the capacity, 100 of 100 percent, and is constant, so clients see a full
  // supply and have no reason to warn about it.
  g.Add("printer-supply", Value::Octets("index=1;class=supplyThatIsConsumed;type=toner;unit=percent;"
                                        "maxcapacity=100;level=100;colorantname=black;"));
  g.Add("printer-supply-description", Value::Text("Virtual"));
  g.Add("document-password-supported", Value::Integer(0));
  // No changes counted, which fits the change times that stay at the moment of starting.
  g.Add("printer-config-changes", Value::Integer(0));
  g.Add("printer-strings-languages-supported", Value::Keyword("en"));
  g.Add("printer-strings-uri", Value::Uri(site + "/ipp/strings/en.strings"));
  g.Add("preferred-attributes-supported", Value::Boolean(false));
  // In seconds: a job whose next document does not arrive within two minutes is announced as being
  // processed with what it has.
  g.Add("multiple-operation-time-out", Value::Integer(120));
  g.Add("multiple-operation-time-out-action", Value::Keyword("process-job"));
  g.Add("printer-config-change-date-time", Value::Date(start));
  g.Add("printer-state-change-date-time", Value::Date(start));
  // Counted in units of 1024 octets, so 65536 stands for 64 MiB here and 1048576 for 1 GiB in the
  // PDF limit below.
  g.Add("jpeg-k-octets-supported", Value::RangeOf(0, 65536));
  g.Add("jpeg-x-dimension-supported", Value::RangeOf(1, 16384));
  g.Add("jpeg-y-dimension-supported", Value::RangeOf(1, 16384));
  g.Add("pdf-k-octets-supported", Value::RangeOf(0, 1048576));
  g.Add("pdf-versions-supported",
        keywords({"adobe-1.3", "adobe-1.4", "adobe-1.5", "adobe-1.6", "adobe-1.7", "iso-32000-1_2008"}));
}

}  // namespace tarnel::printer
