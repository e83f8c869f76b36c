// What the printing analysis's files share among themselves (and no one else
// uses): the checks of a run before they start, and the texts its reports send.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/maint/analysis.hpp"

namespace tarnel::maint {

// The five checks in their order, each pending.
std::vector<AnalysisCheck> pendingChecks();
// A run's Spanish lines as a JSON array.
json::Value linesValue(const std::vector<AnalysisCheck>& checks);
// The target in a finding's key: "todas" for every queue.
std::string targetKey(const std::string& target);

}  // namespace tarnel::maint
