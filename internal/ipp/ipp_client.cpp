#include "internal/ipp/ipp_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "internal/base/strutil.hpp"
#include "internal/ipp/ipp_http.hpp"

namespace tarnel::ipp {

namespace {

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

}  // namespace

ipp::Message operationRequest(uint16_t operation, std::string_view printer_uri, ipp::Version v) {
  ipp::Message m;
  m.Ver = v;
  m.Code = operation;
  m.RequestID = 1;
  auto& g = m.AddGroup(ipp::GroupTag::Operation);
  g.Add("attributes-charset", ipp::Value::Charset("utf-8"));
  g.Add("attributes-natural-language", ipp::Value::Language("en"));
  g.Add("printer-uri", ipp::Value::Uri(std::string(printer_uri)));
  return m;
}

ipp::Message attrsRequestVersion(std::string_view printer_uri, ipp::Version v) {
  return operationRequest(kGetPrinterAttributes, printer_uri, v);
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

}  // namespace tarnel::ipp
