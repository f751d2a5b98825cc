// Keeps the Index in step with the cluster: for each kind, list, then watch
// from the list's version with bookmarks; an expired version lists afresh,
// any other failure watches again after a back-off (100 ms doubling to 10 s).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/plova-ipam-agent/index.h"
#include "lib/kube/client.h"

namespace plova::agent {

enum class Kind { kRange, kLease };

struct SyncOptions {
  std::chrono::seconds watch_timeout{300};  // the server ends a watch after this
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{10000};
};

// Runs until `stop` is set (checked between requests).
void syncKind(Kind kind, kube::KubeClient& client, Index& index, const std::atomic<bool>& stop,
              const std::function<void(std::string_view msg, std::string_view error)>& warn,
              SyncOptions options = {});

}  // namespace plova::agent
