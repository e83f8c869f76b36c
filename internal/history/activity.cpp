// The activity log over the local store.
#include "internal/history/activity.hpp"

#include "internal/base/timeutil.hpp"

namespace tarnel::history {

// The event is taken by value, so setting its time does not touch the caller's copy. On failure
// the window is not told, and the returned 0 can be handed straight to mark, which ignores it.
int64_t ActivityLog::note(Event event) const {
  if (timeutil::IsZero(event.At)) event.At = Now();
  Result<int64_t> id = store_.Add(event);
  if (!id) {
    log_.Warn("history: the event could not be written",
              {{"kind", event.Kind}, {"ref", event.Ref}, {"error", id.error()}});
    return 0;
  }
  changed();
  return *id;
}

void ActivityLog::mark(int64_t id, std::string_view state, std::string_view error,
                       const std::optional<JsonMap>& detail) const {
  if (id == 0) return;
  if (Error e = store_.Update(id, state, error, detail)) {
    log_.Warn("history: the event could not be updated", {{"id", id}, {"error", e}});
  }
  changed();
}

// Same query with an empty search text; note that limit and kinds swap places in the call.
std::vector<Event> ActivityLog::recentEvents(std::string_view account_id, int limit,
                                             const std::vector<std::string>& kinds) const {
  return Events(account_id, kinds, "", limit);
}

std::vector<Event> ActivityLog::Events(std::string_view account_id, const std::vector<std::string>& kinds,
                                       std::string_view search, int limit) const {
  // Returns before the store is asked, so having no active account logs nothing.
  if (account_id.empty()) return {};
  Result<std::vector<Event>> events = store_.Events(account_id, kinds, search, limit);
  if (!events) {
    log_.Warn("history: the events could not be read", {{"error", events.error()}});
    // To the caller a failed read looks like an empty log; only the warning tells them apart.
    return {};
  }
  return std::move(*events);
}

}  // namespace tarnel::history
