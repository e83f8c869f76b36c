// Connection texts, each in its client's own syntax: a URI for PostgreSQL
// (libpq) and MySQL (MariaDB Connector/C, read by sql_mysql.cpp), an ODBC
// connection string for SQL Server, ":memory:" for data files.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/strutil.hpp"
#include "internal/data/sql.hpp"
#include "internal/data/sql_driver.hpp"

namespace tarnel::data {

namespace {

constexpr std::string_view kAppName = "MORVIK Tarnel Local";

#ifdef _WIN32
constexpr std::string_view kODBCDriver = "SQL Server";
#else
constexpr std::string_view kODBCDriver = "FreeTDS";
#endif

std::string escapeURI(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string authority(const config::DataConnection& c, std::string_view password, int64_t default_port) {
  std::string out;
  if (!c.User.empty() || !password.empty()) {
    out += escapeURI(c.User);
    if (!password.empty()) out += ":" + escapeURI(password);
    out += "@";
  }
  std::string host = c.Host.empty() ? "localhost" : c.Host;
  out += host.find(':') != std::string::npos ? "[" + host + "]" : escapeURI(host);
  out += ":" + std::to_string(c.Port > 0 ? c.Port : default_port);
  return out;
}

std::string settingArg(std::string_view key, std::string_view value) {
  std::string out = "-c ";
  for (char c : std::string(key) + "=" + std::string(value)) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

tarnel::Result<std::string> postgresText(const config::DataConnection& c, std::string_view password) {
  std::map<std::string, std::string> q = {{"application_name", std::string(kAppName)},
                                          {"client_encoding", "UTF8"},
                                          {"connect_timeout", "10"},
                                          {"default_transaction_read_only", "on"}};
  for (auto& [k, v] : options(c.Options)) {
    if (!k.empty()) q[k] = v;
  }
  const auto& keywords = driver::libpqKeywords();
  std::string settings;
  std::map<std::string, std::string> query;
  for (auto& [k, v] : q) {
    if (keywords.count(k)) {
      query[k] = v;
    } else {
      if (!settings.empty()) settings += ' ';
      settings += settingArg(k, v);
    }
  }
  if (!settings.empty())
    query["options"] = query.count("options") ? query["options"] + " " + settings : settings;
  std::string text = "postgresql://" + authority(c, password, 5432) + "/" + escapeURI(c.Database);
  char sep = '?';
  for (auto& [k, v] : query) {
    text += sep + escapeURI(k) + "=" + escapeURI(v);
    sep = '&';
  }
  return text;
}

std::string mysqlText(const config::DataConnection& c, std::string_view password) {
  std::string text = "mysql://" + authority(c, password, 3306) + "/" + escapeURI(c.Database) +
                     "?parseTime=true&timeout=10s&readTimeout=600s";
  std::string_view extra = strutil::TrimLeft(c.Options, "&?");
  if (!extra.empty()) {
    text += "&";
    text += extra;
  }
  return text;
}

// An ODBC value in braces, any closing brace doubled, so that no value can
// end its pair early.
std::string odbcValue(std::string_view v) {
  std::string out = "{";
  for (char ch : v) {
    out += ch;
    if (ch == '}') out += '}';
  }
  return out + "}";
}

bool odbcKey(std::string_view k) {
  if (k.empty()) return false;
  for (char ch : k) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '-' || ch == '.' || ch == ' ';
    if (!ok) return false;
  }
  return true;
}

tarnel::Result<std::string> sqlserverText(const config::DataConnection& c, std::string_view password) {
  // Keys compare without regard to case, as ODBC reads them.
  std::vector<std::pair<std::string, std::string>> pairs;
  auto set = [&](const std::string& k, const std::string& v) {
    for (auto& p : pairs) {
      if (strutil::EqualFold(p.first, k)) {
        p.second = v;
        return;
      }
    }
    pairs.emplace_back(k, v);
  };
  std::string host = c.Host.empty() ? "localhost" : c.Host;
  int64_t port = c.Port > 0 ? c.Port : 1433;
  set("DRIVER", std::string(kODBCDriver));
#ifdef _WIN32
  set("SERVER", host + "," + std::to_string(port));
#else
  set("SERVER", host);
  set("PORT", std::to_string(port));
  set("ClientCharset", "UTF-8");
  // A fixed protocol version: left to probe, FreeTDS retries past its login
  // time-out when a server does not answer.
  set("TDS_Version", "7.4");
#endif
  set("DATABASE", c.Database);
  set("UID", c.User);
  set("PWD", std::string(password));
  set("APP", std::string(kAppName));
  for (auto& [k, v] : options(c.Options)) {
    if (k.empty()) continue;
    if (!odbcKey(k)) return Fail(Errorf("opción de conexión no válida «%s»", k));
    set(k, v);
  }
  std::string text;
  for (auto& [k, v] : pairs) text += k + "=" + odbcValue(v) + ";";
  return text;
}

}  // namespace

std::map<std::string, std::string> options(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '&' && text[i] != ';' && text[i] != ' ') continue;
    std::string_view piece = text.substr(start, i - start);
    start = i + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(strutil::TrimSpace(piece.substr(0, eq)));
    std::string value(strutil::TrimSpace(piece.substr(eq + 1)));
    out[key] = value;
  }
  return out;
}

tarnel::Result<Source> DSN(const config::DataConnection& conn, std::string_view password) {
  if (conn.Kind == "file") return Source{Client::SQLite, ":memory:"};
  if (conn.Kind == "mysql") return Source{Client::MySQL, mysqlText(conn, password)};
  if (conn.Kind == "postgres") {
    auto t = postgresText(conn, password);
    if (!t) return Fail(t.error());
    return Source{Client::PostgreSQL, *t};
  }
  if (conn.Kind == "sqlserver") {
    auto t = sqlserverText(conn, password);
    if (!t) return Fail(t.error());
    return Source{Client::SQLServer, *t};
  }
  return Fail(Errorf("tipo de conexión desconocido «%s»", conn.Kind));
}

}  // namespace tarnel::data
