// The release checker: asks the Tarnel for the latest release, fetches and
// verifies its signed manifest, refuses to go back to an older version than
// one already verified here, and downloads the installer into the "updates"
// folder, checking its size and SHA-256 against the signed manifest. Also the
// version comparison used wherever versions are compared, and the window's
// interactive install of a verified installer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.hpp"
#include "internal/api/endpoints_pairing.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/log.hpp"

namespace tarnel::update {

// The version text of a development build, which never updates itself.
inline constexpr std::string_view kDevVersion = "0.0.0-dev";

inline constexpr int64_t kManifestLimit = 1 << 20;            // bytes of a manifest
inline constexpr int64_t kSignatureLimit = 4096;              // bytes of its signature
inline constexpr int64_t kSizeMargin = 1 << 20;               // allowed beyond the manifest's size
inline constexpr int64_t kUnsizedLimit = int64_t{512} << 20;  // when the manifest gives no size

// The HTTP client of the manifest, signature and installer downloads.
// Redirects are followed (over http and https only); server certificates are
// verified.
struct HTTPClient {
  // The whole exchange, body included; zero: no limit.
  std::chrono::milliseconds Timeout{0};
  // The proxy of a URL ("" for none). Unset: the standard proxy environment
  // variables.
  api::ProxyFunc Proxy{};
};

// The result of one check.
struct Check {
  bool Available = false;  // the Tarnel offers a release newer than this build
  std::string Version{};
  std::string URL{};
  std::string Notes{};
  std::string Path{};      // the downloaded and verified installer
  std::string Error{};     // why the query or the download failed
  bool ByService = false;  // not downloaded because Defer said so

  json::Ordered ToJson() const;
  bool operator==(const Check&) const = default;
};

class Updater {
 public:
  api::Client Client{};
  std::optional<Logger> Log{};  // standard error when unset
  std::string Dir{};            // the configuration folder; downloads go to its "updates"
  Duration Every{};             // between checks in Run; 24 hours when zero
  std::function<void(const update::Check&)> OnCheck{};
  std::optional<HTTPClient> HTTP{};  // unset: 120 s for the manifest and signature, 600 s for the installer
  std::string ReleaseKey{};          // Base64; the built-in key when empty
  std::function<bool()> Defer{};     // true: report a newer release without downloading it
  Duration First{};                  // wait before the first check in Run
  // The running build's version; api::kProgramVersion when empty.
  std::string BuildVersion{};

  // Checks after First, then every Every, until the context ends.
  void Run(const Context& ctx);
  // One check; every path ends by handing the result to OnCheck.
  update::Check check(const Context& ctx);

  // The installer of one release, downloaded (or one already here reused)
  // and verified against the signed manifest: its path.
  Result<std::filesystem::path> download(const Context& ctx, const api::Release& rel);

  struct Signed {
    std::string SHA256;  // lower case
    int64_t Bytes = 0;
  };
  // The hash and size the signed manifest gives for the installer's name.
  Result<Signed> manifestSHA256(const Context& ctx, const api::Release& rel, std::string_view name);
  // A small document, read up to limit bytes; what lies beyond is not read.
  Result<std::string> fetch(const Context& ctx, const std::string& url, int64_t limit);
  std::string highestSeen() const;
  Error rememberSeen(std::string_view version) const;

  std::filesystem::path updatesDir() const;

 private:
  const Logger& log();
  update::Check checkOnce(const Context& ctx);
  std::optional<Logger> fallback_log_;
};

// Whether version a is newer than version b: the three numbers in order, and
// for equal numbers a release is newer than a pre-release of it.
bool Newer(std::string_view a, std::string_view b);

struct Version {
  uint64_t Major = 0, Minor = 0, Patch = 0;
  std::string Pre{};  // what follows the first "-" or "+"
  bool operator==(const Version&) const = default;
};
// One leading "v" or "V" dropped, the pre-release text cut off at the first
// "-" or "+", then up to three dot-separated numbers (missing ones are 0).
Version parse(std::string_view text);

// Lower-case hex SHA-256 of the file's content.
Result<std::string> fileSHA256(const Context& ctx, const std::filesystem::path& path);

// The window's interactive install of a downloaded installer for the running
// executable: Windows Installer with its progress window, and the program
// started again once it has been replaced. Only an installer that a check of
// this process verified against a signed manifest, unchanged since, is
// installed.
Error Install(const std::filesystem::path& installer);

// What to start again after an update: the nearest of the path and its
// parent folders whose name ends in ".app", else the path itself.
std::string launchTarget(std::string_view path);

}  // namespace tarnel::update
