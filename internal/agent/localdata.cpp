// Data connections: the session's side of them. The logic is internal/localdata's;
// here its objects are made from what the session hands its features.
#include "internal/localdata/localdata.hpp"
#include "internal/agent/agent_features.hpp"
#include "internal/agent/features.hpp"
#include "internal/api/config.hpp"
#include "internal/config/config.hpp"
#include "internal/print/state.hpp"

namespace tarnel::agent {

namespace {

localdata::Connections::Options connectionOptions(const FeatureParams& p) {
  localdata::Connections::Options o;
  o.Cfg = p.Cfg;
  o.Secrets = p.Secrets.get();
  o.Store = p.Store;
  o.Client = [c = p.Client] { return c; };
  o.Remote = p.Remote ? p.Remote : [] { return std::shared_ptr<const api::Config>(); };
  o.AccountID = [id = p.AccountID] { return id; };
  o.Changed = p.Changed;
  o.Refresh = [refresh = p.RefreshConfig, log = p.Log] {
    if (!refresh) return;
    if (Error e = refresh(false)) log.Debug("data: the config could not be pulled", {{"error", e.Text()}});
  };
  o.Log = p.Log;
  return o;
}

// Registers every connection once, after the session's first pull.
class DataConnections : public Feature {
 public:
  explicit DataConnections(const FeatureParams& p) : p_(p), conns_(connectionOptions(p)) {}
  // The window's registrations under way may use this session's client.
  ~DataConnections() override {
    if (p_.Shared) p_.Shared->Data().Wait();
  }
  std::string_view Name() const override { return "data_connections"; }
  void Run(const Context& ctx) override {
    p_.Log.Debug("loop started", {{"loop", "data_connections"}});
    if (!p_.Client || !p_.Cfg) return;
    conns_.RegisterAll(ctx);
  }

 private:
  const FeatureParams p_;
  localdata::Connections conns_;
};

// The runs and writes of one session, pulled by its printing pass.
struct DataWork {
  localdata::Connections conns;
  localdata::Runner runner;
  explicit DataWork(const FeatureParams& p)
      : conns(connectionOptions(p)),
        runner({.Client = p.Client,
                .Conns = &conns,
                .Store = p.Store,
                .AccountID = p.AccountID,
                .Emit = p.Emit,
                .Disconnected = p.Disconnected,
                .Changed = p.Changed,
                .Log = p.Log}) {}
};

localdata::Runner::Claims claimsOf(print::printingState& st) {
  return {[&st](const std::string& k) { return st.claim(k); },
          [&st](const std::string& k) { st.release(k); }};
}

}  // namespace

DataHooks DataRunHooks(const FeatureParams& p) {
  DataHooks h;
  if (!p.Client || !p.Cfg) return h;
  auto work = std::make_shared<DataWork>(p);
  h.Runs = [w = work.get()](const Context& ctx, print::printingState& st) {
    w->runner.PullRuns(ctx, claimsOf(st));
  };
  h.Writes = [w = work.get()](const Context& ctx, print::printingState& st) {
    w->runner.PullWrites(ctx, claimsOf(st));
  };
  h.Keep = std::move(work);
  return h;
}

std::unique_ptr<Feature> DataConnectionsFeature(const FeatureParams& p) {
  return std::make_unique<DataConnections>(p);
}

}  // namespace tarnel::agent
