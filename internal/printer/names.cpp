// The naming rules of the virtual queues: slugs, OS printer names, addresses
// and the names under which received documents are sent.
#include <fmt/format.h>

#include "internal/base/strutil.hpp"
#include "internal/printer/manager.hpp"

namespace tarnel::printer {

std::string Slug(std::string_view text) {
  // Full lower-casing: of the characters outside ASCII, only the Kelvin sign
  // and the dotted capital I lower-case into a-z.
  std::string lowered;
  while (!text.empty()) {
    auto [r, n] = strutil::DecodeRune(text);
    if (n == 0) n = 1;
    if (r >= U'A' && r <= U'Z') {
      lowered += static_cast<char>(r - U'A' + U'a');
    } else if (r == 0x212A) {
      lowered += 'k';
    } else if (r == 0x0130) {
      lowered += "i-";  // "i" and a combining dot, which separates
    } else if ((r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9')) {
      lowered += static_cast<char>(r);
    } else {
      lowered += '-';
    }
    text.remove_prefix(n);
  }
  std::string out;
  for (char c : lowered) {
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

namespace {

std::string uriForm(std::string_view uri) {
  std::string s(strutil::TrimRight(strutil::TrimSpace(uri), "/"));
  s = strutil::ToLower(s);
  if (size_t at = s.find("ipp://"); at != std::string::npos) s.replace(at, 6, "http://");
  return s;
}

// The extension of a document's type; empty for a type not known.
std::string_view typeExtension(std::string_view type) {
  if (type == "application/pdf" || type == "pdf") return ".pdf";
  if (type == "image/pwg-raster") return ".pwg";
  if (type == "image/urf") return ".urf";
  if (type == "image/jpeg") return ".jpg";
  if (type == "application/postscript") return ".ps";
  return {};
}

}  // namespace

bool sameQueueURI(std::string_view registered, std::string_view wanted) {
  if (registered.empty()) return false;
  return uriForm(registered) == uriForm(wanted);
}

std::string SpoolName(const Job& job) {
  std::string name;
  for (char c : strutil::TrimSpace(job.Name)) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
        name += '-';
        break;
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        break;
      default:
        name += c;
    }
  }
  if (name.empty()) name = fmt::format("impresion-{}", job.ID);
  // Named by what the document is: what its bytes show, else what the
  // request declared; PDF when neither is known.
  std::string_view want = typeExtension(job.Sniffed);
  if (want.empty()) want = typeExtension(job.Format);
  if (want.empty()) want = ".pdf";
  size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
  if (!strutil::EqualFold(ext, want) && !(want == ".jpg" && strutil::EqualFold(ext, ".jpeg"))) name += want;
  return name;
}

std::string osName(std::string_view slug) {
  if (slug == "general") return "MORVIK_Tarnel";
  return "MORVIK_Tarnel_" + std::string(slug);
}

}  // namespace tarnel::printer
