/*
 * Builds a connection's display line by kind: address, file path, or host with optional port and
 * database.
 */
#include "internal/config/data_connection.hpp"

#include <string>

namespace tarnel::config {

std::string DataConnection::Summary() const {
  if (Kind == "api") return BaseURL;
  if (Kind == "file") return Database;
  std::string s = Host;
  // Port 0 is not shown.
  if (Port > 0) s += ":" + std::to_string(Port);
  if (!Database.empty()) s += " \u00b7 " + Database;
  return s;
}

}  // namespace tarnel::config
