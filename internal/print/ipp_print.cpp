/*
 * Builds the Print-Job message from a job's options, turns a printer's attribute reply into Caps,
 * and runs both exchanges through ippCall. AskIPP and PrintIPP share one shape: ippTarget turns
 * the address into a target, an empty target ends the call before any traffic, and a derived
 * context limits everything after it. printJobRequest and capsFromIPP do no network work, so they
 * can be tested on plain messages. In Caps an unset optional means the printer did not say, which
 * is not the same as false, and MergeIPP depends on that difference.
 */
#include "internal/print/ipp_print.hpp"

#include <algorithm>
#include <chrono>

namespace tarnel::print {

using namespace std::chrono_literals;

namespace {

constexpr auto kAskBudget = 6s;
constexpr auto kPrintBudget = 120s;
constexpr auto kPinProbeBudget = 3s;

// Ends a derived context when the operation that made it returns.
struct CancelOnExit {
  // May be empty, so the destructor tests it before calling.
  CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

}  // namespace

namespace {

constexpr uint16_t kPrintJob = 0x0002;

// The condition tests whether the value holds a boolean, not which one: a false is returned as an
// answer, and only values of another type are skipped.
std::optional<bool> firstBool(const ipp::Attribute& a) {
  for (const auto& v : a.Values) {
    if (auto b = v.Bool()) return b;
  }
  return std::nullopt;
}

std::optional<int32_t> firstInt(const ipp::Attribute& a) {
  for (const auto& v : a.Values) {
    if (auto i = v.Int()) return i;
  }
  return std::nullopt;
}

// Returns a pointer and copies nothing; the callers copy the string into Caps at once, while the
// reply is still alive.
const std::string* firstText(const ipp::Attribute& a) {
  for (const auto& v : a.Values) {
    if (auto* s = v.TextValue()) return s;
  }
  return nullptr;
}

std::vector<std::string> texts(const ipp::Attribute& a) {
  std::vector<std::string> out;
  for (const auto& v : a.Values) {
    if (auto* s = v.TextValue()) out.push_back(*s);
  }
  return out;
}

}  // namespace

// The operation attributes are complete before the Job group is opened, and options left unset add
// no attribute, which leaves the choice to the printer.
ipp::Message printJobRequest(std::string_view target, std::string_view job_name, const Options& o) {
  ipp::Message m = ipp::operationRequest(kPrintJob, target, {2, 0});
  auto& op = m.Groups.front();
  op.Add("requesting-user-name", ipp::Value::Name("morvik-tarnel"));
  op.Add("job-name", ipp::Value::Name(std::string(job_name)));
  op.Add("document-format", ipp::Value::MimeType("application/pdf"));

  auto& job = m.AddGroup(ipp::GroupTag::Job);
  // Zero or negative copies become 1.
  job.Add("copies", ipp::Value::Integer(std::max(o.Copies, 1)));
  if (o.Duplex) job.Add("sides", ipp::Value::Keyword(*o.Duplex ? "two-sided-long-edge" : "one-sided"));
  if (o.Color) job.Add("print-color-mode", ipp::Value::Keyword(*o.Color ? "color" : "monochrome"));
  // A paper that ippMedia cannot name gives an empty string, and then print-scaling is left out
  // along with media.
  if (auto media = ipp::ippMedia(o.Paper); !media.empty()) {
    job.Add("media", ipp::Value::Keyword(media));
    job.Add("print-scaling", ipp::Value::Keyword("fit"));
  }
  if (!o.Pin.empty()) {
    job.Add("job-password", ipp::Value::Octets(o.Pin));
    job.Add("job-password-encryption", ipp::Value::Keyword("none"));
  }
  return m;
}

Caps capsFromIPP(const ipp::Message& reply) {
  auto attrs = ipp::Gather(reply);
  // Null for a name the reply lacks, so the matching field stays unset.
  auto find = [&](const char* name) -> const ipp::Attribute* {
    auto it = attrs.find(name);
    return it == attrs.end() ? nullptr : it->second;
  };
  Caps c;
  c.Source = "ipp";
  if (auto* a = find("color-supported")) c.Color = firstBool(*a);
  if (auto* a = find("sides-supported")) {
    auto values = texts(*a);
    c.Duplex = std::any_of(values.begin(), values.end(),
                           [](const std::string& s) { return s.starts_with("two-sided"); });
  }
  if (auto* a = find("media-supported")) {
    auto values = texts(*a);
    if (!values.empty()) {
      c.Sizes = normaliseSizes(values).first;
      // The closing underscore lets iso_a3_297x420mm match but not a name that goes on differently
      // after a3.
      c.A3 = std::any_of(values.begin(), values.end(),
                         [](const std::string& s) { return s.find("iso_a3_") != std::string::npos; });
    }
  }
  if (auto* a = find("job-password-supported")) {
    // An integer is read as the longest password accepted: 4 gives true, 0 gives false. Without an
    // integer the attribute is tried as a boolean.
    if (auto n = firstInt(*a)) {
      c.Pin = *n > 0;
    } else {
      c.Pin = firstBool(*a);
    }
  }
  if (auto* a = find("printer-make-and-model")) {
    if (auto* s = firstText(*a)) c.Model = *s;
  }
  if (auto* a = find("printer-serial-number")) {
    if (auto* s = firstText(*a)) c.Serial = *s;
  }
  return c;
}

Caps MergeIPP(const Caps& driver, const Caps& printer) {
  Caps c = driver;
  // Presence decides, not truth: a printer's false replaces a driver's true. Fields not named here
  // keep the driver's value through the copy above.
  if (printer.Color) c.Color = printer.Color;
  if (printer.Duplex) c.Duplex = printer.Duplex;
  if (printer.A3) c.A3 = printer.A3;
  if (printer.Pin) c.Pin = printer.Pin;
  if (printer.Secure) c.Secure = printer.Secure;
  if (!printer.Sizes.empty()) c.Sizes = printer.Sizes;
  if (!printer.Model.empty()) c.Model = printer.Model;
  if (!printer.Serial.empty()) c.Serial = printer.Serial;
  c.Source = "driver+ipp";
  return c;
}

std::optional<Caps> AskIPP(const Context& ctx, std::string_view address) {
  std::string target = ipp::ippTarget(address);
  if (target.empty()) return std::nullopt;
  // Both attempts draw on this one budget: if the first takes 4 seconds, the second has 2 left.
  auto [c, cancel] = WithTimeout(ctx, kAskBudget);
  CancelOnExit done{cancel};
  const auto request = ipp::attrsRequestVersion(target, {2, 0});
  if (auto reply = ipp::ippCall(c, ipp::ippsForm(target), request)) {
    Caps caps = capsFromIPP(*reply);
    caps.Secure = true;
    return caps;
  }
  // A target that is already ipps gets no second attempt over plain IPP.
  if (target.starts_with("ipps://")) return std::nullopt;
  if (auto reply = ipp::ippCall(c, target, request)) {
    Caps caps = capsFromIPP(*reply);
    caps.Secure = false;
    return caps;
  }
  return std::nullopt;
}

Error PrintIPP(const Context& ctx, std::string_view address, std::string_view job_name, const Options& o,
               std::istream& document) {
  std::string target = ipp::ippTarget(address);
  if (target.empty()) return ErrNoIPP;
  auto [c, cancel] = WithTimeout(ctx, kPrintBudget);
  CancelOnExit done{cancel};
  std::string chosen = target;
  if (!o.Pin.empty() && !target.starts_with("ipps://")) {
    // A PIN is better not sent in the clear when the printer speaks TLS.
    std::string secure = ipp::ippsForm(target);
    // The probe asks for attributes only, so the document stream is still unread when the job goes
    // out. Its time counts against the job's: a probe that uses all 3 seconds leaves 117 of the
    // 120.
    auto [probe, cancel_probe] = WithTimeout(c, kPinProbeBudget);
    CancelOnExit probe_done{cancel_probe};
    if (ipp::ippCall(probe, secure, ipp::attrsRequestVersion(secure, {2, 0}))) chosen = secure;
  }
  // The request is built after the choice, so its printer-uri names the address it is sent to.
  auto reply = ipp::ippCall(c, chosen, printJobRequest(chosen, job_name, o), &document);
  if (!reply) return reply.error();
  return {};
}

}  // namespace tarnel::print
