// The agent's metrics, in the Prometheus text format: counters and
// histograms fed as calls and requests happen, and gauges read from the
// index, its sync, the reclaimer and /proc when a page is asked for. Label
// values come from small fixed sets (commands, outcomes, verbs, Range
// names), never from containers or addresses.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/cni/plugin_error.h"

namespace prometheus {
class Counter;
class Histogram;
class Registry;
}  // namespace prometheus

namespace plova::agent {

class Index;
struct SyncStats;
struct ReclaimStats;

// Where the figures read at each page come from. Null or empty: not shown.
struct MetricSources {
  const Index* index = nullptr;
  const SyncStats* ranges = nullptr;
  const SyncStats* leases = nullptr;
  std::function<const ReclaimStats*()> reclaimer;  // null while it does not run
  std::function<bool()> leading;
  std::string alone_tally;  // the plugins' calls made alone (cmd/plova-ipam/alone.h)
};

class Metrics {
 public:
  explicit Metrics(MetricSources sources);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A CNI call the agent carried out for a plugin, with its error if any.
  void served(std::string_view command, const std::optional<cni::PluginError>& error,
              std::chrono::nanoseconds took);
  // One request to the API server (kube::TransportOptions::observe).
  void apiRequest(std::string_view method, std::string_view path, long status,
                  std::chrono::nanoseconds took);

  // The page. Takes the plugins' tally of calls made alone into the
  // counters first.
  std::string page();

  static constexpr std::array<std::string_view, 5> kCommands{"ADD", "CHECK", "DEL", "STATUS", "GC"};

 private:
  struct Families;
  MetricSources sources_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::unique_ptr<Families> families_;
};

}  // namespace plova::agent
