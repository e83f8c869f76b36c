// The checking loop and one check.
#include "internal/update/update.hpp"

#include "internal/base/task.hpp"

namespace tarnel::update {

// Runs update checks on a timer and puts each outcome in one Check. Run repeats check, which hands
// the result of checkOnce to OnCheck; checkOnce asks for the latest release, compares versions,
// then defers to the service or downloads the installer. A failure ends up as text in Check::Error
// and doesn't stop the loop.
json::Ordered Check::ToJson() const {
  json::Ordered o = json::Ordered::object();
  json::Put(o, "available", Available);
  json::Put(o, "version", Version);
  json::Put(o, "url", URL);
  json::Put(o, "notes", Notes);
  json::Put(o, "path", Path);
  json::Put(o, "error", Error);
  json::Put(o, "by_service", ByService);
  return o;
}

const Logger& Updater::log() {
  if (Log) return *Log;
  if (!fallback_log_) fallback_log_ = Logger::Stderr();
  return *fallback_log_;
}

void Updater::Run(const Context& ctx) {
  (void)log();  // not an error: makes the fallback logger before the rounds use it
  LoopOptions opt;
  opt.first = First > Duration::zero() ? First : Duration::zero();
  // Zero or less counts as unset and gives 24 hours.
  opt.every = Every > Duration::zero() ? Every : Duration(std::chrono::hours(24));
  // Not an error: each check is logged and reported inside.
  RunLoop(ctx, opt, [&] { (void)check(ctx); });
}

Check Updater::check(const Context& ctx) {
  update::Check c = checkOnce(ctx);
  if (OnCheck) OnCheck(c);
  return c;
}

Check Updater::checkOnce(const Context& ctx) {
  update::Check c;

  std::string_view running = BuildVersion.empty() ? api::kProgramVersion : std::string_view(BuildVersion);
  // A development build returns an empty Check before any request goes out.
  if (running == kDevVersion) return c;
  Result<std::optional<api::Release>> rel = api::LatestRelease(ctx, Client, "windows", "amd64");
  if (!rel) {
    c.Error = rel.error().Text();
    return c;
  }
  if (!*rel || !Newer((*rel)->Version, running)) return c;
  const api::Release& r = **rel;
  c.Available = true;
  c.Version = r.Version;
  c.URL = r.URL;
  c.Notes = r.Notes.value_or("");
  // Available and the release fields are set before this, so a deferred check still announces the
  // version, with Path empty.
  if (Defer && Defer()) {
    c.ByService = true;
    return c;
  }
  Result<std::filesystem::path> path = download(ctx, r);
  if (!path) {
    c.Error = path.error().Text();
    log().Warn("update: download failed", {{"version", c.Version}, {"error", c.Error}});
  } else {
    c.Path = path->string();
    log().Info("update ready", {{"version", c.Version}, {"path", c.Path}});
  }
  return c;
}

}  // namespace tarnel::update
