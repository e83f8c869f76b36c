// The agent's operations on the editing of the Tarnel's documents: one edit
// Manager for the life of the process, driven by the window, whose sessions
// send through the running agent session's client and end with it.
#include "internal/agent/agent.hpp"
#include "internal/agent/session.hpp"
#include "internal/history/activity.hpp"

namespace tarnel::agent {

edit::Manager& Agent::EditManager() {
  std::lock_guard lock(mu_);
  if (!edits_) {
    auto m = std::make_shared<edit::Manager>();
    m->Dir = dir_ / "spool";
    m->Log = log_;
    m->InUse = opt_.EditInUse;
    m->Open = opt_.EditOpen;
    m->Confirm = opt_.EditConfirm;
    std::optional<config::Account> active = cfg_->Active();
    m->Tarnel =
        active && !active->Tarnel.empty() ? active->Tarnel : config::TarnelURL(config::BuiltInTarnel());
    m->OnChange = [this](const edit::Session& s) {
      noteEdit(s);
      emit("edit", std::any(s));
    };
    edits_ = std::move(m);
  }
  return *edits_;
}

void Agent::noteEdit(const edit::Session& s) {
  std::optional<config::Account> active = cfg_->Active();
  if (!active || !store_) return;
  history::Event ev{.AccountID = active->ID,
                    .Kind = std::string(history::KindEdit),
                    .Ref = s.ID,
                    .Title = s.Title.empty() ? s.FileName : s.Title,
                    .Target = s.Ref,
                    .State = s.State,
                    .Error = s.Error,
                    .Detail = {{"file_name", s.FileName}, {"version", s.Version}},
                    .At = s.StartedAt};
  history::ActivityLog(*store_, log_, [this] { changed(); }).note(std::move(ev));
}

edit::Manager::Started Agent::StartEdit(const Context& /*ctx*/, const std::string& ref) {
  // The session's context, not the caller's: the watch ends with the session.
  return WithSession([&](Session& s) { return EditManager().Start(s.ctx(), s.client, ref); });
}

Error Agent::FinishEdit(const Context& ctx, const std::string& id) {
  return WithSession([&](Session& s) { return EditManager().Finish(ctx, s.client, id); });
}

std::vector<edit::Session> Agent::Edits() {
  return EditManager().Sessions();
}

void Agent::DiscardEdit(const std::string& id) {
  EditManager().Discard(id);
}

void Agent::RetryEdit(const std::string& id) {
  EditManager().Retry(id);
}

}  // namespace tarnel::agent
