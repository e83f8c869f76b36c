// Notices: why the agent is not doing something it was asked to do, or what
// stands in the way of doing it well. A notice is held as a catalogue key
// with named arguments and rendered only when shown, in the language the
// person chose, so that a change of language applies to notices already held.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace tarnel::notice {

// The catalogue's keys.
inline constexpr std::string_view FolderNotRegistered = "folder.not_registered";         // name, path
inline constexpr std::string_view FolderDeleteNotAllowed = "folder.delete_not_allowed";  // name
inline constexpr std::string_view FolderForbidden = "folder.forbidden";                  // name, path
inline constexpr std::string_view OutputNotRegistered = "output.not_registered";         // name, path
inline constexpr std::string_view PrinterPinInTheClear = "printer.pin_in_the_clear";     // printer
inline constexpr std::string_view ServiceNoPrinters = "service.no_printers";
inline constexpr std::string_view ServiceNoSumatra = "service.no_sumatra";
inline constexpr std::string_view ServiceUpdateFailed = "service.update_failed";  // version, error

// Argument name to text value.
using Args = std::map<std::string, std::string>;

struct Notice {
  std::string Key{};
  notice::Args Args{};

  // {"key": ..., "args": {...}}, "args" left out when empty.
  json::Ordered ToJson() const;
  static Result<Notice> FromJson(const json::Value& v);

  bool operator==(const Notice&) const = default;
};

// A notice of key whose arguments are given two by two as name and value; a
// last name without a value is ignored.
Notice New(std::string_view key, const std::vector<std::string>& pairs = {});

// Makes language ("es" or "en") the process's language for rendering; any
// other value, the empty text included, is ignored. "es" at start.
void SetLanguage(std::string_view language);

// The key's text in the current language (else in Spanish, else the key
// itself), each ":name" replaced by its argument, longer names first so that
// ":names" is never taken for ":name" followed by "s". A placeholder without
// an argument stays as it is written.
std::string Text(std::string_view key, const Args& args = {});

// The rendered texts in order; nothing (JSON null) for no notice at all.
std::optional<std::vector<std::string>> Texts(const std::vector<Notice>& notices);

// ---- the held-job code check of the printers shared with the Tarnel ----

// The host part of a printer's URI, without port, IPv6 brackets and one
// trailing dot; a leading "papercut:" is looked through. Empty when the text
// is not a URL with a host.
std::string HostOf(std::string_view uri);

// Whether the printer's host lies on this network: no host; a loopback,
// private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local address; a
// name without a dot or ending in ".local".
bool IsLocalNetwork(std::string_view uri);

// One local queue as the check sees it: its capabilities being its own when
// known, else those cached for its name.
struct PinQueue {
  std::string Name{};
  std::string URI{};
  std::optional<bool> Pin{};     // takes a held-job code
  std::optional<bool> Secure{};  // the connection to it is encrypted
};

// A printer.pin_in_the_clear notice for each shared queue that takes a code
// over a connection that is not known to be encrypted, away from this
// network; sorted by printer name. shared maps queue names to their shared
// flag; nothing while it is undecided (nullopt).
std::vector<Notice> PinNotices(const std::optional<std::map<std::string, bool>>& shared,
                               const std::vector<PinQueue>& queues);

}  // namespace tarnel::notice
