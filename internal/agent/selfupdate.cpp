// Self-update: the agent's side of it, one loop for the life of Run in the
// service. The loop's logic is update::ServiceSelfUpdate; here it is handed
// the folder, the release client and the status file, and its notice joins
// the agent's.
#include "internal/update/selfupdate.hpp"
#include "internal/agent/features.hpp"
#include "internal/agent/service_status.hpp"
#include "internal/api/api.hpp"
#include "internal/api/proxy.hpp"
#include "internal/config/config.hpp"

namespace tarnel::agent {

namespace {

class SelfUpdate : public Feature {
 public:
  explicit SelfUpdate(const FeatureParams& p) : p_(p), su_(options()) {}
  std::string_view Name() const override { return "self_update"; }
  void Run(const Context& ctx) override {
    if (!p_.Service) return;
    p_.Log.Debug("loop started", {{"loop", "self_update"}});
    su_.Run(ctx);
  }
  std::vector<notice::Notice> Notices() const override { return su_.Notices(); }

 private:
  update::ServiceSelfUpdate::Options options() {
    update::ServiceSelfUpdate::Options o;
    if (p_.Cfg) o.Dir = p_.Cfg->Path().parent_path();
    o.Log = p_.Log;
    o.Client = [this] { return releaseClient(); };
    o.Changed = [this] {
      if (p_.Status) p_.Status->SelfUpdate(su_.View());
      if (p_.Changed) p_.Changed();
    };
    return o;
  }

  // The active account's Tarnel, else the build's; no token: the release
  // query needs none.
  api::Client releaseClient() const {
    std::string base;
    std::string proxy;
    if (p_.Cfg) {
      if (std::optional<config::Account> a = p_.Cfg->Active()) base = a->Tarnel;
      proxy = p_.Cfg->Proxy();
    }
    if (base.empty()) base = config::TarnelURL(config::BuiltInTarnel());
    return api::New(base, {api::WithLogger(p_.Log), api::WithProxy(proxy)});
  }

  const FeatureParams p_;
  update::ServiceSelfUpdate su_;
};

}  // namespace

std::unique_ptr<Feature> SelfUpdateFeature(const FeatureParams& p) {
  return std::make_unique<SelfUpdate>(p);
}

}  // namespace tarnel::agent
