// One leader among the candidates that share a coordination.k8s.io/v1
// Lease: the holder renews it; the others take it over once it has gone
// unrenewed for its duration.
//
// Expiry is judged by the local clock alone: a candidate notes when it last
// saw the Lease's record change and counts the duration from there, never
// from the renewTime written by another node, so clocks that differ between
// nodes cannot make two leaders. The holder gives up leading when it has not
// renewed within the renew deadline, shorter than the duration others wait.
// Every write is an update carrying the resource version it was based on;
// a Conflict means another candidate wrote first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/base/error.h"
#include "lib/kube/client.h"
#include "lib/kube/context.h"

namespace plova::kube {

inline const GroupVersionKind kCoordinationLease{"coordination.k8s.io", "v1", "Lease"};

struct LeaderElectionConfig {
  std::string ns;    // the Lease's namespace
  std::string name;  // the Lease's name
  // This candidate, unique among them. A restarted process with the same
  // identity resumes a Lease it still holds at once.
  std::string identity;
  // How long others wait after the last change they saw before taking the
  // Lease over (whole seconds, as the Lease records it).
  std::chrono::seconds lease_duration{15};
  // How long the leader goes on leading without a successful renewal.
  // Shorter than lease_duration.
  std::chrono::milliseconds renew_deadline{10000};
  // The pause between attempts. Shorter than renew_deadline.
  std::chrono::milliseconds retry_period{2000};
  // Attempts refused for want of permission (Forbidden) come at twice the
  // pause after each refusal, up to this, until one is allowed: a missing
  // RBAC rule stays missing until someone adds it.
  std::chrono::milliseconds denied_backoff_max{std::chrono::minutes(5)};
  // On an orderly stop the leader empties holderIdentity, so that the next
  // one need not wait out the duration.
  bool release_on_stop = true;
};

// What the elector reads the time from: `monotonic` for the local
// observation of the record and for deadlines, `wall` only for the
// timestamps written into the Lease. run() sleeps in real time between
// attempts, so it is meant for the real clocks.
struct ElectionClock {
  std::function<Clock::time_point()> monotonic = [] { return Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

struct LeaderCallbacks {
  std::function<void()> started_leading;
  // Called before the Lease is released, so the work has stopped by the time
  // another candidate may start.
  std::function<void()> stopped_leading;
  // A failed attempt (the Lease could not be read or written), for the log.
  std::function<void(const Error&)> failed;
  // The first of a run of attempts the server refused (Forbidden), with the
  // verb refused ("get", "create" or "update"); the others of the run are
  // not reported. Without it, `failed` is called for that first one.
  std::function<void(const Error&, std::string_view verb)> denied;
};

// "2026-12-17T13:00:00.000000Z": a MicroTime as the API writes it.
std::string formatMicroTime(std::chrono::system_clock::time_point t);

class LeaderElector {
 public:
  // The client is the elector's own: a KubeClient is not thread-safe and
  // run() uses it from the caller's thread.
  static Result<std::unique_ptr<LeaderElector>> create(std::unique_ptr<KubeClient> client,
                                                       LeaderElectionConfig config,
                                                       ElectionClock clock = {});

  // One attempt: creates the Lease when absent, renews it when held by this
  // identity, takes it over when it is free (no holder) or has gone
  // unchanged for its duration as this process observed it. Returns whether
  // this identity holds the Lease now; false when another holder is current
  // or another candidate wrote first (Conflict, AlreadyExists). Errors are
  // failures to read or write it, after which nothing is known.
  Result<bool> tryAcquireOrRenew(const Context& ctx);

  // Empties holderIdentity when this identity holds the Lease (a Conflict
  // means it was no longer ours to release, and is no error).
  Status release(const Context& ctx);

  // Attempts every retry period until `stop` is set, leading from a
  // successful attempt until one finds another holder, or until the renew
  // deadline passes without a successful renewal. Refused attempts back off
  // (denied_backoff_max) once this candidate does not lead. On stop a leader stops
  // leading and, with release_on_stop, releases the Lease. Blocks; checks
  // `stop` at least every 100 ms.
  void run(const std::atomic<bool>& stop, const LeaderCallbacks& callbacks = {});

  // Whether run() currently leads; safe from any thread.
  bool leading() const { return leading_.load(); }
  const LeaderElectionConfig& config() const { return config_; }

 private:
  LeaderElector(std::unique_ptr<KubeClient> client, LeaderElectionConfig config,
                ElectionClock clock)
      : client_(std::move(client)), config_(std::move(config)), clock_(std::move(clock)) {}

  // Notes `lease` as read at `now`: the time of observation moves only when
  // its spec changed.
  void observe(nlohmann::json lease, Clock::time_point now);
  // Writes this identity into the observed Lease; Conflict is false.
  Result<bool> writeHolder(const Context& ctx);
  void stopLeading(const LeaderCallbacks& callbacks);

  std::unique_ptr<KubeClient> client_;
  LeaderElectionConfig config_;
  ElectionClock clock_;
  // The Lease as last read or written (null before the first), and when its
  // spec was first seen in that state.
  nlohmann::json observed_;
  Clock::time_point observed_at_{};
  // The observed record is this identity's own last write, so the next
  // renewal may skip reading it (a write since then conflicts).
  bool observed_is_mine_ = false;
  // The verb of the last request sent, for a refusal's report.
  const char* verb_ = "get";
  std::atomic<bool> leading_{false};
};

}  // namespace plova::kube
