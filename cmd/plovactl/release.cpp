/*
 * Deletes one leaked Lease after confirming it against the live cluster, and writes the outcome
 * into the Row. release calls check, which refuses unsuitable rows, then asks stillLeaked, and
 * only on its consent goes on to remove. Each step speaks through a Verdict, where kNone means
 * continue and anything else ends the attempt.
 */
#include "cmd/plovactl/release.h"

#include "cmd/plova-ipam/live_check.h"
#include "cmd/plovactl/listing.h"
#include "lib/kube/status_error.h"

namespace plova::ctl {
namespace {

constexpr std::string_view kChanged = "lease changed since the report";
constexpr std::string_view kGone = "lease gone";

// The result of one step; `why` becomes the row's action_reason.
struct Verdict {
  Action action = Action::kNone;  // kNone: nothing stands in the way
  std::string why{};
};

Verdict kept(std::string why) { return {Action::kKept, std::move(why)}; }
Verdict failed(std::string_view what, const Error& e) {
  return {Action::kFailed, "unable to read " + std::string(what) + ": " + e.message()};
}

// Whether the live cluster still shows the Lease as reported and what made
// it a leak.
Verdict stillLeaked(kube::KubeClient& client, const kube::Context& ctx, const Row& row) {
  const auto verdict =
      ipam::checkLeakLive(client, ctx,
                          ipam::LeakCandidate{.name = row.name,
                                              .uid = row.uid,
                                              .resource_version = row.resource_version,
                                              .reason = *row.leak,
                                              .node = row.node,
                                              .pod_namespace = row.podNamespace(),
                                              .pod_name = row.podName(),
                                              .pod_uid = row.pod_uid});
  switch (verdict.outcome) {
    case ipam::LiveVerdict::Outcome::kLeaked:
      return {};
    case ipam::LiveVerdict::Outcome::kKept:
      // The live check's text for a changed Lease is swapped for kChanged, so this path and a
      // delete conflict report the same words.
      return kept(verdict.why == ipam::kLeaseChanged ? std::string(kChanged) : verdict.why);
    case ipam::LiveVerdict::Outcome::kUnreadable:
      break;
  }
  return failed(verdict.why, verdict.error);
}

Verdict remove(kube::KubeClient& client, const kube::Context& ctx, const Row& row) {
  // The preconditions make the API server refuse the delete if the Lease was replaced or rewritten
  // after the report, which closes the gap between the live check and this call.
  auto removed =
      client.remove(ctx, kLeaseKind, row.name,
                    kube::Preconditions{.uid = row.uid, .resource_version = row.resource_version});
  if (removed) return {Action::kReleased, std::string(alloc::describe(*row.leak))};
  // A Lease that is already gone, or has changed, counts as kept and not as failed: this call
  // removed nothing, but nothing went wrong either.
  if (kube::isNotFound(removed.error())) return kept(std::string(kGone));
  if (kube::isConflict(removed.error())) return kept(std::string(kChanged));
  return {Action::kFailed, "unable to delete: " + removed.error().message()};
}

Verdict check(kube::KubeClient& client, const Row& row, std::chrono::seconds timeout) {
  // Both tests are needed: a duplicate or orphaned row can carry a leak reason too, and the steps
  // below dereference row.leak.
  if (row.state != State::kLeak || !row.leak) return kept("not a leak");
  // Without both, the delete would not be bound to the reported version.
  if (row.uid.empty() || row.resource_version.empty()) {
    return {Action::kFailed, "the report gives no uid and resourceVersion"};
  }
  // One timeout covers the live check and the delete together.
  const auto ctx = kube::Context::background().withTimeout(timeout);
  if (Verdict v = stillLeaked(client, ctx, row); v.action != Action::kNone) return v;
  return remove(client, ctx, row);
}

}  // namespace

void release(kube::KubeClient& client, Row& row, std::chrono::seconds timeout) {
  Verdict v = check(client, row, timeout);
  row.action = v.action;
  row.action_reason = std::move(v.why);
}

}  // namespace plova::ctl
