/*
 * Fills the index from a paged list, then keeps it current by applying watch events, in a loop
 * that ends only when `stop` is set. The resource version ties the two together: a list yields it,
 * events and bookmarks move it on, and the next watch starts from it. No watch is opened before a
 * list has succeeded; an expired watch or a due relist leads back to listing. The loop blocks its
 * caller and notices `stop` only once the running list, watch or pause has returned.
 */
#include "cmd/plova-ipam-agent/sync.h"

#include <fmt/core.h>
#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "apis/plova/v1/groupversion_info.h"
#include "cmd/plova-ipam-agent/follow.h"
#include "cmd/plova-ipam/list_decode.h"
#include "lib/kube/list_pages.h"

namespace plova::agent {
namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const kube::GroupVersionKind kRangeKind{v1::kGroup, v1::kVersion, "Range"};
const kube::GroupVersionKind kLeaseKind{v1::kGroup, v1::kVersion, "Lease"};

constexpr auto kPageTimeout = std::chrono::seconds(60);

}  // namespace

// Ranges are few: their pages are gathered and replace the index's at
// once. Leases go into the index page by page.
Result<Listed> listInto(Kind kind, const PageFetch& fetch, Index& index, std::int64_t page_size) {
  Listed out;
  kube::PagedList pages{.fetch = fetch};
  if (kind == Kind::kRange) {
    std::vector<v1::Range> ranges;
    // A list can start over midway, when its continue token has expired. Ranges gathered from the
    // abandoned snapshot must go, or they would be in the result twice.
    pages.start = [&] { ranges.clear(); };
    pages.page = [&](kube::RawAnswer answer) -> Result<std::string> {
      v1::RangeList list = PLOVA_TRY(ipam::decodeRangeList(answer.body, answer.path));
      out.version = list.metadata.resource_version;
      if (list.items) std::ranges::move(*list.items, std::back_inserter(ranges));
      return std::move(list.metadata.continue_);
    };
    PLOVA_CHECK(kube::listPages(pages, {.limit = page_size}));
    // Reached only after the last page, so a list that fails midway leaves the index's Ranges as
    // they were.
    out.differences = index.replaceRanges(std::move(ranges));
    return out;
  }
  bool first = true;
  // A restarted list is a new snapshot with its own version, so its first page has to call
  // startLeaseList again.
  pages.start = [&] { first = true; };
  pages.page = [&](kube::RawAnswer answer) -> Result<std::string> {
    v1::LeaseList list = PLOVA_TRY(ipam::decodeLeaseList(answer.body, answer.path));
    answer = {};  // the body's memory back before the index takes the page
    if (first) {
      out.version = list.metadata.resource_version;
      index.startLeaseList(out.version);
      first = false;
    }
    if (list.items) index.listedLeases(std::move(*list.items));
    return std::move(list.metadata.continue_);
  };
  PLOVA_CHECK(kube::listPages(pages, {.limit = page_size}));
  // Runs only when all pages have arrived. After a failure the started list stays unfinished, and
  // the next listInto begins with startLeaseList anew.
  out.differences = index.finishLeaseList();
  return out;
}

namespace {

// Any type but DELETED is stored as the object's current state, so ADDED and MODIFIED need no
// telling apart. Bookmarks must be filtered out by the caller, or they would be stored as objects.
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
    index.watchedLeaseGone(lease);
  } else {
    index.watchedLease(std::move(lease));
  }
  return {};
}

}  // namespace

void syncKind(Kind kind, kube::KubeClient& client, Index& index, const std::atomic<bool>& stop,
              const std::function<void(std::string_view msg, std::string_view error)>& warn,
              SyncStats& stats, SyncOptions options) {
  const kube::GroupVersionKind& gvk = kind == Kind::kRange ? kRangeKind : kLeaseKind;
  auto backoff = options.min_backoff;
  // Sleeps first, then doubles: with the defaults the waits are 100, 200, 400 ms and so on to
  // 6400, then 10000, as 12800 is capped.
  auto pause = [&] {
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, options.max_backoff);
  };
  std::string version;
  bool listed = false;
  bool first = true;
  bool expired = false;
  std::chrono::steady_clock::time_point listed_at;
  while (!stop) {
    if (listed && options.relist_interval.count() > 0 &&
        std::chrono::steady_clock::now() - listed_at >= options.relist_interval) {
      listed = false;
    }
    if (!listed) {
      auto got =
          listInto(kind, kube::pageFetcher(client, gvk, kPageTimeout), index, options.page_size);
      if (!got) {
        stats.failing = true;
        warn("unable to list " + gvk.kind + "s", got.error().message());
        pause();
        continue;
      }
      version = std::move(got->version);
      listed = true;
      // Steady time, so that a change of the system clock neither hastens nor delays the next
      // relist.
      listed_at = std::chrono::steady_clock::now();
      stats.last_unix = unixNow();
      stats.heard_unix = stats.last_unix.load();
      stats.failing = false;
      // The first successful list fills the index, so its differences are no corrections and are
      // not counted.
      if (!first) {
        ++stats.lists;
        stats.corrected += got->differences;
        // Missed events explain the differences after an expired watch;
        // after a watch that kept up, they are a fault of the index.
        if (got->differences > 0 && !expired) {
          warn("the index differed from a fresh list of " + gvk.kind + "s, corrected",
               fmt::format("{} objects", got->differences));
        }
      }
      first = false;
      expired = false;
      ::malloc_trim(0);  // the list's answer and objects are gone: hand the pages back
      backoff = options.min_backoff;
    }
    // The watch ends in time for the next comparison.
    auto watch_timeout = options.watch_timeout;
    if (options.relist_interval.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(
          options.relist_interval - (std::chrono::steady_clock::now() - listed_at));
      // With the defaults, 420 s after a list the watch gets 180 s instead of 300. Rounding up
      // keeps it from ending just short of the interval. The lower bound covers an interval that
      // ran out since the check above; `watch_timeout` must be at least 1 s, as std::clamp needs
      // ordered bounds.
      watch_timeout = std::clamp(left, std::chrono::seconds(1), options.watch_timeout);
    }
    // The client waits 30 s longer than the server's own limit, so a quiet watch normally ends by
    // the server's close and not as a time-out error.
    const auto ctx =
        kube::Context::background().withTimeout(watch_timeout + std::chrono::seconds(30));
    auto watched = client.watch(ctx, gvk, version, watch_timeout,
                                [&](kube::WatchEvent event) -> Status {
                                  const std::string v = versionOf(event.object);
                                  if (event.type != "BOOKMARK") {
                                    PLOVA_CHECK(apply(kind, event, index));
                                  } else if (kind == Kind::kLease) {
                                    // A bookmark carries a version but no object to apply, so only
                                    // the version is passed on.
                                    index.watchedVersion(v);
                                  }
                                  // An event that fails to apply returns before this and does not
                                  // move the version. An empty version is ignored, since a watch
                                  // without one would not resume from a known point.
                                  if (!v.empty()) version = v;
                                  backoff = options.min_backoff;
                                  stats.heard_unix = unixNow();
                                  stats.failing = false;
                                  return {};
                                });
    // A watch that ended normally is followed by the next one without a pause, from the latest
    // version.
    if (watched) continue;
    if (watched.error().is(kube::kWatchExpired)) {
      ++stats.watch_expired;
      warn("watch of " + gvk.kind + "s expired, listing afresh", watched.error().message());
      listed = false;  // at once: the history is gone, a list is the way back
      expired = true;
      continue;
    }
    ++stats.watch_failed;
    stats.failing = true;
    warn("watch of " + gvk.kind + "s ended", watched.error().message());
    // `listed` and `version` are kept, so after the pause the watch resumes where it stopped,
    // unless a relist is due.
    pause();
  }
}

}  // namespace plova::agent
