// Start with the session and the "Send to" entry: set up once, by itself,
// after this computer is paired, and switched from the window's settings. The
// registry, the files and the PowerShell child take time, so none of this
// runs under the main lock.
#include "internal/agent/agent.hpp"
#include "internal/autostart/autostart.hpp"
#include "internal/sendto/sendto.hpp"

namespace tarnel::agent {

Error Agent::SetAutostart(bool on) {
  Error err = on ? autostart::Enable() : autostart::Disable();
  // Settled whatever happened: the agent never turns it on by itself again.
  cfg_->SetAutostartDecided(true);
  (void)cfg_->Save();
  changed();
  return err;
}

Error Agent::SetSendTo(bool on) {
  Error err = on ? sendto::Install() : sendto::Remove();
  if (err) return err;
  cfg_->SetSendToInstalled(on);
  (void)cfg_->Save();
  changed();
  return {};
}

void Agent::ensureAutostart() {
  if (Service || cfg_->AutostartDecided() || !cfg_->Active()) return;
  if (Error err = autostart::Enable()) {
    Log.Warn("autostart could not be enabled", {{"error", err}});
    return;
  }
  cfg_->SetAutostartDecided(true);
  (void)cfg_->Save();
  ensureSendTo();
}

void Agent::ensureSendTo() {
  if (Service || cfg_->SendToInstalled() || !cfg_->Active()) return;
  if (Error err = sendto::Install()) {
    Log.Warn("send-to entry could not be installed", {{"error", err}});
    return;
  }
  cfg_->SetSendToInstalled(true);
  (void)cfg_->Save();
}

}  // namespace tarnel::agent
