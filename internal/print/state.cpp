/*
 * Checking and inserting a key happen under one lock, so rival claims have a single winner.
 */
#include "internal/print/state.hpp"

namespace tarnel::print {

bool printingState::claim(const std::string& key) {
  std::lock_guard lock(mu);
  return inFlight.insert(key).second;
}

void printingState::release(const std::string& key) {
  std::lock_guard lock(mu);
  inFlight.erase(key);
}

}  // namespace tarnel::print
