/*
 * Answers STATUS by checking, within the check timeout, that the cluster can be read and has at
 * least one valid Range. Whatever stops that is logged and turned into the one not-available
 * error, with the cause as its details; a failure in load is returned as it is.
 */
#include <string>

#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/snapshot.h"
#include "cmd/plova-ipam/view.h"
#include "lib/cni/plugin_error.h"

namespace plova::ipam {

cni::PluginError statusUnavailable(std::string details) {
  return cni::PluginError{cni::kErrNotAvailable, "plova-ipam/status: not available",
                          std::move(details)};
}

Status cmdStatus(const cni::CmdArgs& args, const Env& env) {
  IPAM ipam = PLOVA_TRY(load(args, env));
  ipam.log = ipam.log.with({"cmd", "status"});
  const auto ctx = kube::Context::withDeadline(kube::Clock::now() + ipam.limits.check_timeout);
  // A runtime may ask often: alone, the Ranges alone are listed.
  Status usable = [&]() -> Status {
    if (env.views == nullptr) {
      PLOVA_CHECK(validRanges(ipam, ctx));
    } else {
      // The view itself is dropped, only its success counts; kYes is what makes a missing Range a
      // failure here.
      PLOVA_CHECK(ipam.views->view(ipam, ctx, NeedRanges::kYes));
    }
    return {};
  }();
  if (!usable) {
    const std::string& text = usable.error().message();
    ipam.log.error("not available", {{"error", text}});
    return fail(statusUnavailable(text).toError());
  }
  ipam.log.info("available");
  return {};
}

}  // namespace plova::ipam
