/*
 * Competes for a Lease and keeps it renewed, calling back when leadership starts and ends. run()
 * repeats tryAcquireOrRenew(), which reads or creates the Lease and leaves taking over and
 * renewing to writeHolder(). Answers with a Lease in them go through observe(), whose local
 * timestamp decides when another holder has expired. observed_is_mine_ lets a renewal skip the
 * read; it is cleared before an update is sent and set again only by a successful create or
 * renewal.
 */
#include "lib/kube/leader_election.h"

#include <fmt/core.h>

#include <algorithm>
#include <thread>

namespace plova::kube {
namespace {

using nlohmann::json;

// The longest single sleep in run(), and so the longest that a set `stop` goes unnoticed between
// attempts.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// Gives a null value when the spec is missing or not an object, so callers test is_object() before
// searching. The reference may point into `lease`, which has to outlive it.
const json& specOf(const json& lease) {
  static const json kNone;
  if (!lease.is_object()) return kNone;
  auto spec = lease.find("spec");
  return spec != lease.end() && spec->is_object() ? *spec : kNone;
}

// An empty result means that nobody holds the Lease, whether the field is absent or was emptied by
// release().
std::string holderOf(const json& lease) {
  const json& spec = specOf(lease);
  if (!spec.is_object()) return "";
  auto holder = spec.find("holderIdentity");
  return holder != spec.end() && holder->is_string() ? holder->get<std::string>() : "";
}

// The record's own duration; a record without one is judged by ours.
std::chrono::seconds durationOf(const json& lease, std::chrono::seconds fallback) {
  const json& spec = specOf(lease);
  if (!spec.is_object()) return fallback;
  auto d = spec.find("leaseDurationSeconds");
  // A zero or negative duration would make the Lease look expired as soon as it is seen, so it
  // counts as missing.
  if (d == spec.end() || !d->is_number_integer() || d->get<long long>() <= 0) return fallback;
  return std::chrono::seconds(d->get<long long>());
}

long long transitionsOf(const json& lease) {
  const json& spec = specOf(lease);
  if (!spec.is_object()) return 0;
  auto t = spec.find("leaseTransitions");
  return t != spec.end() && t->is_number_integer() ? t->get<long long>() : 0;
}

}  // namespace

// Rounds down, not towards zero, so that a time before 1970 still gets a fraction that is not
// negative. 1.5 s after the epoch gives "1970-01-01T00:00:01.500000Z".
std::string formatMicroTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

// Enforces retry period < renew deadline < lease duration, by default 2 s < 10 s < 15 s. A leader
// thus has time for several attempts, and gives up before others may take over.
Result<std::unique_ptr<LeaderElector>> LeaderElector::create(std::unique_ptr<KubeClient> client,
                                                             LeaderElectionConfig config,
                                                             ElectionClock clock) {
  if (client == nullptr) return failf("leader election: no client");
  if (config.ns.empty() || config.name.empty()) {
    return failf("leader election: the Lease needs a namespace and a name");
  }
  if (config.identity.empty()) return failf("leader election: the identity may not be empty");
  if (config.lease_duration < std::chrono::seconds(1)) {
    return failf("leader election: the lease duration must be at least 1 s");
  }
  if (config.renew_deadline <= std::chrono::milliseconds::zero() ||
      config.renew_deadline >= config.lease_duration) {
    return failf(
        "leader election: the renew deadline ({} ms) must be above 0 and below the "
        "lease duration ({} s)",
        config.renew_deadline.count(), config.lease_duration.count());
  }
  if (config.retry_period <= std::chrono::milliseconds::zero() ||
      config.retry_period >= config.renew_deadline) {
    return failf(
        "leader election: the retry period ({} ms) must be above 0 and below the renew "
        "deadline ({} ms)",
        config.retry_period.count(), config.renew_deadline.count());
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<LeaderElector>(
      new LeaderElector(std::move(client), std::move(config), std::move(clock)));
}

// Compares specs only: a change confined to the metadata does not restart the wait. The comparison
// must come before the move, while both records are still there.
void LeaderElector::observe(json lease, Clock::time_point now) {
  if (observed_.is_null() || specOf(lease) != specOf(observed_)) observed_at_ = now;
  observed_ = std::move(lease);
}

Result<bool> LeaderElector::tryAcquireOrRenew(const Context& ctx) {
  // Our own last write is what the server holds unless someone wrote since,
  // and then the update conflicts: a renewal needs no read.
  if (observed_is_mine_) return writeHolder(ctx);

  // Set ahead of each request here, so that run() can report which verb was refused.
  verb_ = "get";
  auto got = client_->get(ctx, kCoordinationLease, config_.ns, config_.name);
  // An absent Lease is no failure; it is created below.
  if (!got && !isNotFound(got.error())) {
    return fail(
        got.error().context(fmt::format("unable to read Lease {}/{}", config_.ns, config_.name)));
  }
  if (!got) {
    const std::string now = formatMicroTime(clock_.wall());
    json lease = {{"metadata", {{"name", config_.name}, {"namespace", config_.ns}}},
                  {"spec",
                   {{"holderIdentity", config_.identity},
                    {"leaseDurationSeconds", config_.lease_duration.count()},
                    {"acquireTime", now},
                    {"renewTime", now},
                    {"leaseTransitions", 0}}}};
    verb_ = "create";
    auto created = client_->create(ctx, kCoordinationLease, config_.ns, lease);
    if (!created && isAlreadyExists(created.error())) return false;  // another was first
    if (!created) {
      return fail(created.error().context(
          fmt::format("unable to create Lease {}/{}", config_.ns, config_.name)));
    }
    // Keeps the server's answer rather than what was sent, as the next update must carry the
    // resource version it assigned.
    observe(std::move(*created), clock_.monotonic());
    observed_is_mine_ = true;
    return true;
  }

  // With a duration of 15 s, a record first seen at 100 s and unchanged since blocks this
  // candidate until 115 s. An empty holder or our own identity skips the wait.
  observe(std::move(*got), clock_.monotonic());
  const std::string holder = holderOf(observed_);
  if (!holder.empty() && holder != config_.identity &&
      clock_.monotonic() < observed_at_ + durationOf(observed_, config_.lease_duration)) {
    return false;
  }
  return writeHolder(ctx);
}

// Needs a Lease in observed_, since the update is a changed copy of it; fields not set here go
// back as they were read.
Result<bool> LeaderElector::writeHolder(const Context& ctx) {
  json lease = observed_;
  if (!specOf(lease).is_object()) lease["spec"] = json::object();
  json& spec = lease["spec"];
  const std::string now = formatMicroTime(clock_.wall());
  // A plain renewal leaves acquireTime and the count alone. After a release the holder is empty,
  // so even the same identity coming back counts as a transition.
  if (holderOf(observed_) != config_.identity) {
    spec["acquireTime"] = now;
    spec["leaseTransitions"] = transitionsOf(observed_) + 1;
  }
  spec["holderIdentity"] = config_.identity;
  spec["leaseDurationSeconds"] = config_.lease_duration.count();
  spec["renewTime"] = now;
  // Until an answer says otherwise the next attempt reads the Lease first: a
  // write whose answer was lost may have been stored.
  observed_is_mine_ = false;
  verb_ = "update";
  auto updated = client_->update(ctx, kCoordinationLease, config_.ns, lease);
  // Not found means the Lease was deleted after it was read. The next attempt reads first, finds
  // nothing and creates it.
  if (!updated && (isConflict(updated.error()) || isNotFound(updated.error()))) return false;
  if (!updated) {
    return fail(updated.error().context(
        fmt::format("unable to update Lease {}/{}", config_.ns, config_.name)));
  }
  observe(std::move(*updated), clock_.monotonic());
  observed_is_mine_ = true;
  return true;
}

Status LeaderElector::release(const Context& ctx) {
  // After a lost answer or a conflict the stored copy may be stale, so ownership is read afresh.
  // Otherwise our last write is enough, and a newer one shows up as a conflict.
  if (!observed_is_mine_) {
    auto got = client_->get(ctx, kCoordinationLease, config_.ns, config_.name);
    if (!got && isNotFound(got.error())) return {};
    if (!got) {
      return fail(
          got.error().context(fmt::format("unable to read Lease {}/{}", config_.ns, config_.name)));
    }
    observe(std::move(*got), clock_.monotonic());
  }
  if (holderOf(observed_) != config_.identity) return {};
  json lease = observed_;
  lease["spec"]["holderIdentity"] = "";
  lease["spec"]["renewTime"] = formatMicroTime(clock_.wall());
  // Cleared and not set again even on success: the Lease has no holder now, so a later attempt has
  // to read it first.
  observed_is_mine_ = false;
  auto updated = client_->update(ctx, kCoordinationLease, config_.ns, lease);
  if (!updated && (isConflict(updated.error()) || isNotFound(updated.error()))) return {};
  if (!updated) {
    return fail(updated.error().context(
        fmt::format("unable to release Lease {}/{}", config_.ns, config_.name)));
  }
  observe(std::move(*updated), clock_.monotonic());
  return {};
}

void LeaderElector::stopLeading(const LeaderCallbacks& callbacks) {
  // Cleared before the callback, so leading() is already false while the work is being stopped.
  leading_ = false;
  if (callbacks.stopped_leading) callbacks.stopped_leading();
}

void LeaderElector::run(const std::atomic<bool>& stop, const LeaderCallbacks& callbacks) {
  // The start of the last successful attempt: others count their wait from
  // a later moment, when they saw its write.
  Clock::time_point renewed{};
  int denials = 0;  // refused attempts in a row
  // `renewed` means something only while leading, hence the test of leading_ first.
  auto deadlinePassed = [&](Clock::time_point now) {
    return leading_ && now >= renewed + config_.renew_deadline;
  };
  while (!stop) {
    // Taken before the request, so that time spent waiting for the answer counts against the
    // leader and not in its favour.
    const auto start = clock_.monotonic();
    // A leader's attempt ends by its renew deadline, whatever the network.
    const auto limit = leading_ ? renewed + config_.renew_deadline : start + config_.renew_deadline;
    // With a 10 s deadline, a leader that renewed at 0 s and tries again at 4 s gets 6 s for the
    // attempt.
    const Context ctx = Context::background().withTimeout(limit - start);
    auto won = tryAcquireOrRenew(ctx);
    auto pause = config_.retry_period;
    if (!won && isForbidden(won.error())) {
      // Only the first refusal of a run is reported; any other outcome resets the count, so a
      // later run is reported again.
      if (denials++ == 0) {
        if (callbacks.denied) {
          callbacks.denied(won.error(), verb_);
        } else if (callbacks.failed) {
          callbacks.failed(won.error());
        }
      }
      // A leader keeps its pace until its renew deadline has passed.
      if (!leading_) {
        auto backoff = config_.retry_period;
        // `denials` already includes this refusal, so a 2 s period gives 4 s, then 8 s, up to the
        // maximum. The loop ends once the maximum is reached, which keeps a long run from
        // overflowing.
        for (int i = 0; i < denials && backoff < config_.denied_backoff_max; ++i) backoff *= 2;
        pause = std::max(config_.retry_period, std::min(backoff, config_.denied_backoff_max));
      }
    } else if (!won) {
      // An error alone does not end leadership; the deadline check below does that if no renewal
      // succeeds in time.
      denials = 0;
      if (callbacks.failed) callbacks.failed(won.error());
    } else {
      denials = 0;
      if (*won) {
        renewed = start;
        if (!leading_) {
          leading_ = true;
          if (callbacks.started_leading) callbacks.started_leading();
        }
      } else if (leading_) {
        stopLeading(callbacks);  // another holder, or another wrote first
      }
    }
    // Counted from the start of the attempt, so a slow one shortens the sleep and one longer than
    // the pause is followed at once by the next.
    const auto next = start + pause;
    while (!stop) {
      const auto now = clock_.monotonic();
      // Checked before leaving the loop, so an overdue leader has stopped leading before it
      // attempts again.
      if (deadlinePassed(now)) stopLeading(callbacks);
      if (now >= next) break;
      // A leader wakes for its deadline as well.
      const auto wake = leading_ ? std::min(next, renewed + config_.renew_deadline) : next;
      std::this_thread::sleep_for(std::min<Clock::duration>(kStopCheck, wake - now));
    }
  }
  if (leading_) stopLeading(callbacks);
  // Asks who holds the Lease and not whether this candidate leads: one that passed its deadline
  // may still be the recorded holder. The release gets a time limit of its own, counted from now.
  if (config_.release_on_stop && holderOf(observed_) == config_.identity) {
    auto released = release(Context::background().withTimeout(config_.renew_deadline));
    if (!released && callbacks.failed) callbacks.failed(released.error());
  }
}

}  // namespace plova::kube
