#include "internal/agent/features.hpp"

namespace tarnel::agent {

std::vector<NamedFeature> SessionFeatures() {
  // The virtual printer first: it was started before the loops.
  return {
      {"printer", VirtualPrinterFeature},
      {"printing", PrintingFeature},
      {"fleet", FleetFeature},
      {"panels", PanelsFeature},
      {"print_log", PrintLogFeature},
      {"repoints", RepointsFeature},
      {"installs", InstallsFeature},
      {"findings", FindingsFeature},
      {"maintenance", MaintenanceFeature},
      {"fix_orders", FixOrdersFeature},
      {"net_queues", NetQueuesFeature},
      {"operations", OperationsFeature},
      {"data_connections", DataConnectionsFeature},
  };
}

std::vector<NamedFeature> OwnFeatures() {
  return {{"self_update", SelfUpdateFeature}};
}

void LoopFeature::Run(const Context& ctx) {
  if (spec_.ServiceOnly && !p_.Service) return;
  p_.Log.Debug("loop started", {{"loop", spec_.Name}});
  RunLoop(ctx,
          {.first = spec_.First,
           .every = every(),
           .kick = spec_.Kicked ? &kick_ : nullptr,
           .kick_ends_first_delay = spec_.KickEndsFirstDelay},
          [] {});
}

}  // namespace tarnel::agent
