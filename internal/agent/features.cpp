/*
 * Pairs each feature's name with the factory that makes it by default, in two lists, one for a
 * session and one for the agent itself.
 */
#include "internal/agent/features.hpp"

namespace tarnel::agent {

// The names are string literals, so the string_view in each entry stays valid after the list is
// gone.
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

}  // namespace tarnel::agent
