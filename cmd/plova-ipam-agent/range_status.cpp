/*
 * Compares the counts taken from the index with what was last written for each Range, and sends
 * the differences to a target as status patches. run() paces the rounds and tick() makes one; both
 * use written_ without a lock, so they belong on one thread, while the atomic stats can be read
 * from others. Losing the lead empties written_, so the next round made as leader writes every
 * Range again.
 */
#include "cmd/plova-ipam-agent/range_status.h"

#include <fmt/format.h>

#include <set>
#include <thread>

#include "alloc/usage.h"
#include "apis/plova/v1/groupversion_info.h"
#include "cli/cli.h"

namespace plova::agent {
namespace {

const kube::GroupVersionKind kRangeKind{v1::kGroup, v1::kVersion, "Range"};
constexpr auto kWriteTimeout = std::chrono::seconds(10);

std::string describe(const std::optional<RangeCounts>& counts) {
  if (!counts) return "none";
  return fmt::format("size {} used {} free {}", counts->size, counts->used, counts->free);
}

}  // namespace

// With counts the patch is, for example, {"status": {"size": 5, "used": 2, "free": 3}}; without
// them it is {"status": null}.
Status PatchedRangeStatus::write(const std::string& name,
                                 const std::optional<RangeCounts>& counts) {
  // A merge patch removes what it sets to null.
  nlohmann::json status = nullptr;
  if (counts) status = {{"size", counts->size}, {"used", counts->used}, {"free", counts->free}};
  // Made anew here, so each write has its full time whatever the ones before it took.
  const auto ctx = kube::Context::background().withTimeout(kWriteTimeout);
  PLOVA_CHECK(client_->patchStatus(ctx, kRangeKind, name, {{"status", status}}));
  return {};
}

RangeStatusWriter::RangeStatusWriter(const Index& index, std::unique_ptr<RangeStatusTarget> target,
                                     std::function<bool()> leading, std::chrono::seconds interval)
    : index_(index),
      target_(std::move(target)),
      leading_(std::move(leading)),
      interval_(interval) {}

// False tells run() to try again shortly; true lets it wait out the interval, even if some writes
// failed.
bool RangeStatusWriter::tick() {
  if (!leading_()) {
    written_.clear();
    return false;
  }
  // Counts from a half-listed index would be wrong.
  if (!index_.ready()) return false;
  ++stats_.rounds;

  const std::vector<v1::Range> ranges = index_.ranges();
  std::map<std::string, RangeCounts, std::less<>> counted;
  for (const alloc::RangeUsage& u : index_.usage()) {
    counted.emplace(u.name, RangeCounts{.size = u.size, .used = u.used, .free = u.free});
  }

  std::set<std::string, std::less<>> present;
  for (const v1::Range& range : ranges) {
    const std::string& name = range.metadata.name;
    present.insert(name);
    Written want{.uid = range.metadata.uid, .counts = std::nullopt};
    // A Range missing from the usage keeps nullopt. If nothing was written for it yet, that still
    // differs from no entry, so the removal is sent once.
    if (auto c = counted.find(name); c != counted.end()) want.counts = c->second;
    auto was = written_.find(name);
    if (was != written_.end() && was->second.uid == want.uid && was->second.counts == want.counts) {
      continue;
    }
    // Leadership may end in the middle of a round.
    if (!leading_()) {
      written_.clear();
      return true;
    }
    if (Status done = target_->write(name, want.counts); !done) {
      ++stats_.failed;
      // The write may have been applied or not: the next round writes again
      // whatever the counts are then.
      if (was != written_.end()) written_.erase(was);
      cli::logger()->warn("unable to write the status of a range", "range", name, "error",
                          done.error().message());
      continue;
    }
    ++stats_.written;
    cli::logger()->debug("range status written", "range", name, "status", describe(want.counts));
    written_.insert_or_assign(name, std::move(want));
  }
  // Drops the Ranges that are gone, so the map does not grow with each name ever seen.
  std::erase_if(written_, [&](const auto& entry) { return !present.contains(entry.first); });
  return true;
}

void RangeStatusWriter::run(const std::atomic<bool>& stop) {
  auto next = std::chrono::steady_clock::now();
  while (!stop) {
    const auto now = std::chrono::steady_clock::now();
    if (!leading_()) {
      // Forgets at once, and writes at once when it leads again.
      written_.clear();
      next = now;
    } else if (now >= next && tick()) {
      // Counted from the start of the round. When tick() returns false, next stays in the past and
      // the round is tried again after the sleep below.
      next = now + interval_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace plova::agent
