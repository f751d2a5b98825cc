#include "cmd/plova-ipam-agent/sync.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

#include "apis/plova/v1/groupversion_info.h"
#include "cmd/plova-ipam/list_decode.h"

namespace plova::agent {
namespace {

const kube::GroupVersionKind kRangeKind{v1::kGroup, v1::kVersion, "Range"};
const kube::GroupVersionKind kLeaseKind{v1::kGroup, v1::kVersion, "Lease"};

constexpr auto kListTimeout = std::chrono::seconds(60);

// Lists the kind into the index; returns the list's resource version.
Result<std::string> listInto(Kind kind, kube::KubeClient& client, Index& index) {
  const auto ctx = kube::Context::background().withTimeout(kListTimeout);
  if (kind == Kind::kRange) {
    const kube::RawAnswer answer = PLOVA_TRY(client.listRaw(ctx, kRangeKind));
    v1::RangeList list = PLOVA_TRY(ipam::decodeRangeList(answer.body, answer.path));
    std::string version = list.metadata.resource_version;
    index.replaceRanges(list.items ? std::move(*list.items) : std::vector<v1::Range>{});
    return version;
  }
  const kube::RawAnswer answer = PLOVA_TRY(client.listRaw(ctx, kLeaseKind));
  v1::LeaseList list = PLOVA_TRY(ipam::decodeLeaseList(answer.body, answer.path));
  std::string version = list.metadata.resource_version;
  index.replaceLeases(list.items ? std::move(*list.items) : std::vector<v1::Lease>{});
  return version;
}

Status apply(Kind kind, const kube::WatchEvent& event, Index& index) {
  if (kind == Kind::kRange) {
    v1::Range range;
    PLOVA_CHECK(range.fromJson(event.object));
    if (event.type == "DELETED") {
      index.removeRange(range.metadata.name);
    } else {
      index.putRange(std::move(range));
    }
    return {};
  }
  v1::Lease lease;
  PLOVA_CHECK(lease.fromJson(event.object));
  if (event.type == "DELETED") {
    index.removeLease(lease.metadata.name);
  } else {
    index.putLease(std::move(lease));
  }
  return {};
}

std::string versionOf(const nlohmann::json& object) {
  auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return "";
  auto rv = meta->find("resourceVersion");
  return rv != meta->end() && rv->is_string() ? rv->get<std::string>() : "";
}

}  // namespace

void syncKind(Kind kind, kube::KubeClient& client, Index& index, const std::atomic<bool>& stop,
              const std::function<void(std::string_view msg, std::string_view error)>& warn,
              SyncOptions options) {
  const kube::GroupVersionKind& gvk = kind == Kind::kRange ? kRangeKind : kLeaseKind;
  auto backoff = options.min_backoff;
  auto pause = [&] {
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, options.max_backoff);
  };
  std::string version;
  bool listed = false;
  while (!stop) {
    if (!listed) {
      auto got = listInto(kind, client, index);
      if (!got) {
        warn("unable to list " + gvk.kind + "s", got.error().message());
        pause();
        continue;
      }
      version = std::move(*got);
      listed = true;
      ::malloc_trim(0);  // the list's answer and objects are gone: hand the pages back
      backoff = options.min_backoff;
    }
    const auto ctx =
        kube::Context::background().withTimeout(options.watch_timeout + std::chrono::seconds(30));
    auto watched = client.watch(ctx, gvk, version, options.watch_timeout,
                                [&](kube::WatchEvent event) -> Status {
                                  if (event.type != "BOOKMARK") {
                                    PLOVA_CHECK(apply(kind, event, index));
                                  }
                                  if (auto v = versionOf(event.object); !v.empty()) version = v;
                                  backoff = options.min_backoff;
                                  return {};
                                });
    if (watched) continue;
    if (watched.error().is(kube::kWatchExpired)) {
      warn("watch of " + gvk.kind + "s expired, listing afresh", watched.error().message());
      listed = false;  // at once: the history is gone, a list is the way back
      continue;
    }
    warn("watch of " + gvk.kind + "s ended", watched.error().message());
    pause();
  }
}

}  // namespace plova::agent
