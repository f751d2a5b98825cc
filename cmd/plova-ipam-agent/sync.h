// Keeps the Index in step with the cluster: for each kind, list in pages
// (kube/list_pages.h), then watch from the list's version with bookmarks;
// an expired version lists afresh, any other failure watches again after a
// back-off (100 ms doubling to 10 s). Every `relist_interval` the kind is
// listed afresh (the watch before it ends in time), to compare the index
// with the server: what the list corrects is logged and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cmd/plova-ipam-agent/index.h"
#include "lib/kube/client.h"

namespace plova::agent {

enum class Kind { kRange, kLease };

struct SyncOptions {
  std::chrono::seconds watch_timeout{300};  // the server ends a watch after this
  std::chrono::seconds relist_interval{600};  // 0: never after the first list
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{10000};
  std::int64_t page_size = 500;  // items in one page of a list
};

// How the index of one kind keeps up: its lists, what they corrected, and
// its watches.
struct SyncStats {
  std::atomic<std::int64_t> last_unix{0};  // the latest list, 0: none yet
  std::atomic<std::uint64_t> lists{0};     // lists after the first
  std::atomic<std::uint64_t> corrected{0};  // objects those lists corrected
  std::atomic<std::uint64_t> watch_expired{0};  // watches ended as too old: listed afresh
  std::atomic<std::uint64_t> watch_failed{0};   // watches ended by another error
  std::atomic<std::int64_t> heard_unix{0};  // the latest list, event or bookmark
  std::atomic<bool> failing{false};         // the latest list or watch failed
};

// One request for a page of a list (KubeClient::listRaw for the kind).
using PageFetch = std::function<Result<kube::RawAnswer>(const kube::ListOptions& options)>;

struct Listed {
  std::string version;
  std::size_t differences = 0;  // from what the index held
};

// One list of the kind into the index, in pages of `page_size`.
Result<Listed> listInto(Kind kind, const PageFetch& fetch, Index& index, std::int64_t page_size);

// Runs until `stop` is set (checked between requests).
void syncKind(Kind kind, kube::KubeClient& client, Index& index, const std::atomic<bool>& stop,
              const std::function<void(std::string_view msg, std::string_view error)>& warn,
              SyncStats& stats, SyncOptions options = {});

}  // namespace plova::agent
