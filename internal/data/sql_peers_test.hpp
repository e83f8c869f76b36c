// Real database servers for the tests: a fresh PostgreSQL or MariaDB started
// as a plain process on a free loopback port, with its data in a temporary
// folder, and stopped at the end. Each server gets a database "testdb", a
// user "writer" (owner of everything) and a user "reader" (SELECT only).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/config/data_connection.hpp"

namespace tarnel::data::peers {

inline const char* const kWriterPassword = "w-secret";
inline const char* const kReaderPassword = "r secret";

class Server {
 public:
  virtual ~Server() = default;
  virtual std::string kind() const = 0;
  int port() const { return port_; }
  // Runs statements as the administrator in testdb; the first failure is the
  // error text (empty on success). query() gives the first column of the
  // first row.
  virtual std::string admin(const std::vector<std::string>& statements) = 0;
  virtual std::string query(const std::string& sql) = 0;
  // Every cell of every row, joined by "|" (null as "NULL"), or "error: " and
  // the server's message.
  virtual std::string cells(const std::string& sql) = 0;

  config::DataConnection connection(const std::string& user) const {
    config::DataConnection c;
    c.ID = "test";
    c.Name = "test";
    c.Kind = kind();
    c.Host = "127.0.0.1";
    c.Port = port_;
    c.Database = "testdb";
    c.User = user;
    return c;
  }

 protected:
  int port_ = 0;
};

// The server, or nullptr with the reason it could not be had.
std::unique_ptr<Server> StartPostgres(std::string& why);
std::unique_ptr<Server> StartMariaDB(std::string& why);

// True when a missing peer must fail the test (CI=true).
bool Required();

}  // namespace tarnel::data::peers

// In a test body or SetUp: skips (or, in CI, fails) when the server is missing.
#define TARNEL_NEED_PEER(server, why)                         \
  do {                                                        \
    if (!(server)) {                                          \
      if (::tarnel::data::peers::Required()) {                \
        FAIL() << "database server missing: " << (why);       \
      } else {                                                \
        GTEST_SKIP() << "database server missing: " << (why); \
      }                                                       \
    }                                                         \
  } while (0)
