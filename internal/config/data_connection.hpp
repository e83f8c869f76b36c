// The local data connections kept in config.json: one record per data source
// (a database server, a CSV/XLSX file or an HTTP API). Passwords and tokens are
// never here: they live in the secret store under SecretKey().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::config {

// How requests to an HTTP API authenticate.
struct DataAuth {
  // "basic" (user and stored secret as HTTP Basic), "bearer_static" (the stored
  // secret is the bearer token; empty means the same) or "bearer_login" (a
  // login request yields the bearer token).
  std::string Kind{};
  std::string LoginURL{};   // bearer_login: where the login request is posted
  std::string UserField{};  // name of the user field in the login request; empty: "login"
  std::string PassField{};  // name of the password field; empty: "password"
  std::string TokenPath{};  // where the token stands in the login reply; empty: "token"

  bool operator==(const DataAuth&) const = default;
};

// One request an HTTP API connection may make.
struct AllowRule {
  std::string Method{};   // compared without regard to case; empty or "*" is any method
  std::string Pattern{};  // a request path without its query, "*" any text; empty allows nothing

  bool operator==(const AllowRule&) const = default;
};

struct DataConnection {
  std::string ID{};          // our own id, a random UUID given at the first save
  std::string TarnelUUID{};  // given by the Tarnel at registration; empty until then
  std::string Name{};
  std::string Kind{};  // "file", "mysql", "postgres", "sqlserver" or "api"
  std::string Host{};
  int64_t Port = 0;                   // 0: the kind's standard port (3306, 5432, 1433)
  std::string Database{};             // for "file", the path of the CSV or XLSX file
  std::string User{};                 // for "api", the user of basic and bearer_login
  std::vector<std::string> Tables{};  // tables queries may use; empty: any
  std::string Options{};              // name=value pairs separated by "&", ";" or blanks
  std::string BaseURL{};              // for "api", the API's base address
  std::optional<DataAuth> Auth{};     // for "api"; absent: no authentication
  std::vector<AllowRule> Allow{};     // for "api"; empty allows no request

  // The one-line target shown to people ("db.local:3306 · sales").
  std::string Summary() const;
  // The key of this connection's password or token in the secret store.
  std::string SecretKey() const { return "data:" + ID; }

  bool operator==(const DataConnection&) const = default;
};

// The JSON forms, in config.json's key order and omission rules.
json::Ordered ToJson(const DataAuth& a);
json::Ordered ToJson(const AllowRule& r);
json::Ordered ToJson(const DataConnection& c);
Error FromJson(const json::Value& v, DataAuth& out);
Error FromJson(const json::Value& v, AllowRule& out);
Error FromJson(const json::Value& v, DataConnection& out);

}  // namespace tarnel::config
