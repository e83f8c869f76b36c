// Endpoints of the printing, maintenance, fleet and window subsystems:
// printer installs and their driver packages, the print log, the office's
// printers, the fleet's sweeps and readings, findings, fixes a person asks
// for, the network-and-queues report, the answers to queue operations and the
// relay of printers' web panels. Four of them are single tries
// (RequestInstall, RequestFix, PendingPanelExchanges, AnswerPanelExchange);
// every other one is authorised and idempotent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.hpp"
#include "internal/api/fleet_records.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/json.hpp"

namespace tarnel::api {

// The first n bytes of s, whatever they split; the JSON encoding then sends
// each byte left of a split character as U+FFFD.
std::string_view byteCut(std::string_view s, size_t n);
// The longest beginning of s of at most n bytes that does not end inside a
// character.
std::string_view charCut(std::string_view s, size_t n);

// ---- installs and the office's printers ------------------------------------

// A person asks to install an office printer on this computer.
struct InstallRequest {
  std::string Queue{};           // omitted when empty
  std::string Duplex{};          // omitted when empty
  std::optional<bool> Colour{};  // omitted when absent
};

struct InstallDevice {
  std::string Name{};
  std::string Mode{};
};

struct InstallOrder {
  std::string UUID{};
  std::string Status{};  // the program acts on "done" and "failed"
  std::string Error{};
  std::string Summary{};
  std::string Queue{};
  std::optional<InstallDevice> Device{};
  std::string DoneAt{};
};

// Via "service": this computer's service carries the install out and the
// window follows it with InstallStatus; "window": the window installs it once
// the order is in the configuration.
struct InstallReply {
  std::string Via{};
  InstallOrder Install{};
};

struct OfficeSite {
  int64_t ID = 0;
  std::string Name{};
};

struct OfficeDriver {
  std::string Kind{};  // "package", "driverless" or "none"
  std::string Name{};
  std::string Version{};
  std::string Reason{};
  std::string Hint{};
};

struct OfficePrinter {
  int64_t Unit = 0;
  std::string Name{};
  std::string Model{};
  std::string Vendor{};
  std::string IP{};
  std::string Site{};
  std::string InstalledHere{};  // the local queue's name; empty when not installed
  std::optional<OfficeDriver> Driver{};
  bool Installable = false;
  std::string Reason{};
};

struct OfficePrinters {
  std::optional<OfficeSite> Site{};
  std::vector<OfficePrinter> Printers{};
};

// ---- fleet ------------------------------------------------------------------

struct FleetFoundReply {
  int64_t Found = 0;
  int64_t New = 0;
  int64_t Moved = 0;
};

struct FleetReadingsReply {
  int64_t Read = 0;
  int64_t Kept = 0;
};

// ---- findings and fixes -----------------------------------------------------

struct FindingAction {
  std::string Kind{};    // "cleared"...
  std::string Status{};  // "done", "failed", "waiting_user"
  std::string Error{};   // omitted when empty
};

// One diagnosed condition.
struct Finding {
  std::string Key{};  // type ":" subject
  std::string Type{};
  std::string Serial{};    // omitted when empty
  std::string IP{};        // omitted when empty
  std::string Queue{};     // omitted when empty
  std::string Severity{};  // "info", "warning", "critical"
  std::map<std::string, json::Value> Evidence{};
  std::optional<FindingAction> Action{};  // omitted when absent
  SysTime ObservedAt{};
};

// The Tarnel's id and state for one finding key it received.
struct FindingAck {
  std::string Key{};
  std::string UUID{};
  std::string State{};
};

struct FindingsReply {
  std::vector<FindingAck> Findings{};
};

struct FixRequest {
  std::string Key{};
  std::string Type{};
  std::string Queue{};  // omitted when empty
};

struct FixOrderStatus {
  std::string UUID{};
  std::string Key{};
  std::string Status{};  // final: "done", "gone", "failed", "expired"
  std::string Error{};
};

// Via "service" with a fix: this computer's service carries it out.
struct FixReply {
  std::string Via{};
  std::optional<FixOrderStatus> Fix{};
};

// ---- network and queues -----------------------------------------------------

struct QueueInfo {
  std::string Name{};
  std::string Via{};            // "http", "ipp", "wsd", "bonjour", "ip" or "name"
  std::string Address{};        // omitted when empty
  std::string Driver{};         // omitted when empty
  std::string DriverVersion{};  // omitted when empty
  std::string State{};          // omitted when empty: "ok", "error", "paused", "offline", "stopped"
  bool Default = false;
  std::optional<SysTime> LastJobAt{};  // omitted when absent
};

struct QueueTargetReport {
  std::string Serial{};
  std::optional<bool> Resolves{};  // always sent; null when the target has no name
  std::vector<QueueInfo> Queues{};
};

struct QueuesReport {
  std::vector<QueueTargetReport> Targets{};
};

// ---- panel relay ------------------------------------------------------------

// One request of a person on the Tarnel to a printer's web panel.
struct PanelExchange {
  int64_t ID = 0;
  std::string Session{};
  std::string Method{};
  std::string Path{};
  std::map<std::string, std::string> Headers{};
  std::optional<std::string> Body{};  // standard Base64
};

json::Ordered ToJson(const InstallRequest& r);
json::Ordered ToJson(const Finding& r);
json::Ordered ToJson(const FindingAction& r);
json::Ordered ToJson(const FixRequest& r);
json::Ordered ToJson(const QueueInfo& r);
json::Ordered ToJson(const QueueTargetReport& r);
json::Ordered ToJson(const QueuesReport& r);

::tarnel::Error FromJson(const json::Value& v, InstallDevice& out);
::tarnel::Error FromJson(const json::Value& v, InstallOrder& out);
::tarnel::Error FromJson(const json::Value& v, InstallReply& out);
::tarnel::Error FromJson(const json::Value& v, OfficeSite& out);
::tarnel::Error FromJson(const json::Value& v, OfficeDriver& out);
::tarnel::Error FromJson(const json::Value& v, OfficePrinter& out);
::tarnel::Error FromJson(const json::Value& v, OfficePrinters& out);
::tarnel::Error FromJson(const json::Value& v, FleetFoundReply& out);
::tarnel::Error FromJson(const json::Value& v, FleetReadingsReply& out);
::tarnel::Error FromJson(const json::Value& v, FindingAck& out);
::tarnel::Error FromJson(const json::Value& v, FindingsReply& out);
::tarnel::Error FromJson(const json::Value& v, FixOrderStatus& out);
::tarnel::Error FromJson(const json::Value& v, FixReply& out);
::tarnel::Error FromJson(const json::Value& v, PanelExchange& out);

// GET drivers/{id}: the package's bytes go into sink during the exchange.
::tarnel::Error DownloadDriver(const Context& ctx, const Client& c, int64_t id, const Sink& sink);
// POST installs/{uuid}: "done" or "failed" with the error (cut to 1,900
// bytes), how the queue reaches the printer and a detail line (cut to 480
// bytes on a character's end).
::tarnel::Error ReportInstallVia(const Context& ctx, const Client& c, std::string_view uuid, bool ok,
                                 std::string_view error_text, std::string_view via, std::string_view detail);
::tarnel::Error ReportInstall(const Context& ctx, const Client& c, std::string_view uuid, bool ok,
                              std::string_view error_text);
// GET installs/{uuid}: the order, wrapped in {"install": ...} or bare.
Result<InstallOrder> InstallStatus(const Context& ctx, const Client& c, std::string_view uuid);
// GET printers/office.
Result<OfficePrinters> GetOfficePrinters(const Context& ctx, const Client& c);
// POST printers/{unit}/install, a single try.
Result<InstallReply> RequestInstall(const Context& ctx, const Client& c, int64_t unit, std::string_view queue,
                                    std::string_view duplex, std::optional<bool> colour);

// POST print-log: {"entries": the list as given}.
::tarnel::Error ReportPrintLog(const Context& ctx, const Client& c, const json::Ordered& entries);
template <typename T>
::tarnel::Error ReportPrintLog(const Context& ctx, const Client& c, const std::vector<T>& entries) {
  return ReportPrintLog(ctx, c, json::Encode(entries));
}

// POST fleet/found; no printers are sent as [].
Result<FleetFoundReply> ReportFleetFound(const Context& ctx, const Client& c,
                                         const std::vector<FleetFound>& found);
// POST fleet/readings; no readings are sent as null.
Result<FleetReadingsReply> ReportFleetReadings(const Context& ctx, const Client& c,
                                               const std::vector<FleetReading>& readings);
// POST fleet/findings. A 422 refuses the whole batch.
Result<FindingsReply> ReportFindings(const Context& ctx, const Client& c,
                                     const std::vector<Finding>& findings);

// POST maintenance/fixes, a single try.
Result<FixReply> RequestFix(const Context& ctx, const Client& c, std::string_view key, std::string_view type,
                            std::string_view queue);
// GET maintenance/fixes/{uuid}.
Result<FixOrderStatus> FixStatus(const Context& ctx, const Client& c, std::string_view uuid);
// POST maintenance/fixes/{uuid}: "done", "failed" (the error cut to 1,900
// bytes) or "gone".
::tarnel::Error ReportFix(const Context& ctx, const Client& c, std::string_view uuid, std::string_view status,
                          std::string_view error_text);

// POST fleet/queues.
::tarnel::Error ReportQueues(const Context& ctx, const Client& c, const QueuesReport& report);
// POST operations/{uuid}: the error cut to 1,900 and the detail to 480 bytes,
// both on a character's end.
::tarnel::Error ReportOperation(const Context& ctx, const Client& c, std::string_view uuid,
                                std::string_view status, std::string_view error_text,
                                std::string_view detail);

// GET panel/exchanges, a single try.
Result<std::vector<PanelExchange>> PendingPanelExchanges(const Context& ctx, const Client& c);
// POST panel/exchanges/{id}, a single try; body is the printer's reply body
// in standard Base64; no headers are written as null.
::tarnel::Error AnswerPanelExchange(const Context& ctx, const Client& c, int64_t id, int status,
                                    const std::optional<std::map<std::string, std::string>>& headers,
                                    std::string_view body);

}  // namespace tarnel::api
