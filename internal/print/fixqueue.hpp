// Repairs of one local print queue (back online, resumed, removed, jobs
// cleared, off a WSD port, the spooler started, pointed at a new address),
// each a PowerShell script built by a pure function that ends by writing
// "OK". A refusal for lack of rights comes back as ErrNeedsAdmin, so that a
// person's process can ask for administrator rights and run the same repair
// through the fix-queue helper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/print/install_helper.hpp"

namespace tarnel::print {

inline const Error ErrNeedsAdmin = NewError("print: this needs administrator rights");
inline const Error ErrFixNotApplicable = NewError("print: that fix does not apply on this system");
inline const Error ErrNotAnAddress = NewError("print: not an IP address or a host name");
inline const Error ErrQueueMoved = NewError("print: the queue no longer points at the old address");

// One repair order; its JSON form is the fix helper's spec file.
struct FixSpec {
  std::string Action{};  // online, resume, remove, clear_jobs, wsd_to_tcp, start_spooler, repoint
  std::string Queue{};
  std::string Host{};             // wsd_to_tcp
  std::vector<int64_t> JobIDs{};  // clear_jobs
  std::string From{}, To{};       // repoint

  // {"action","queue","host"?,"job_ids"?,"from"?,"to"?}
  json::Ordered ToJson() const;
  static Result<FixSpec> FromJson(const json::Value& v);
  bool operator==(const FixSpec&) const = default;
};

// The script of a repair other than repoint; ErrFixNotApplicable or
// ErrNotAnAddress when there is nothing to run.
Result<std::string> fixScript(const FixSpec& spec);
std::string cancelJobScript(std::string_view queue, int64_t id);

// Applies the repair within 90 seconds (repoint bounds itself). No error
// when it was made, or for repoint when the queue had already moved.
Error FixQueue(const Context& ctx, const FixSpec& spec);
Error CancelJob(const Context& ctx, const std::string& queue, int64_t id);

// Whether PowerShell's answer shows a refusal for lack of rights.
bool needsAdmin(std::string_view text);

// ---- the elevated helper ----------------------------------------------------

// The repair run through the hook as "fix-queue --spec-file … --result-file …"
// from a new exchange folder, which is gone when this returns.
Error fixElevated(const Context& ctx, const FixSpec& spec, const ElevateFunc& elevate);
// The helper's work: reads the spec file, deletes it, repairs.
Error fixFromSpec(const std::filesystem::path& path);

}  // namespace tarnel::print
