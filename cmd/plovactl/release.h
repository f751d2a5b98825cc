// The release of a leak candidate: only while it still is one. Just before
// the delete, the pod (by namespace and name) or the Node its reason rests
// on and the Lease itself are read again, and the delete applies to the
// Lease's uid and resourceVersion as reported, so that a Lease an ADD
// rewrote in the meantime is never removed.
#pragma once

#include <chrono>

#include "cmd/plovactl/report.h"
#include "lib/kube/client.h"

namespace plova::ctl {

// Checks and releases the candidate `row` (its state must be kLeak), and
// records the outcome in its action and action_reason.
void release(kube::KubeClient& client, Row& row, std::chrono::seconds timeout);

}  // namespace plova::ctl
