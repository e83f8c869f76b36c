// The person's switches and the update on offer. The registry, the files and
// the PowerShell child behind the switches take time, so none of this runs
// under a lock.
#include "internal/agent/desk.hpp"

#include "internal/agent/session.hpp"
#include "internal/agent/state.hpp"
#include "internal/autostart/autostart.hpp"
#include "internal/config/config.hpp"
#include "internal/sendto/sendto.hpp"

namespace tarnel::agent {

Desk::Desk(DeskParams p) : p_(std::move(p)) {}

void Desk::changed() const {
  if (p_.Changed) p_.Changed();
}

void Desk::SetPaused(bool paused) {
  // Set before the session is looked for: a session that starts after it
  // reads the pause when it applies its configuration.
  bool by_tarnel = p_.Held->SetPausedLocally(paused);
  if (std::shared_ptr<Session> s = p_.Current ? p_.Current() : nullptr) {
    if (paused || by_tarnel) {
      s->Uploader().Pause();
    } else {
      s->Uploader().Resume();
    }
  }
  changed();
}

bool Desk::Paused() const {
  return p_.Held->PausedLocally();
}

Error Desk::SetAutostart(bool on) {
  Error err = on ? autostart::Enable() : autostart::Disable();
  // Settled whatever happened: the agent never turns it on by itself again.
  p_.Cfg->SetAutostartDecided(true);
  Error saved = p_.Cfg->Save();
  if (saved) p_.Log.Warn("config: the autostart choice could not be saved", {{"error", saved}});
  changed();
  if (err) return err;
  // The switch took effect; the person still learns it may not be remembered.
  if (saved) return Errorf("the choice could not be saved: %w", saved);
  return {};
}

Error Desk::SetSendTo(bool on) {
  Error err = on ? sendto::Install() : sendto::Remove();
  if (err) return err;
  p_.Cfg->SetSendToInstalled(on);
  Error saved = p_.Cfg->Save();
  changed();
  if (saved) {
    p_.Log.Warn("config: the send-to choice could not be saved", {{"error", saved}});
    return Errorf("the choice could not be saved: %w", saved);
  }
  return {};
}

void Desk::SetUpdate(std::shared_ptr<const UpdateView> update) {
  {
    std::lock_guard lock(mu_);
    update_ = std::move(update);
  }
  changed();
}

std::shared_ptr<const UpdateView> Desk::Update() const {
  std::lock_guard lock(mu_);
  return update_;
}

}  // namespace tarnel::agent
