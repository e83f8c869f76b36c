// Installing one printer queue on this computer: what to install
// (InstallSpec), its checks, the driver package unpacked and handed to the
// driver store, and the one PowerShell script that adds the driver, the port
// and the queue with its settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::print {

// Wrapped by every refusal of an install spec or a package, so that callers
// tell a refused install spec from a failed installation.
inline const Error ErrInstallRefused = NewError("print: install refused");

struct InstallSpec {
  std::string Queue;                           // the queue to create or update, untrimmed
  std::string Host;                            // IP address or host name of the printer
  std::string Location;                        // empty leaves the location alone
  std::string Driver;                          // empty: a driverless IPP queue
  std::string Inf;                             // the .inf inside the package, relative to its root
  std::string Package;                         // local path of the driver ZIP; empty: none
  std::string PackageSHA256;                   // lower-case hex; the elevated helper checks it
  std::map<std::string, json::Value> Options;  // "duplex", "colour" and vendor properties

  // The refusal (wrapping ErrInstallRefused), or no error.
  Error check() const;

  // Every key in this order, none left out; "Options" null when empty.
  json::Ordered ToJson() const;
  static Result<InstallSpec> FromJson(const json::Value& v);
};

// Installs or updates the queue, within 10 minutes. Needs administrator rights.
Error InstallPrinter(const Context& ctx, const InstallSpec& spec);

// The script of InstallPrinter, ending with "Write-Output 'OK'".
std::string windowsInstallScript(const InstallSpec& spec);
// The address of a driverless queue (an IPv6 host between brackets).
std::string ippAddress(std::string_view host);

// "TwoSidedLongEdge", "TwoSidedShortEdge", "OneSided" or empty.
std::string duplexMode(const json::Value& value);
// {colour, whether the value sets a colour mode at all}.
std::pair<bool, bool> colourOf(const json::Value& value);
// The vendor properties to set, sorted by name.
std::vector<std::pair<std::string, std::string>> vendorOptions(
    const std::map<std::string, json::Value>& options);
// A JSON value in its plain text form: a text as it is, true/false, a number
// in its shortest general form (1e+06).
std::string plainText(const json::Value& value);

// The most an unpacking writes: a driver package holds a few files, and an
// archive that claims more is refused rather than written cut or in full.
struct UnzipLimits {
  uint64_t MaxEntryBytes = uint64_t{1} << 31;
  uint64_t MaxTotalBytes = uint64_t{1} << 32;
  uint64_t MaxEntries = 20000;
};
// Unpacks the package into folder and gives the full path of its .inf.
Result<std::filesystem::path> unzipInto(const std::filesystem::path& zip_path,
                                        const std::filesystem::path& folder, std::string_view inf,
                                        const UnzipLimits& limits = {});

// The queue name cleaned to ASCII letters, digits, "_" and "-", at most 100
// bytes; "Printer" when nothing is left.
std::string CupsQueueName(std::string_view name);

// An IP address in its canonical form; a valid host name or such an
// address; a valid host name that is no address.
bool validIP(std::string_view text);
bool validHost(std::string_view text);
bool IsHostName(std::string_view text);

// ---- the driver store (pnputil.exe) -------------------------------------

struct PnputilRun {
  int Exit = 0;
  std::string Output;  // standard output and error together
};
// Adds the driver of the .inf to the driver store and installs it: one run
// of pnputil /add-driver INF /install. An error when it could not run.
using PnputilFunc = std::function<Result<PnputilRun>(const Context& ctx, const std::filesystem::path& inf)>;
// Replaces the run (tests); an empty one restores the platform's own.
void SetPnputil(PnputilFunc run);
// 0, and 259 and 3010 (added, a restart wanted) are successes.
bool pnputilSucceeded(int exit_code);

namespace detail {
// The platform's run (pnputil_windows.cpp, pnputil_linux.cpp).
Result<PnputilRun> runPnputil(const Context& ctx, const std::filesystem::path& inf);
// A new folder under the process's temporary folder named prefix plus a
// random suffix, readable and writable by its owner alone.
Result<std::filesystem::path> makeTempDir(std::string_view prefix);
}  // namespace detail

}  // namespace tarnel::print
