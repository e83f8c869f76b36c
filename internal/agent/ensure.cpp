// Start with the session and the "Send to" entry, set up once, by itself,
// after this computer is paired (the window's switches are the Desk's). The
// registry, the files and the PowerShell child take time, so none of this
// runs under a lock.
#include "internal/agent/ensure.hpp"

#include "internal/autostart/autostart.hpp"
#include "internal/config/config.hpp"
#include "internal/sendto/sendto.hpp"

namespace tarnel::agent {

void EnsureAutostart(config::File& cfg, const Logger& log, bool service) {
  if (service || cfg.AutostartDecided() || !cfg.Active()) return;
  // A person who opted out decided, even if config.json never learnt it
  // (its saving failed): turning start with the session on again would
  // undo their choice.
  if (!autostart::Suppressed()) {
    if (Error err = autostart::Enable()) {
      log.Warn("autostart could not be enabled", {{"error", err}});
      return;
    }
  }
  cfg.SetAutostartDecided(true);
  if (Error err = cfg.Save()) log.Warn("config: the autostart choice could not be saved", {{"error", err}});
  EnsureSendTo(cfg, log, service);
}

void EnsureSendTo(config::File& cfg, const Logger& log, bool service) {
  if (service || cfg.SendToInstalled() || !cfg.Active()) return;
  if (Error err = sendto::Install()) {
    log.Warn("send-to entry could not be installed", {{"error", err}});
    return;
  }
  cfg.SetSendToInstalled(true);
  // Unsaved, the next start installs the entry again, which leaves it as it is.
  if (Error err = cfg.Save()) log.Warn("config: the send-to choice could not be saved", {{"error", err}});
}

}  // namespace tarnel::agent
