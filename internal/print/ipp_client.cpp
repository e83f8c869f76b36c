#include "internal/print/ipp_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "internal/base/strutil.hpp"
#include "internal/print/ipp_http.hpp"

namespace tarnel::print {

using namespace std::chrono_literals;

namespace {

constexpr auto kAskBudget = 6s;
constexpr auto kPrintBudget = 120s;
constexpr auto kPinProbeBudget = 3s;

// Ends a derived context when the operation that made it returns.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* u, CURLUPart part) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, 0) != CURLUE_OK || !s) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

}  // namespace

Error ippStatusError(uint16_t status) {
  auto keyword = ipp::StatusKeyword(status);
  std::string name = keyword.empty() ? fmt::format("0x{:04x}", status) : std::string(keyword);
  IppStatusError p;
  p.Status = status;
  return TypedError("la impresora ha rechazado el trabajo: " + name, std::move(p));
}

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::string ippTarget(std::string_view address) {
  std::string_view text = strutil::TrimPrefix(strutil::TrimSpace(address), "papercut:");
  if (text.empty()) return {};
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return {};
  std::string raw(text);
  // "ipp:///x" has no host, whatever libcurl makes of it.
  if (auto sep = raw.find("://"); sep != std::string::npos && raw.compare(sep + 3, 1, "/") == 0) return {};
  if (curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return {};
  }
  std::string scheme = strutil::ToLower(urlPart(u.get(), CURLUPART_SCHEME));
  std::string host = urlPart(u.get(), CURLUPART_HOST);
  if (host.empty()) return {};
  // A link-local IPv6 address keeps its interface.
  if (std::string zone = urlPart(u.get(), CURLUPART_ZONEID); !zone.empty() && host.ends_with("]")) {
    host.insert(host.size() - 1, "%25" + zone);
  }
  std::string port = urlPart(u.get(), CURLUPART_PORT);
  std::string host_port = port.empty() ? host : host + ":" + port;
  // libcurl reports an empty path as "/": look at the text itself.
  std::string path = urlPart(u.get(), CURLUPART_PATH);
  if (auto sep = raw.find("://"); sep != std::string::npos) {
    auto rest = std::string_view(raw).substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    if (end == std::string_view::npos || rest[end] != '/') path.clear();
  }

  if (scheme == "ipp" || scheme == "ipps") {
    if (path.empty() || path == "/") path = "/ipp/print";
    return scheme + "://" + host_port + path;
  }
  if (scheme == "http") return "ipp://" + host_port + path;
  if (scheme == "https") return "ipps://" + host_port + path;
  if (scheme == "socket") return "ipp://" + host + ":631/ipp/print";
  return {};
}

std::string httpFromIPP(std::string_view target) {
  if (target.starts_with("ipps://")) return "https://" + std::string(target.substr(7));
  if (target.starts_with("ipp://")) return "http://" + std::string(target.substr(6));
  return "http://" + std::string(target);
}

std::string ippsForm(std::string_view target) {
  if (target.starts_with("ipps://")) return std::string(target);
  return "ipps://" + std::string(strutil::TrimPrefix(target, "ipp://"));
}

std::string ippMedia(std::string_view paper) {
  std::string p = strutil::ToUpper(strutil::TrimSpace(paper));
  if (p == "A3") return "iso_a3_297x420mm";
  if (p == "A4") return "iso_a4_210x297mm";
  if (p == "A5") return "iso_a5_148x210mm";
  return {};
}

namespace {

constexpr uint16_t kGetPrinterAttributes = 0x000B;
constexpr uint16_t kPrintJob = 0x0002;

ipp::Group& operationGroup(ipp::Message& m, std::string_view printer_uri) {
  auto& g = m.AddGroup(ipp::GroupTag::Operation);
  g.Add("attributes-charset", ipp::Value::Charset("utf-8"));
  g.Add("attributes-natural-language", ipp::Value::Language("en"));
  g.Add("printer-uri", ipp::Value::Uri(std::string(printer_uri)));
  return g;
}

}  // namespace

ipp::Message attrsRequestVersion(std::string_view printer_uri, ipp::Version v) {
  ipp::Message m;
  m.Ver = v;
  m.Code = kGetPrinterAttributes;
  m.RequestID = 1;
  operationGroup(m, printer_uri);
  return m;
}

ipp::Message printJobRequest(std::string_view target, std::string_view job_name, const Options& o) {
  ipp::Message m;
  m.Ver = {2, 0};
  m.Code = kPrintJob;
  m.RequestID = 1;
  auto& op = operationGroup(m, target);
  op.Add("requesting-user-name", ipp::Value::Name("morvik-tarnel"));
  op.Add("job-name", ipp::Value::Name(std::string(job_name)));
  op.Add("document-format", ipp::Value::MimeType("application/pdf"));

  auto& job = m.AddGroup(ipp::GroupTag::Job);
  job.Add("copies", ipp::Value::Integer(std::max(o.Copies, 1)));
  if (o.Duplex) job.Add("sides", ipp::Value::Keyword(*o.Duplex ? "two-sided-long-edge" : "one-sided"));
  if (o.Color) job.Add("print-color-mode", ipp::Value::Keyword(*o.Color ? "color" : "monochrome"));
  if (auto media = ippMedia(o.Paper); !media.empty()) {
    job.Add("media", ipp::Value::Keyword(media));
    job.Add("print-scaling", ipp::Value::Keyword("fit"));
  }
  if (!o.Pin.empty()) {
    job.Add("job-password", ipp::Value::Octets(o.Pin));
    job.Add("job-password-encryption", ipp::Value::Keyword("none"));
  }
  return m;
}

Result<ipp::Message> ippCall(const Context& ctx, std::string_view target, const ipp::Message& request,
                             std::istream* document) {
  auto body = ipp::Encode(request);
  if (!body) return Fail(body.error());
  auto raw = postIPP(ctx, httpFromIPP(target), target.starts_with("ipps://"), std::move(*body), document);
  if (!raw) return Fail(raw.error());
  auto reply = ipp::Decode(*raw);
  if (!reply) return Fail(reply.error());
  if (reply->Code != 0x0000 && reply->Code != 0x0001) return Fail(ippStatusError(reply->Code));
  return reply;
}

namespace {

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

Caps capsFromIPP(const ipp::Message& reply) {
  auto attrs = ipp::Gather(reply);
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
      c.A3 = std::any_of(values.begin(), values.end(),
                         [](const std::string& s) { return s.find("iso_a3_") != std::string::npos; });
    }
  }
  if (auto* a = find("job-password-supported")) {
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
  std::string target = ippTarget(address);
  if (target.empty()) return std::nullopt;
  auto [c, cancel] = WithTimeout(ctx, kAskBudget);
  CancelOnExit done{cancel};
  const auto request = attrsRequestVersion(target, {2, 0});
  if (auto reply = ippCall(c, ippsForm(target), request)) {
    Caps caps = capsFromIPP(*reply);
    caps.Secure = true;
    return caps;
  }
  if (target.starts_with("ipps://")) return std::nullopt;
  if (auto reply = ippCall(c, target, request)) {
    Caps caps = capsFromIPP(*reply);
    caps.Secure = false;
    return caps;
  }
  return std::nullopt;
}

Error PrintIPP(const Context& ctx, std::string_view address, std::string_view job_name, const Options& o,
               std::istream& document) {
  std::string target = ippTarget(address);
  if (target.empty()) return ErrNoIPP;
  auto [c, cancel] = WithTimeout(ctx, kPrintBudget);
  CancelOnExit done{cancel};
  std::string chosen = target;
  if (!o.Pin.empty() && !target.starts_with("ipps://")) {
    // A PIN is better not sent in the clear when the printer speaks TLS.
    std::string secure = ippsForm(target);
    auto [probe, cancel_probe] = WithTimeout(c, kPinProbeBudget);
    CancelOnExit probe_done{cancel_probe};
    if (ippCall(probe, secure, attrsRequestVersion(secure, {2, 0}))) chosen = secure;
  }
  auto reply = ippCall(c, chosen, printJobRequest(chosen, job_name, o), &document);
  if (!reply) return reply.error();
  return {};
}

}  // namespace tarnel::print
