// The agent's activity log: what it does for the Tarnel besides uploads (print
// jobs, output files, data runs and writes, edited documents), one Event per
// thing. A feature notes an entry when the work starts and marks it when the
// work ends. A failure of the store is logged here and never returned, so
// that the work that writes the log never fails because of it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.hpp"
#include "internal/history/event.hpp"
#include "internal/history/store.hpp"

namespace tarnel::history {

// The kinds of entry the features write, which the window's activity screen
// also filters by.
inline constexpr std::string_view KindPrint = "print";
inline constexpr std::string_view KindOutput = "output";
inline constexpr std::string_view KindDataRun = "data_run";
inline constexpr std::string_view KindDataWrite = "data_write";
inline constexpr std::string_view KindEdit = "edit";

class ActivityLog {
 public:
  // changed tells the window that something changed; it runs on the caller's
  // thread and may be empty. store must outlive this.
  ActivityLog(Store& store, Logger log, std::function<void()> changed = {})
      : store_(store), log_(std::move(log)), changed_(std::move(changed)) {}

  // Writes the entry (its time now when unset) and returns its id; 0 when it
  // could not be written. An entry with the reference of one already written
  // for the account and kind replaces that one and keeps its id.
  int64_t note(Event event) const;

  // Sets the entry's state and error, and its detail when one is given. Id 0,
  // an entry note could not write, is ignored.
  void mark(int64_t id, std::string_view state, std::string_view error,
            const std::optional<JsonMap>& detail = std::nullopt) const;

  // The account's latest entries of the kinds (all kinds when none), newest
  // first, at most limit (200 when limit <= 0). An empty account id, no
  // account being active, gives none.
  std::vector<Event> recentEvents(std::string_view account_id, int limit,
                                  const std::vector<std::string>& kinds) const;

  // As recentEvents, keeping only entries whose title, target or error holds
  // the search text when it is not blank.
  std::vector<Event> Events(std::string_view account_id, const std::vector<std::string>& kinds,
                            std::string_view search, int limit) const;

 private:
  void changed() const {
    if (changed_) changed_();
  }

  Store& store_;
  Logger log_;
  std::function<void()> changed_;
};

}  // namespace tarnel::history
