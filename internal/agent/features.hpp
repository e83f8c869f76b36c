// The features the agent makes when the host leaves their factory unset; the
// lists below are the one place that names them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/feature.hpp"
#include "internal/base/task.hpp"
#include "internal/maint/analysis.hpp"
#include "internal/print/printing.hpp"

namespace tarnel::agent {

struct NamedFeature {
  std::string_view Name;
  FeatureFactory Make;
};

// The session's features, in the order they start.
std::vector<NamedFeature> SessionFeatures();
// The agent's own, which live as long as Run.
std::vector<NamedFeature> OwnFeatures();

// The finding types of queues, which maintenance clears when their subject is gone.
const std::set<std::string, std::less<>>& QueueFindingTypes();
// The methods the panel relay lets through.
const std::set<std::string, std::less<>>& PanelMethods();

// The data runs and writes of a session, as the printing pass pulls them;
// Keep holds what the two use (destroyed last, after their tasks are joined).
struct DataHooks {
  std::shared_ptr<void> Keep;
  std::function<void(const Context&, print::printingState&)> Runs, Writes;
};
DataHooks DataRunHooks(const FeatureParams& p);

// One factory per feature file.
std::unique_ptr<Feature> PrintingFeature(const FeatureParams& p);
// The printing loop with its own print operation in place of the backend's.
std::unique_ptr<Feature> PrintingFeatureWith(const FeatureParams& p, print::Printer print);
std::unique_ptr<Feature> PrintLogFeature(const FeatureParams& p);
std::unique_ptr<Feature> InstallsFeature(const FeatureParams& p);
std::unique_ptr<Feature> VirtualPrinterFeature(const FeatureParams& p);
std::unique_ptr<Feature> FleetFeature(const FeatureParams& p);
std::unique_ptr<Feature> PanelsFeature(const FeatureParams& p);
std::unique_ptr<Feature> RepointsFeature(const FeatureParams& p);
std::unique_ptr<Feature> FindingsFeature(const FeatureParams& p);
std::unique_ptr<Feature> MaintenanceFeature(const FeatureParams& p);
std::unique_ptr<Feature> FixOrdersFeature(const FeatureParams& p);
std::unique_ptr<Feature> NetQueuesFeature(const FeatureParams& p);
std::unique_ptr<Feature> OperationsFeature(const FeatureParams& p);

// The printing analysis's options over the agent's outbox and maintenance
// state: the Tarnel's repoint orders and SNMP settings, and the fix calls
// through the running session's client (client gives null without one).
maint::Analysis::Options AnalysisOptions(const Logger& log, bool service, const config::File* cfg,
                                         maint::Outbox* findings, maint::Maintenance* state,
                                         std::function<std::shared_ptr<const api::Config>()> remote,
                                         std::function<const api::Client*()> client,
                                         std::function<void()> changed);
std::unique_ptr<Feature> DataConnectionsFeature(const FeatureParams& p);
std::unique_ptr<Feature> SelfUpdateFeature(const FeatureParams& p);

}  // namespace tarnel::agent
