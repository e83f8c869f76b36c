// Links of the morviktarnel URL scheme, by which the Tarnel's web application
// hands work to this computer: morviktarnel://connect?code=... pairs it, and
// morviktarnel://edit?ref=...&tarnel=...&tenant=... opens a document for
// editing. The module parses such links, finds one among command-line
// arguments, registers the scheme for the current user so that a click
// starts this program, and keeps a log of the links received.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::deeplink {

inline constexpr std::string_view kScheme = "morviktarnel";

inline const Error ErrNotALink = NewError("not an morviktarnel:// link");

// A parsed link. The record has no JSON keys of its own: the page receives
// the field names.
struct Link {
  std::string Action{};  // lower case: "connect", "edit", or any other word
  std::string Code{};    // first value of the query key "code"
  std::string Tarnel{};  // first value of "tarnel"
  std::string Ref{};     // first value of "ref"
  std::string Tenant{};  // first value of "tenant"
  std::string Raw{};     // the text exactly as received

  json::Ordered ToJson() const;
  bool operator==(const Link&) const = default;
};

// Reads a link (trimmed of blanks first). A text that is not a URL gives the
// URL reader's error, a URL of another scheme ErrNotALink; both with an empty
// Link. Neither error repeats a pairing code.
Result<Link> Parse(std::string_view text);

// The first argument whose lower-case form begins with "morviktarnel:",
// unchanged; empty and false when there is none.
std::pair<std::string, bool> Find(const std::vector<std::string>& args);

// The text with the value of every query parameter "code" left out (the key
// and its "=" stay), so that a pairing code is never written down.
std::string WithoutCode(std::string_view text);

// LOCALAPPDATA (or the platform's stand-in for it), then "MORVIK Tarnel
// Local", then "deeplink.log"; relative when no such folder is known.
std::filesystem::path LogPath();

// How a link reached the program, as the log writes it.
inline constexpr std::string_view kViaFirstLaunch = "first-launch-arg";
inline constexpr std::string_view kViaSecondInstance = "second-instance";
inline constexpr std::string_view kViaURLEvent = "os-url-event";

// Appends one JSON line to the log: {"at", "pid", "url" (WithoutCode), "via"}.
// Never fails towards the caller: a log that cannot be written is skipped.
void Record(std::string_view text, std::string_view via);

// Registers the scheme for the current user, pointing at the running
// executable as `<exe> run <link>`. Windows: the keys under
// Software\Classes\morviktarnel. Elsewhere: a desktop entry handling
// x-scheme-handler/morviktarnel in $XDG_DATA_HOME/applications.
Error Register();

// The line Record writes for these values (without its line end).
std::string logLine(std::string_view at, int64_t pid, std::string_view text, std::string_view via);

// The Exec value of the desktop entry for the executable at path.
Result<std::string> desktopExec(std::string_view path);

}  // namespace tarnel::deeplink
