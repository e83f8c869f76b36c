// The JSON forms of the fleet's records, as the Tarnel receives them.
#include "internal/api/fleet_records.hpp"

#include "internal/base/timeutil.hpp"

namespace tarnel::api {

// Keys keep the order in which they are assigned, here and in the functions below, so moving a
// line changes the JSON text. Both keys are written even when empty.
nlohmann::ordered_json ToJson(const FleetName& n) {
  nlohmann::ordered_json j;
  j["name"] = n.Name;
  j["source"] = n.Source;
  return j;
}

nlohmann::ordered_json ToJson(const FleetFound& f) {
  nlohmann::ordered_json j;
  j["host"] = f.Host;
  // Leaves out a key whose text is empty, so the receiver sees no difference between unknown and
  // blank.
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

// Index, kind, max and level are written whatever their value, including zero; the two flags
// appear only when true.
nlohmann::ordered_json ToJson(const FleetSupply& s) {
  nlohmann::ordered_json j;
  j["index"] = s.Index;
  if (!s.Description.empty()) j["description"] = s.Description;
  j["kind"] = s.Kind;
  if (!s.Colour.empty()) j["colour"] = s.Colour;
  if (s.Receptacle) j["receptacle"] = true;
  j["max"] = s.Max;
  j["level"] = s.Level;
  // Tests whether a percentage exists, not its value, so an empty supply is sent as 0.
  if (s.Percent) j["percent"] = *s.Percent;
  if (s.SomeRemaining) j["some_remaining"] = true;
  return j;
}

nlohmann::ordered_json ToJson(const FleetCounter& c) {
  nlohmann::ordered_json j;
  j["marker"] = c.Marker;
  j["unit"] = c.Unit;
  j["value"] = c.Value;
  return j;
}

nlohmann::ordered_json ToJson(const FleetAlert& a) {
  nlohmann::ordered_json j;
  j["severity"] = a.Severity;
  if (!a.Group.empty()) j["group"] = a.Group;
  j["code"] = a.Code;
  if (!a.Name.empty()) j["name"] = a.Name;
  // Zero counts as no location, whereas a code of zero is still sent.
  if (a.Location != 0) j["location"] = a.Location;
  if (!a.Description.empty()) j["description"] = a.Description;
  return j;
}

nlohmann::ordered_json ToJson(const FleetReading& r) {
  // Turns a vector into a JSON array; the element type picks the matching ToJson overload.
  auto list = [](const auto& items) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& i : items) a.push_back(ToJson(i));
    return a;
  };
  nlohmann::ordered_json j;
  j["host"] = r.Host;
  j["at"] = timeutil::FormatRFC3339Nano(r.At);
  if (!r.Serial.empty()) j["serial"] = r.Serial;
  if (!r.DeviceStatus.empty()) j["device_status"] = r.DeviceStatus;
  if (!r.PrinterStatus.empty()) j["printer_status"] = r.PrinterStatus;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  if (!r.Supplies.empty()) j["supplies"] = list(r.Supplies);
  if (!r.Counters.empty()) j["counters"] = list(r.Counters);
  if (!r.Alerts.empty()) j["alerts"] = list(r.Alerts);
  if (!r.Display.empty()) j["display"] = r.Display;
  if (!r.Extra.empty()) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    // Extra is a std::map, so its keys come out sorted.
    for (const auto& [k, v] : r.Extra) e[k] = v;
    j["extra"] = std::move(e);
  }
  // Both arms are ordered_json because a conditional needs one type; a known false stays false and
  // is not mistaken for null.
  j["driverless"] = r.Driverless ? nlohmann::ordered_json(*r.Driverless) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace tarnel::api
