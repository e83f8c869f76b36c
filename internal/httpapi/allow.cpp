// The allow-list: which calls the person lets the Tarnel make.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strutil.hpp"
#include "internal/httpapi/detail.hpp"
#include "internal/httpapi/httpapi.hpp"
#include "internal/net/request.hpp"

namespace tarnel::httpapi {
namespace {

// A server that decodes "%2e%2e" or "%2f" before routing would otherwise see
// a parent step or an extra slash that the allow-list never did.
bool hasEncodedStep(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return true;
  for (size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    std::string code = strutil::ToLower(path.substr(i + 1, 2));
    if (code == "2e" || code == "2f" || code == "5c") return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> refuseMethod(std::string_view method) {
  // The method goes onto the request line as written: anything but one word
  // of letters (a blank, a line end) would let the call write a request of
  // its own, with the connection's credentials, to any path.
  if (net::ValidMethod(method)) return std::nullopt;
  return "el método HTTP no es válido: debe ser una sola palabra de letras (GET, POST, PUT, PATCH, DELETE…)";
}

std::string_view pathOnly(std::string_view path) {
  size_t q = path.find('?');
  return q == std::string_view::npos ? path : path.substr(0, q);
}

bool matches(std::string_view pattern, std::string_view path) {
  // Iterative glob with one back-track point: linear enough for paths.
  size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::string> refusePath(std::string_view raw) {
  std::string_view path = strutil::TrimSpace(raw);
  if (!path.starts_with("/")) return "la ruta debe ser relativa y empezar por «/»";
  if (path.find("://") != std::string_view::npos || path.starts_with("//")) {
    return "la ruta no puede llevar esquema ni host";
  }
  if (path.find("..") != std::string_view::npos) return "la ruta no puede contener «..»";
  if (path.find_first_of("\r\n\t") != std::string_view::npos) {
    return "la ruta no puede contener caracteres de control";
  }
  if (hasEncodedStep(path)) return "la ruta no puede contener «\\» ni puntos o barras codificados con «%»";
  return std::nullopt;
}

namespace detail {

// Refuse with the checks of the path in `checked` (the call's own path) and
// the allow-list matched on `path`.
std::optional<std::string> refuse(std::string_view method, std::string_view checked, std::string_view path,
                                  const std::vector<config::AllowRule>& allow, bool match) {
  std::string m = strutil::ToUpper(strutil::TrimSpace(method));
  if (m.empty()) return "la operación no tiene método HTTP";
  if (auto why = refuseMethod(m)) return why;
  if (auto why = refusePath(checked)) return why;
  if (auto why = refusePath(path); why && checked != path) {
    // What an id put in may only be refused for what escaping cannot hide.
    std::string_view p = strutil::TrimSpace(path);
    if (p.find("..") != std::string_view::npos) return "la ruta no puede contener «..»";
  }
  if (allow.empty()) return "la conexión no tiene lista de permitidos: no se permite ninguna petición";
  if (!match) return std::nullopt;
  std::string_view bare = pathOnly(path);
  for (const config::AllowRule& r : allow) {
    std::string_view pattern = strutil::TrimSpace(r.Pattern);
    if (pattern.empty()) continue;
    std::string rm = strutil::ToUpper(strutil::TrimSpace(r.Method));
    if (!rm.empty() && rm != "*" && rm != m) continue;
    if (matches(pattern, bare)) return std::nullopt;
  }
  return fmt::format("«{} {}» no está en la lista de permitidos de la conexión", m, bare);
}

}  // namespace detail

std::optional<std::string> Refuse(std::string_view method, std::string_view path,
                                  const std::vector<config::AllowRule>& allow) {
  return detail::refuse(method, path, path, allow, true);
}

std::string escapeSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tarnel::httpapi
