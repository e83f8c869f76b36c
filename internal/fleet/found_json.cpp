/*
 * Turns found printers and their names into JSON with the keys in the order they are set. The host
 * is written even when empty, while empty texts and an empty name list leave no key at all.
 */
#include "internal/fleet/found.hpp"

namespace tarnel::fleet {

nlohmann::ordered_json ToJson(const Name& n) {
  nlohmann::ordered_json j;
  j["name"] = n.Name;
  j["source"] = n.Source;
  return j;
}

nlohmann::ordered_json ToJson(const Found& f) {
  nlohmann::ordered_json j;
  j["host"] = f.Host;
  auto put = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("vendor", f.Vendor);
  put("model", f.Model);
  put("serial", f.Serial);
  put("mac", f.MAC);
  put("sys_name", f.SysName);
  put("sys_descr", f.SysDescr);
  put("sys_object_id", f.SysObjectID);
  if (!f.Names.empty()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& n : f.Names) a.push_back(ToJson(n));
    j["names"] = std::move(a);
  }
  return j;
}

}  // namespace tarnel::fleet
