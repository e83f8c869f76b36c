// The Tarnel's installation orders: the service carries them out every
// minute (the printer checked by its serial over SNMP, its name or its IP
// address chosen, the driver package downloaded and verified, the queue
// installed, the outcome reported); a person's session shows them as pending
// installs and runs one when the person asks, through the elevated helper.
// The office's printers and the person's own install requests live here too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/config.hpp"
#include "internal/api/endpoints_ops.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"
#include "internal/fleet/reading.hpp"
#include "internal/print/install.hpp"
#include "internal/print/install_helper.hpp"
#include "internal/print/marks.hpp"
#include "internal/print/queues.hpp"

namespace tarnel::api {
class Client;
}

namespace tarnel::print {

// The printer does not answer with the order's serial at the address that
// would be used.
inline const Error errPrinterNotHere = NewError("install: the printer is not here");

inline constexpr std::string_view kNotPendingText = "esa instalación ya no está pendiente";
inline constexpr std::string_view kAlreadyInstallingText = "ya se está instalando";
inline constexpr std::string_view kNoOrderYetText =
    "el Tarnel aún no ha mandado la orden a este equipo: inténtalo de nuevo en un momento";

// One install order waiting for the person, as the window shows it.
struct PendingInstallView {
  std::string UUID;
  std::string Queue;
  std::string Host;
  bool Package = false;
  std::string State;  // "waiting", "running" or "failed"
  std::string Error;
  std::string Summary;
  // {"uuid","queue","host","package","state","error"?,"summary"?}
  json::Ordered ToJson() const;
};

// Equal after keeping only ASCII letters (lower-cased) and digits.
bool sameSerial(std::string_view a, std::string_view b);
// The IPv4 addresses of a host name as dotted texts; empty when it does not resolve.
std::vector<std::string> resolveName(const Context& ctx, const std::string& name);
// Each office printer's installed_here set to a queue of this computer, or
// emptied; left as the Tarnel sent it when the local list is empty.
void markInstalledHere(std::vector<api::OfficePrinter>& printers, const std::vector<Info>& local);
// The host of a queue's printer address: "papercut:" dropped, no port, no
// trailing dot.
std::string hostOf(std::string_view uri);

// The person's installs under way and the last failure of each: kept by the
// agent for the life of the process, so that a new session still shows what
// an earlier one left.
struct PersonInstallMarks {
  std::mutex mu;
  std::map<std::string, bool> running;
  std::map<std::string, std::string> failed;
};

class Installs {
 public:
  using Reader = std::function<Result<fleet::Reading>(const Context&, const std::string& host,
                                                      const fleet::ReadOptions&)>;
  using Download =
      std::function<Error(const Context&, int64_t id, const std::function<Error(std::string_view)>& sink)>;
  // The Tarnel told of one outcome: (uuid, ok, error text, via, detail).
  using Reporter =
      std::function<Error(const Context&, const std::string& uuid, bool ok, const std::string& error,
                          const std::string& via, const std::string& detail)>;
  using Installer = std::function<Error(const Context&, const InstallSpec&)>;

  struct Options {
    bool Service = false;
    Logger Log{};
    const api::Client* Client = nullptr;  // the session's; none: not connected
    // Replaceable operations; unset: the real ones (fleet::Read, the client's
    // download and report, InstallPrinter in the service or the elevated
    // helper for the person, the system resolver).
    Reader Read{};
    Download Fetch{};
    Reporter Report{};
    Installer Install{};
    std::function<std::vector<std::string>(const Context&, const std::string&)> Resolve{};
    // The SNMP community and port of this computer's settings.
    std::function<fleet::Settings()> SNMP{};
    // The window's elevation hook; unset in the service and headless.
    ElevateFunc Elevate{};
    // A configuration pull without the stored ETag, which ends in Apply.
    std::function<Error(const Context&)> PullConfig{};
    // A configuration refresh soon; a forced re-read of the capabilities;
    // something the window shows changed; this computer's queues with their
    // capabilities.
    std::function<void()> Refresh{}, RereadCaps{}, Changed{};
    std::function<std::vector<Info>()> Local{};
    std::function<SysTime()> Now{};
    Duration RetryAfter = std::chrono::hours(6);
    Duration AwaitFor = std::chrono::seconds(15);
    Duration AwaitPause = std::chrono::milliseconds(700);
    uint64_t MaxPackageBytes = uint64_t{1} << 30;
    // Where the person's installs are marked; unset: the object's own.
    std::shared_ptr<PersonInstallMarks> Marks{};
    // When each order was last taken in hand; unset: the object's own.
    std::shared_ptr<OrderMarks> Tried{};
  };

  explicit Installs(Options opt);

  // ---- the held configuration ----
  void Apply(std::vector<api::Install> orders);
  std::vector<api::Install> installsWanted() const;

  // ---- the service's loop ----
  // One round: in the service, every order not tried for 6 hours is carried
  // out and reported; elsewhere nothing happens.
  void installTick(const Context& ctx);
  // Carries one order out: the via, the detail of the report, the error.
  struct Outcome {
    std::string Via;
    std::string Detail;
    Error Err;
  };
  Outcome installOne(const Context& ctx, const Installer& install, const api::Install& order);
  // The package of a driver downloaded and verified: its path, and a
  // clean-up that removes it (a no-op on failure).
  struct Package {
    std::filesystem::path Path;
    std::function<void()> Cleanup = [] {};
  };
  Result<Package> fetchDriver(const Context& ctx, const api::InstallDriver& driver);

  // ---- the person's side ----
  std::vector<PendingInstallView> pendingInstallViews();
  Error RunPendingInstall(const Context& ctx, const std::string& uuid);
  Error runPersonInstall(const Context& ctx, const api::Install& order);
  // The Tarnel's reply (none on its error) and the install's error.
  std::pair<std::optional<api::InstallReply>, Error> InstallOffice(const Context& ctx, int64_t unit,
                                                                   const api::InstallRequest& request);
  Result<api::InstallOrder> InstallStatus(const Context& ctx, const std::string& uuid);
  Result<api::OfficePrinters> OfficePrinters(const Context& ctx);
  std::optional<api::Install> awaitInstall(const Context& ctx, const std::string& uuid);

 private:
  Error report(const Context& ctx, const std::string& uuid, bool ok, const std::string& error,
               const std::string& via, const std::string& detail);
  bool serialAt(const Context& ctx, const api::Install& order, const std::string& address);
  Installer serviceInstaller() const;
  Installer personInstaller() const;
  SysTime now() const;

  Options opt_;

  mutable std::mutex held_mu_;  // the held configuration's orders
  std::vector<api::Install> orders_;

  std::mutex mu_;  // the outcomes the Tarnel has not taken
  std::shared_ptr<OrderMarks> tried_;
  struct Unreported {
    bool OK = false;
    std::string Error, Via, Detail;
  };
  std::map<std::string, Unreported> unreported_;

  std::shared_ptr<PersonInstallMarks> marks_;  // person-run installs
};

}  // namespace tarnel::print
