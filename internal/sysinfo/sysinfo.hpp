// Who this computer is: a stable machine id derived from the machine GUID, the
// OS version as a short text, the host name, and the device record sent when
// the computer pairs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.hpp"
#include "internal/platform/machine.hpp"

namespace tarnel::sysinfo {

// The device record sent at pairing, keys in this order.
struct DeviceInfo {
  std::string UUID{};          // "uuid": the device uuid of config.json
  std::string Name{};          // "name": the name chosen at pairing
  std::string Platform{};      // "platform": always "windows"
  std::string Arch{};          // "arch", omitted when empty: always "amd64"
  std::string OSVersion{};     // "os_version", omitted when empty
  std::string AgentVersion{};  // "agent_version", omitted when empty
  std::string Mode{};          // "mode", omitted when empty: "session" or "service"
  std::string Hostname{};      // "hostname", omitted when empty
  std::string MachineID{};     // "machine_id", omitted when empty

  json::Ordered ToJson() const;
  bool operator==(const DeviceInfo&) const = default;
};

// Hashed in front of the machine GUID; the same for every installation, forever.
inline constexpr std::string_view machineIDPrefix = "quartz-fen-ember:";

// 64 lower-case hex digits of SHA-256(machineIDPrefix + the trimmed, lower-cased
// GUID), or empty for a GUID that is empty once trimmed.
std::string HashMachineID(std::string_view raw);
// The machine GUID as the system stores it, or empty.
std::string rawMachineID();
// HashMachineID of rawMachineID, worked out once per process.
std::string MachineID();

// The host name the system reports (empty on an error), without a final
// ".local".
std::string Hostname();
std::string hostnameFrom(std::string_view reported);

// "11 23H2 (22631)", "10 22H2 (19045)"; empty when the version cannot be read.
std::string OSVersion();
std::string osVersionText(const platform::OSVersionValues& v);

// The device record with the OS version, host name and machine id of now.
DeviceInfo Device(std::string_view device_uuid, std::string_view name, std::string_view mode);

}  // namespace tarnel::sysinfo
