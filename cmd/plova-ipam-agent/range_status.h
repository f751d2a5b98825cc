// How full each Range is, written into the Range's status for `kubectl get
// ranges`: the addresses it can hand out, how many of them Leases hold, and
// how many are free, counted by alloc::usage over the index as `plovactl
// pools` counts them over a fresh list. Only the agent the reclaimer's
// election makes leader writes, through the status subresource, and only
// the Ranges whose counts differ from what it last wrote there. Nothing
// reads the status back: allocation goes by the Leases alone.
//
// A Range that alloc::usage leaves out (not valid, or in IPv6 notation)
// hands nothing out and gets no counts: its status is removed, so that no
// numbers from before it became invalid stay on show.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/plova-ipam-agent/index.h"
#include "lib/base/error.h"
#include "lib/kube/client.h"

namespace plova::agent {

// A Range's status as written; none for a Range that gets no counts.
struct RangeCounts {
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  friend bool operator==(const RangeCounts&, const RangeCounts&) = default;
};

// Where the statuses go.
class RangeStatusTarget {
 public:
  virtual ~RangeStatusTarget() = default;
  // Sets the status of Range `name` to `counts`, or removes it when none.
  virtual Status write(const std::string& name, const std::optional<RangeCounts>& counts) = 0;
};

// The API server's status subresource, by JSON merge patch on the writer's
// own client.
class PatchedRangeStatus : public RangeStatusTarget {
 public:
  explicit PatchedRangeStatus(std::unique_ptr<kube::KubeClient> client)
      : client_(std::move(client)) {}
  Status write(const std::string& name, const std::optional<RangeCounts>& counts) override;

 private:
  std::unique_ptr<kube::KubeClient> client_;
};

// Counts for the INDEX answer.
struct RangeStatusStats {
  std::atomic<std::uint64_t> rounds{0};  // rounds while leading with a whole index
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> failed{0};
};

class RangeStatusWriter {
 public:
  // `leading` says whether this agent is the one that writes.
  RangeStatusWriter(const Index& index, std::unique_ptr<RangeStatusTarget> target,
                    std::function<bool()> leading, std::chrono::seconds interval);

  // One round: while leading and once the index is whole, writes the
  // statuses that differ from what this agent last wrote for the same Range
  // (by name and uid). A write that fails is logged and left for the next
  // round. When not leading, forgets what it wrote: another agent may have
  // written since. Returns whether a round was made.
  bool tick();
  // A round every interval while leading, the first as soon as it leads and
  // the index is whole, until `stop` is set.
  void run(const std::atomic<bool>& stop);

  const RangeStatusStats& stats() const { return stats_; }

 private:
  struct Written {
    std::string uid;
    std::optional<RangeCounts> counts;
  };

  const Index& index_;
  std::unique_ptr<RangeStatusTarget> target_;
  std::function<bool()> leading_;
  std::chrono::seconds interval_;
  std::map<std::string, Written> written_;  // by Range name
  RangeStatusStats stats_;
};

}  // namespace plova::agent
