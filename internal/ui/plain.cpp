// Failures in words for a person: every error and error text that reaches the
// page becomes one sentence of what happened and what to do, and the text it
// came from stays beside it as the detail (for the log and the page's
// "Detalles").
#include <algorithm>
#include <array>

#include "internal/api/api.hpp"
#include "internal/base/strutil.hpp"
#include "internal/ui/service.hpp"
#include "internal/ui/texts.hpp"

namespace tarnel::ui {

namespace {

bool containsFold(std::string_view lower_text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (lower_text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// A text written for the log rather than for a person: a module's prefix
// ("printer: …", "tarnel: HTTP 500"), an address, a program's exit code.
bool looksTechnical(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || text[i] == '_' || text[i] == '-' ||
                             (text[i] >= '0' && text[i] <= '9')))
    ++i;
  if (i > 0 && text.substr(i).starts_with(": ")) return true;
  std::string lower = strutil::ToLower(text);
  return containsFold(lower, {"://", "exit status", "errno", "0x8", "http 4", "http 5", "map["});
}

// Whether a text begins as a sentence does: a capital (any non-ASCII letter
// counts, as "Él" or "¿") or an opening quote.
bool startsAsSentence(std::string_view text) {
  if (text.empty()) return false;
  unsigned char c = static_cast<unsigned char>(text.front());
  return (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// The kind of failure a text tells of, by the words the libraries and our
// modules use; "" when it is none of them.
std::string_view kindOf(std::string_view text) {
  std::string l = strutil::ToLower(text);
  // Data sources first: their drivers also say "failed to connect".
  if (containsFold(l, {"odbc", "freetds", "sqlstate", "adaptive server", "sql server", "postgres", "mysql",
                       "mariadb", "could not connect to server", "database", "base de datos"})) {
    if (containsFold(l, {"password", "contraseña", "login failed", "authentication"})) return "";
    return "plain.database";
  }
  if (containsFold(l, {"no print system", "cupsd", "spooler", "cola de impresión no"}))
    return "plain.no_print";
  if (containsFold(l, {"token guardado", "no token", "revoked", "revocado", "disconnected from the tarnel",
                       "http 401"}))
    return "plain.revoked";
  if (containsFold(l, {"http 503", "http 502", "http 504", "http 500", "service unavailable", "bad gateway"}))
    return "plain.unavailable";
  if (containsFold(
          l, {"failed to connect", "couldn't connect", "could not connect", "could not resolve",
              "couldn't resolve", "connection refused", "timeout was reached", "timed out",
              "network is unreachable", "no route to host", "ssl connect", "ssl certificate", "heartbeat"}))
    return "plain.unreachable";
  // After the transport: a signature that could not be fetched is a network failure.
  if (containsFold(l, {"signature", "signed", "firma", "ed25519", "manifest", "release key"}))
    return "plain.unsigned";
  return "";
}

Explained explained(std::string detail) {
  Explained e;
  e.Detail = std::move(detail);
  return e;
}

}  // namespace

Plain plainWords(std::string_view raw) {
  std::string text(strutil::TrimSpace(raw));
  if (text.empty()) return {};
  std::string_view kind = kindOf(text);
  if (!kind.empty()) return {.Text = T(kind), .Detail = text};
  if (looksTechnical(text)) {
    // A sentence for a person with the technical cause after it ("No se han
    // podido obtener permisos de administrador: …: exit status 1") keeps its
    // sentence.
    auto colon = text.find(": ");
    if (colon != std::string::npos && startsAsSentence(text) && !looksTechnical(text.substr(0, colon)))
      return {.Text = text.substr(0, colon) + ".", .Detail = text};
    return {.Text = T("plain.other"), .Detail = text};
  }
  return {.Text = text, .Detail = ""};
}

Error friendly(const Error& err) {
  if (!err) return {};
  if (As<Explained>(err)) return err;
  if (const auto* e = As<api::Error>(err)) {
    // The Tarnel's own explanation is written for a person already.
    for (const auto& [field, messages] : e->Fields) {
      if (!messages.empty()) return NewError(messages.front());
    }
    if (!e->Message.empty() && e->Status < 500) return NewError(e->Message);
    if (e->Status >= 500 || e->Status == 429)
      return TypedError(T("plain.unavailable"), explained(err.Text()), err);
    if (e->Status == 401) return TypedError(T("plain.revoked"), explained(err.Text()), err);
  }
  if (Is(err, api::ErrDisconnected)) return NewError(T("disconnected"));
  // Kept as the cause, so that the caller still finds the sentinel.
  if (Is(err, api::ErrNotConnected)) return TypedError(T("plain.not_connected"), explained(err.Text()), err);
  Plain p = plainWords(err.Text());
  if (p.Detail.empty()) return err;
  return TypedError(p.Text, explained(p.Detail), err);
}

namespace {

// Puts the plain words in place of the text at key, and the text itself at
// key + "_detail" when the words differ from it.
void explainField(json::Ordered& obj, const std::string& key) {
  if (!obj.is_object()) return;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return;
  Plain p = plainWords(it->get<std::string>());
  if (p.Detail.empty()) return;
  *it = p.Text;
  obj[key + "_detail"] = p.Detail;
}

void explainEach(json::Ordered& obj, const std::string& list, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return;
  auto it = obj.find(list);
  if (it == obj.end() || !it->is_array()) return;
  for (auto& row : *it) {
    for (const char* k : keys) explainField(row, k);
  }
}

constexpr std::string_view kMask = "••••••";

// The secret part of a queue's address (ipp://host:port/ipp/print/SLUG/SECRET),
// or "" when the address has none.
std::string queueSecret(std::string_view uri) {
  constexpr std::string_view root = "/ipp/print/";
  auto at = uri.find(root);
  if (at == std::string_view::npos) return "";
  std::string_view rest = uri.substr(at + root.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view secret = rest.substr(slash + 1);
  while (!secret.empty() && secret.back() == '/') secret.remove_suffix(1);
  return std::string(secret);
}

// The virtual printer's queue addresses carry the secret its documents are
// accepted by: the page shows them masked, also inside an error's text.
void maskPrinter(json::Ordered& printer) {
  auto qs = printer.find("queues");
  if (qs == printer.end() || !qs->is_array()) return;
  std::vector<std::string> secrets;
  for (auto& q : *qs) {
    if (!q.is_object()) continue;
    auto uri = q.find("uri");
    if (uri == q.end() || !uri->is_string()) continue;
    std::string secret = queueSecret(uri->get<std::string>());
    if (secret.empty()) continue;
    secrets.push_back(secret);
    *uri = strutil::ReplaceAll(uri->get<std::string>(), secret, kMask);
  }
  auto hide = [&](json::Ordered& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return;
    std::string text = it->get<std::string>();
    for (const auto& secret : secrets) text = strutil::ReplaceAll(text, secret, kMask);
    *it = text;
  };
  hide(printer, "error");
  for (auto& q : *qs) {
    if (q.is_object()) hide(q, "error");
  }
}

}  // namespace

json::Ordered explainSnapshot(json::Ordered snap) {
  if (!snap.is_object()) return snap;
  explainField(snap, "last_error");
  explainEach(snap, "folders", {"state_error"});
  if (auto u = snap.find("update"); u != snap.end()) explainField(*u, "error");
  if (auto p = snap.find("printer"); p != snap.end() && p->is_object()) {
    maskPrinter(*p);
    explainField(*p, "error");
    explainEach(*p, "queues", {"error"});
  }
  if (auto ld = snap.find("local_data"); ld != snap.end()) {
    explainEach(*ld, "connections", {"error"});
    explainEach(*ld, "recent", {"error"});
  }
  return snap;
}

}  // namespace tarnel::ui
