/*
 * Releases Leases of this node whose attachment the runtime no longer names. cmdGC decodes the
 * list of attachments in use, picks the stale Leases out of one snapshot and then deletes them one
 * by one. An absent list ends the command with success and no deletes, while an empty list is
 * taken at its word: nothing is in use. A delete that fails does not stop the loop; failures are
 * gathered and reported together at the end.
 */
#include "alloc/gc.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/plova-ipam/describe.h"
#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/view.h"
#include "lib/cni/plugin_error.h"
#include "lib/kube/status_error.h"

namespace plova::ipam {

Result<std::optional<std::set<alloc::Attachment>>> validAttachments(const cni::Json& given) {
  // The configuration's decoder has let only a list or nothing through.
  if (!given.is_array()) return std::optional<std::set<alloc::Attachment>>();
  std::set<alloc::Attachment> valid;
  for (const cni::Json& entry : given) {
    // For an entry that is no object the iterators are mere placeholders: the test below stops at
    // is_object before it would compare them with entry.end().
    auto id = entry.is_object() ? entry.find("containerID") : given.end();
    auto ifname = entry.is_object() ? entry.find("ifname") : given.end();
    if (!entry.is_object() || id == entry.end() || ifname == entry.end() || !id->is_string() ||
        !ifname->is_string()) {
      return failf("an attachment needs the texts \"containerID\" and \"ifname\": {}",
                   entry.dump());
    }
    valid.insert(alloc::Attachment{id->get<std::string>(), ifname->get<std::string>()});
  }
  return std::optional(std::move(valid));
}

Status cmdGC(const cni::CmdArgs& args, const Env& env) {
  IPAM ipam = PLOVA_TRY(load(args, env));
  ipam.log = ipam.log.with({"cmd", "gc"});
  // Taken before the snapshot is listed, so the time spent listing does not shorten the period in
  // which a new Lease is kept. A start at 1000 s gives a cutoff of 940 s.
  const meta::Time started = meta::Time::now();

  auto valid = validAttachments(ipam.netconf.valid_attachments);
  if (!valid) {
    const std::string& text = valid.error().message();
    ipam.log.error("invalid valid attachments", {{"error", text}});
    return fail(cni::PluginError{cni::kErrDecodingFailure,
                                 "plova-ipam/gc: invalid cni.dev/valid-attachments", text}
                    .toError());
  }
  // A runtime that names nothing in use has not said what is stale.
  if (!*valid) {
    ipam.log.info("no valid attachments given, nothing released");
    return {};
  }

  const auto deadline = kube::Clock::now() + ipam.limits.gc_timeout;
  const auto ctx = kube::Context::withDeadline(deadline);
  std::vector<v1::Lease> stale;
  {
    const auto view = PLOVA_TRY(ipam.views->view(ipam, ctx, NeedRanges::kNo));
    const std::vector<v1::Lease> ours = view->leasesBy(ipam.agent);
    stale =
        alloc::staleLeases(ours, ipam.netconf.name, ipam.agent, **valid,
                           meta::Time::fromUnix(started.unixSeconds() - kGCRecentLease.count()));
  }

  // Each Lease is deleted only as it was read: one rewritten since (the
  // address given again) is left to its new holder.
  std::vector<std::string> failures;
  std::size_t released = 0;
  for (const v1::Lease& lease : stale) {
    const auto log = ipam.log.with({"lease", describeLease(&lease)});
    auto removed = ipam.kube->deleteLease(ctx.withTimeout(ipam.limits.lease_delete_timeout), lease);
    if (removed) {
      ++released;
      log.info("released stale lease");
    } else if (kube::isNotFound(removed.error())) {
      // A Lease that is gone already counts neither as released nor as a failure.
      log.info("lease already deleted");
    } else if (kube::isConflict(removed.error())) {
      log.info("lease changed since listed, left in place");
    } else {
      log.error("unable to release stale lease", {{"error", removed.error().message()}});
      failures.push_back(fmt::format("{}: {}", lease.metadata.name, removed.error().message()));
    }
  }
  if (!failures.empty()) {
    // Leases released before or after a failure stay released; the error names just those that
    // failed.
    return fail(cni::PluginError{cni::kErrInternal, "plova-ipam/gc: unable to release leases",
                                 fmt::format("{}", fmt::join(failures, "; "))}
                    .toError());
  }
  ipam.log.info("success", {{"released", std::to_string(released)}});
  return {};
}

}  // namespace plova::ipam
