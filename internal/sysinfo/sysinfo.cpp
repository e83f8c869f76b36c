/*
 * Collects what identifies this computer and puts it into one device record. Device joins its
 * three arguments with the results of OSVersion, Hostname and MachineID, and ToJson lays the
 * record out as JSON. The shaping is split from the system reads: HashMachineID, hostnameFrom and
 * osVersionText depend on their arguments alone. The machine id and version text are kept for the
 * life of the process, while the host name is asked for on each call.
 */
#include "internal/sysinfo/sysinfo.hpp"

#include <mutex>

#include "internal/base/strutil.hpp"
#include "internal/crypto/crypto.hpp"

namespace tarnel::sysinfo {

json::Ordered DeviceInfo::ToJson() const {
  json::Ordered o = json::Ordered::object();
  // These three keys are written even when empty; the order of the calls sets the order of the
  // keys.
  json::Put(o, "uuid", UUID);
  json::Put(o, "name", Name);
  json::Put(o, "platform", Platform);
  json::PutOmitEmpty(o, "arch", Arch);
  json::PutOmitEmpty(o, "os_version", OSVersion);
  json::PutOmitEmpty(o, "agent_version", AgentVersion);
  json::PutOmitEmpty(o, "mode", Mode);
  json::PutOmitEmpty(o, "hostname", Hostname);
  json::PutOmitEmpty(o, "machine_id", MachineID);
  return o;
}

std::string HashMachineID(std::string_view raw) {
  std::string guid = strutil::ToLower(strutil::TrimSpace(raw));
  // Tested before the prefix is added; otherwise all computers without a GUID would share the hash
  // of the bare prefix.
  if (guid.empty()) return "";
  return crypto::Sha256Hex(std::string(machineIDPrefix) + guid);
}

std::string rawMachineID() {
  return platform::MachineGUID();
}

std::string MachineID() {
  static std::once_flag once;
  static std::string id;
  // Threads that arrive during the first call wait for it, so id is read below without a lock. An
  // empty result is kept too.
  std::call_once(once, [] { id = HashMachineID(rawMachineID()); });
  return id;
}

std::string hostnameFrom(std::string_view reported) {
  if (reported.size() >= 6 && reported.ends_with(".local")) reported.remove_suffix(6);
  return std::string(reported);
}

std::string Hostname() {
  Result<std::string> h = platform::HostName();
  return h ? hostnameFrom(*h) : std::string();
}

std::string osVersionText(const platform::OSVersionValues& v) {
  if (!v.Found) return "";
  std::string first = v.Name;
  // Builds are compared as text, so the length test matters: "9600" sorts after "22000" and would
  // otherwise give "11".
  if (first.empty()) {
    // Windows 11 kept the major version 10; only the build tells them apart.
    first = v.Build.size() >= 5 && v.Build >= "22000" ? "11" : "10";
  }
  std::string out = first;
  if (!v.DisplayVersion.empty()) out += " " + v.DisplayVersion;
  if (!v.Build.empty()) out += " (" + v.Build + ")";
  return out;
}

std::string OSVersion() {
  // Read once: every heartbeat sends it, and it changes only with an update
  // that restarts the computer, and so the agent.
  static const std::string text = osVersionText(platform::ReadOSVersionValues());
  return text;
}

DeviceInfo Device(std::string_view device_uuid, std::string_view name, std::string_view mode) {
  DeviceInfo d;
  d.UUID = std::string(device_uuid);
  d.Name = std::string(name);
  d.Platform = "windows";
  d.Arch = "amd64";
  d.OSVersion = OSVersion();
  d.AgentVersion = TARNEL_VERSION;
  d.Mode = std::string(mode);
  d.Hostname = Hostname();
  d.MachineID = MachineID();
  return d;
}

}  // namespace tarnel::sysinfo
