#include "internal/history/store.hpp"
#include "internal/history/store_internal.hpp"

namespace tarnel::history {

namespace {
// Finished uploads are kept this long whatever age housekeeping passes, so the
// window can still count what went up today.
constexpr int64_t kFinishedRowsKeptMs = 24LL * 60 * 60 * 1000;
}  // namespace

Error Store::Prune(std::chrono::milliseconds age) {
  Lock l(*this);
  if (!l.ok()) return ErrClosed;
  const int64_t now = nowMillis();
  const int64_t cutoff = now - age.count();
  if (Error e = db_.Run("DELETE FROM jobs WHERE received_at > 0 AND received_at < ?", cutoff)) return e;
  if (Error e = db_.Run("DELETE FROM events WHERE at > 0 AND at < ?", cutoff)) return e;
  return db_.Run("DELETE FROM queue WHERE state IN (?, ?) AND updated_at < ?", StateSent, StateGone,
                 now - kFinishedRowsKeptMs);
}

}  // namespace tarnel::history
