/*
 * Keeps Ranges and Leases in maps under one shared mutex, along with what handlers look up: Leases
 * by container, taken addresses and valid Ranges. Watch events, answers and list pages meet in
 * setLease and dropLease, which change leases_, by_container_, taken_ and leased_ together;
 * resource versions decide beforehand whether a change is let in. A list runs from startLeaseList
 * through listedLeases to finishLeaseList, giving up the lock in between. Helpers such as
 * dropLease and advance expect the lock to be held, and a View keeps it shared for as long as it
 * lives.
 */
#include "cmd/plova-ipam-agent/index.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "alloc/provenance.h"
#include "alloc/valid_range.h"

namespace plova::agent {

// Being in a run stands for the first holder, and the map counts those beyond it. Adding one
// address three times gives a run and a count of 2, so it takes three removes to free it.
void TakenAddresses::add(const net::IP& ip) {
  if (auto v4 = ip.toV4()) {
    if (inRuns(*v4)) {
      ++v4_extra_holders_[*v4];
    } else {
      insertRun(*v4);
    }
  } else {
    ++other_holders_[ip];
  }
}

void TakenAddresses::remove(const net::IP& ip) {
  if (auto v4 = ip.toV4()) {
    // Extra holders are used up first; the run changes when the last holder goes. Removing an
    // address that nobody holds does nothing.
    if (auto it = v4_extra_holders_.find(*v4); it != v4_extra_holders_.end()) {
      if (--it->second == 0) v4_extra_holders_.erase(it);
    } else {
      eraseRun(*v4);
    }
  } else if (auto it = other_holders_.find(ip); it != other_holders_.end()) {
    if (--it->second == 0) other_holders_.erase(it);
  }
}

void TakenAddresses::clear() {
  runs_.clear();
  v4_extra_holders_.clear();
  other_holders_.clear();
}

std::uint64_t TakenAddresses::countV4(std::uint32_t first, std::uint32_t last) const {
  std::uint64_t n = 0;
  // Step back to the run that starts at or before `first`, as it may reach into the span. With
  // runs 5-9 and 20-30, counting 8 to 22 gives 2 + 3 = 5. A run that ends before `first` yields
  // from > to and adds nothing.
  auto it = runs_.upper_bound(first);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first <= last; ++it) {
    const std::uint32_t from = std::max(it->first, first);
    const std::uint32_t to = std::min(it->second, last);
    if (from <= to) n += std::uint64_t{to} - from + 1;
  }
  return n;
}

bool TakenAddresses::inRuns(std::uint32_t v) const {
  auto it = runs_.upper_bound(v);
  if (it == runs_.begin()) return false;
  --it;
  return v >= it->first && v <= it->second;
}

// Expects v outside the runs, and joins neighbours so that no two runs touch: with 1-4 and 6-9
// held, adding 5 leaves the single run 1-9.
void TakenAddresses::insertRun(std::uint32_t v) {
  // The run ending just below v, if any, and the one starting just above.
  auto next = runs_.upper_bound(v);
  const bool joins_next = next != runs_.end() && v != UINT32_MAX && next->first == v + 1;
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    if (v != 0 && prev->second == v - 1) {
      prev->second = joins_next ? next->second : v;
      if (joins_next) runs_.erase(next);
      return;
    }
  }
  // A run is keyed by its first address, so growing one downwards means a new entry in place of
  // the old.
  if (joins_next) {
    const std::uint32_t last = next->second;
    runs_.erase(next);
    runs_.emplace(v, last);
    return;
  }
  runs_.emplace(v, v);
}

void TakenAddresses::eraseRun(std::uint32_t v) {
  auto it = runs_.upper_bound(v);
  if (it == runs_.begin()) return;
  --it;
  const std::uint32_t first = it->first;
  const std::uint32_t last = it->second;
  if (v < first || v > last) return;
  // The run is taken out and what remains on either side put back: 1-9 without 5 becomes 1-4 and
  // 6-9. The comparisons below leave out an empty side and keep v - 1 and v + 1 from wrapping.
  runs_.erase(it);
  if (first < v) runs_.emplace(first, v - 1);
  if (v < last) runs_.emplace(v + 1, last);
}

std::optional<std::uint32_t> TakenAddresses::firstFreeV4(
    std::uint32_t from, std::uint32_t to, std::span<const std::uint32_t> reserved) const {
  // 64 bits wide, so that stepping past the address UINT32_MAX ends the loop instead of wrapping
  // to 0.
  std::uint64_t candidate = from;
  while (candidate <= to) {
    const auto v = static_cast<std::uint32_t>(candidate);
    auto it = runs_.upper_bound(v);
    if (it != runs_.begin()) {
      --it;
      if (it->second >= v) {
        // Jumps over the whole run at once. From 1, with 1-4 taken and 5 reserved, the candidates
        // are 1, 5 and 6, and 6 is the answer.
        candidate = std::uint64_t{it->second} + 1;
        continue;
      }
    }
    if (std::find(reserved.begin(), reserved.end(), v) != reserved.end()) {
      ++candidate;
      continue;
    }
    return v;
  }
  return std::nullopt;
}

bool TakenAddresses::contains(const net::IP& ip) const {
  if (auto v4 = ip.toV4()) return inRuns(*v4);
  return other_holders_.contains(ip);
}

namespace {

// Whether the annotations are provenance alone, in a form StoredLease keeps.
bool onlyProvenance(const std::map<std::string, std::string>& annotations) {
  for (const auto& [key, value] : annotations) {
    // StoredLease marks a missing annotation by an empty or null field, so an annotation with an
    // empty value would be lost in it.
    if (value.empty()) return false;
    if (key == alloc::kPodUIDAnnotation) {
      if (value.size() != StoredLease::kUidSize) return false;
    } else if (key != alloc::kNetworkAnnotation && key != alloc::kInterfaceAnnotation &&
               key != alloc::kPodAnnotation) {
      return false;
    }
  }
  return true;
}

// Set nodes do not move as the set grows, so the pointer stays good while the entry is there;
// nothing here erases one. Equal texts give the same pointer.
const std::string* sharedCopy(std::set<std::string>& shared, std::string_view value) {
  return &*shared.emplace(value).first;
}

const std::string* annotated(std::set<std::string>& shared, const meta::ObjectMeta& m,
                             std::string_view key) {
  auto it = m.annotations.find(std::string(key));
  return it == m.annotations.end() ? nullptr : sharedCopy(shared, it->second);
}

}  // namespace

StoredLease StoredLease::from(v1::Lease lease, std::set<std::string>& shared) {
  meta::ObjectMeta& m = lease.metadata;
  // Names what toLease cannot rebuild from the compact fields. Metadata that is neither restored
  // there nor tested here would vanish from an update. Managed fields are not tested, because both
  // forms drop them.
  const bool plain = m.uid.size() == kUidSize && m.generate_name.empty() &&
                     m.namespace_.empty() && m.self_link.empty() && !m.deletion_timestamp &&
                     !m.deletion_grace_period_seconds && m.labels.empty() &&
                     onlyProvenance(m.annotations) && m.owner_references.empty() &&
                     m.finalizers.empty();
  StoredLease out;
  out.generation = m.generation;
  out.creation_timestamp = m.creation_timestamp;
  out.last_assigned = lease.spec.last_assigned;
  out.agent = sharedCopy(shared, lease.spec.agent);
  if (!plain) {
    // Copied, not moved, since the whole object keeps its own. The index reads these fields for
    // lookups and version checks in either form.
    out.resource_version = m.resource_version;
    out.ip = lease.spec.ip;
    out.for_ = lease.spec.for_;
    m.managed_fields.clear();
    out.whole = std::make_unique<const v1::Lease>(std::move(lease));
    return out;
  }
  std::copy(m.uid.begin(), m.uid.end(), out.uid.begin());
  out.resource_version = std::move(m.resource_version);
  out.ip = std::move(lease.spec.ip);
  out.for_ = std::move(lease.spec.for_);
  out.network = annotated(shared, m, alloc::kNetworkAnnotation);
  out.interface = annotated(shared, m, alloc::kInterfaceAnnotation);
  if (auto pod = m.annotations.find(std::string(alloc::kPodAnnotation));
      pod != m.annotations.end()) {
    out.pod = std::move(pod->second);
  }
  if (auto uid = m.annotations.find(std::string(alloc::kPodUIDAnnotation));
      uid != m.annotations.end()) {
    std::copy(uid->second.begin(), uid->second.end(), out.pod_uid.begin());
  }
  return out;
}

v1::Lease StoredLease::toLease(const std::string& name) const {
  if (whole) return *whole;
  v1::Lease lease;
  lease.metadata.name = name;
  lease.metadata.uid.assign(uid.begin(), uid.end());
  lease.metadata.resource_version = resource_version;
  lease.metadata.generation = generation;
  lease.metadata.creation_timestamp = creation_timestamp;
  auto& a = lease.metadata.annotations;
  if (network) a.emplace(alloc::kNetworkAnnotation, *network);
  if (interface) a.emplace(alloc::kInterfaceAnnotation, *interface);
  if (!pod.empty()) a.emplace(alloc::kPodAnnotation, pod);
  // from leaves the array zeroed when there is no such annotation, so the first character tells.
  if (pod_uid[0] != '\0') a.emplace(alloc::kPodUIDAnnotation, std::string(pod_uid.begin(), pod_uid.end()));
  lease.spec.ip = ip;
  lease.spec.for_ = for_;
  lease.spec.agent = *agent;
  lease.spec.last_assigned = last_assigned;
  return lease;
}

class Index::View : public alloc::ClusterView {
 public:
  // The shared lock lasts as long as the View, which keeps the references and spans it hands out
  // valid while writers wait. A thread holding a View must not call the index's locking methods,
  // as that would lock mu_ a second time; hence leasesByLocked.
  explicit View(const Index& index) : index_(index), lock_(index.mu_) {}
  std::span<const v1::Range> ranges() const override { return index_.valid_; }
  std::optional<v1::Lease> leaseOf(std::string_view container_id) const override {
    const std::string* lead = nullptr;
    auto [first, last] = index_.by_container_.equal_range(container_id);
    for (auto it = first; it != last; ++it) {
      // The multimap gives a container's entries in no set order, so the smallest name is picked
      // by comparison.
      if (lead == nullptr || *it->second < *lead) lead = it->second;
    }
    if (lead == nullptr) return std::nullopt;
    return index_.leases_.at(*lead).toLease(*lead);
  }
  const alloc::LeasedAddresses& leased() const override { return index_.taken_; }
  std::vector<v1::Lease> leasesBy(std::string_view agent) const override {
    return index_.leasesByLocked(agent);
  }

 private:
  const Index& index_;
  std::shared_lock<std::shared_mutex> lock_;
};

std::vector<v1::Lease> Index::leasesByLocked(std::string_view agent) const {
  std::vector<v1::Lease> out;
  for (const auto& [name, stored] : leases_) {
    if (*stored.agent == agent) out.push_back(stored.toLease(name));
  }
  return out;
}

std::vector<v1::Lease> Index::leasesBy(std::string_view agent) const {
  std::shared_lock lock(mu_);
  return leasesByLocked(agent);
}

std::set<std::string> Index::leaseAgents() const {
  std::shared_lock lock(mu_);
  // Each distinct agent has one shared copy, so gathering pointers first means one text copied per
  // agent and not one per Lease.
  std::set<const std::string*> seen;
  for (const auto& [name, stored] : leases_) seen.insert(stored.agent);
  std::set<std::string> out;
  for (const std::string* agent : seen) out.insert(*agent);
  return out;
}

void Index::recomputeValid() {
  valid_.clear();
  for (const auto& [name, range] : ranges_) {
    if (alloc::validRange(range)) valid_.push_back(range);
  }
}

std::optional<std::uint64_t> versionNumber(std::string_view version) {
  std::uint64_t n = 0;
  const char* end = version.data() + version.size();
  // from_chars stops at the first character that is not a digit without an error, so "12a" is
  // caught by ptr != end. An empty text, a sign or a number over 64 bits gives none as well.
  auto [ptr, ec] = std::from_chars(version.data(), end, n);
  if (version.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

std::size_t Index::replaceRanges(std::vector<v1::Range> ranges) {
  std::unique_lock lock(mu_);
  std::size_t differences = 0;
  std::unordered_set<std::string_view> listed;
  // With a at version 1 and b held, a list of a at version 3 and c counts three differences: a
  // changed, c missing here, and b extra.
  for (const v1::Range& r : ranges) {
    listed.insert(r.metadata.name);
    auto held = ranges_.find(r.metadata.name);
    if (held == ranges_.end() || held->second.metadata.resource_version != r.metadata.resource_version) {
      ++differences;
    }
  }
  for (const auto& [name, range] : ranges_) differences += listed.contains(name) ? 0 : 1;
  // These are views of the names in `ranges`, which are about to be moved away.
  listed.clear();
  ranges_.clear();
  for (v1::Range& r : ranges) {
    std::string name = r.metadata.name;
    ranges_.insert_or_assign(std::move(name), std::move(r));
  }
  recomputeValid();
  ranges_listed_ = true;
  return differences;
}

void Index::putRange(v1::Range range) {
  std::unique_lock lock(mu_);
  std::string name = range.metadata.name;
  ranges_.insert_or_assign(std::move(name), std::move(range));
  recomputeValid();
}

void Index::removeRange(const std::string& name) {
  std::unique_lock lock(mu_);
  ranges_.erase(name);
  recomputeValid();
}

void Index::dropLease(const std::string& name) {
  auto it = leases_.find(name);
  if (it == leases_.end()) return;
  const StoredLease& old = it->second;
  auto [first, last] = by_container_.equal_range(old.for_);
  for (auto c = first; c != last; ++c) {
    // Compared by address: the entry points at the very key in leases_, which tells this Lease
    // from others of the same container.
    if (c->second == &it->first) {
      by_container_.erase(c);
      break;
    }
  }
  // Parses again without a check, because setLease lets in no Lease whose address cannot be read.
  const net::IP ip = *net::parseIP(old.ip);
  taken_.remove(ip);
  leased_.remove(ip);
  // Last, since the by_container_ entry refers to this node's key and container ID, and `old` is a
  // reference into it.
  leases_.erase(it);
}

void Index::addLease(v1::Lease lease, const net::IP& ip) {
  std::string name = lease.metadata.name;
  auto [it, added] =
      leases_.try_emplace(std::move(name), StoredLease::from(std::move(lease), shared_));
  if (!added) return;
  taken_.add(ip);
  leased_.add(ip);
  // Both the key and the value point into the map node, which stays in place until it is erased.
  // They must be taken from the stored entry, not from the Lease that was moved from.
  by_container_.emplace(it->second.for_, &it->first);
}

void Index::setLease(v1::Lease lease) {
  const std::string name = lease.metadata.name;
  // The old entry goes first, so a changed address or container leaves nothing behind. This also
  // holds when the new address turns out unreadable: the name is then no longer held.
  dropLease(name);
  if (auto f = foreign_.find(name); f != foreign_.end()) {
    taken_.remove(f->second);
    foreign_.erase(f);
  }
  const auto ip = net::parseIP(lease.spec.ip);
  if (!ip) return;  // as currentLeases leaves it out
  addLease(std::move(lease), *ip);
}

bool Index::holdsNewer(const std::string& name, std::string_view version) const {
  auto held = leases_.find(name);
  if (held == leases_.end()) return false;
  const auto mine = versionNumber(held->second.resource_version);
  const auto theirs = versionNumber(version);
  // When either version is not a number the answer is false, and the incoming object is taken.
  return mine && theirs && *mine > *theirs;
}

void Index::advance(std::string_view version) {
  const auto n = versionNumber(version);
  // Moves forward only, so an event at an older version does not take the mark back.
  if (n && (!watched_ || *n > *watched_)) {
    watched_ = n;
    watched_text_ = std::string(version);
  }
}

void Index::watchedLease(v1::Lease lease) {
  std::unique_lock lock(mu_);
  // Done before the check below: the watch has passed this version even when the object itself is
  // dropped as old.
  advance(lease.metadata.resource_version);
  // An answer to the agent's own write, newer than this event, came first.
  if (holdsNewer(lease.metadata.name, lease.metadata.resource_version)) return;
  setLease(std::move(lease));
}

void Index::watchedLeaseGone(const v1::Lease& lease) {
  std::unique_lock lock(mu_);
  advance(lease.metadata.resource_version);
  // A Lease of this name the agent created after that deletion.
  if (holdsNewer(lease.metadata.name, lease.metadata.resource_version)) return;
  dropLease(lease.metadata.name);
  if (auto f = foreign_.find(lease.metadata.name); f != foreign_.end()) {
    taken_.remove(f->second);
    foreign_.erase(f);
  }
}

void Index::watchedVersion(std::string_view version) {
  std::unique_lock lock(mu_);
  advance(version);
}

void Index::answeredLease(v1::Lease lease) {
  std::unique_lock lock(mu_);
  const auto answered = versionNumber(lease.metadata.resource_version);
  // The watch has passed this version: the index shows this change or a
  // later one already.
  if (answered && watched_ && *answered <= *watched_) return;
  // Between the watch's mark and this answer another answer may have come. With the watch at 100,
  // an answer at 105 is taken unless the Lease is held at 105 or later.
  if (auto held = leases_.find(lease.metadata.name); held != leases_.end()) {
    const auto mine = versionNumber(held->second.resource_version);
    if (answered && mine && *mine >= *answered) return;
  }
  setLease(std::move(lease));
}

void Index::answeredLeaseGone(const std::string& name, std::string_view version) {
  std::unique_lock lock(mu_);
  // Held at no version when asked: what the index holds now came since,
  // from the watch or another answer, and may be newer than this one.
  if (version.empty() || holdsNewer(name, version)) return;
  dropLease(name);
}

std::string Index::leaseVersion(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto held = leases_.find(name);
  return held == leases_.end() ? "" : held->second.resource_version;
}

std::string Index::leasesVersion() const {
  std::shared_lock lock(mu_);
  return watched_text_;
}

std::size_t Index::replaceLeases(std::vector<v1::Lease> leases, std::string_view version) {
  // Each step locks for itself, so a reader may see the index between them, with part of the list
  // taken in.
  startLeaseList(version);
  listedLeases(std::move(leases));
  return finishLeaseList();
}

bool Index::newerThanList(const StoredLease& held) const {
  const auto mine = versionNumber(held.resource_version);
  return list_at_ && mine && *mine > *list_at_;
}

void Index::startLeaseList(std::string_view version) {
  std::unique_lock lock(mu_);
  // A list that starts over before its finish keeps the count, as the corrections already made are
  // real differences.
  if (!listing_) list_differences_ = 0;
  listing_ = true;
  // A new number makes the marks of the previous list stale at once, without a visit to each
  // entry.
  ++list_number_;
  if (list_number_ == 0) ++list_number_;  // 0 marks none
  list_version_ = std::string(version);
  list_at_ = versionNumber(version);
}

void Index::listedLeases(std::vector<v1::Lease> page) {
  std::unique_lock lock(mu_);
  for (v1::Lease& lease : page) {
    const auto ip = net::parseIP(lease.spec.ip);
    if (!ip) continue;  // never held; one held under its name goes at the finish
    auto held = leases_.find(lease.metadata.name);
    if (held != leases_.end()) {
      // The same object, or one the agent wrote after the list was taken:
      // kept as it is.
      if (newerThanList(held->second) ||
          held->second.resource_version == lease.metadata.resource_version) {
        held->second.listed = list_number_;
        continue;
      }
    }
    ++list_differences_;
    const std::string name = lease.metadata.name;
    setLease(std::move(lease));
    // setLease made a fresh entry with no mark; without one, finishLeaseList could drop the Lease
    // just listed.
    if (auto added = leases_.find(name); added != leases_.end())
      added->second.listed = list_number_;
    lease = v1::Lease{};  // its memory back as the index grows
  }
}

std::size_t Index::finishLeaseList() {
  // What the list did not hold goes, a slice at a time so that the
  // handlers wait for no more than a slice.
  constexpr std::size_t kSlice = 20000;
  // The name to go on from. An iterator could be left dangling by a writer between slices, while
  // lower_bound finds the next entry even when that name is gone.
  std::string from;
  for (bool first = true;; first = false) {
    std::unique_lock lock(mu_);
    auto it = first ? leases_.begin() : leases_.lower_bound(from);
    for (std::size_t n = 0; it != leases_.end() && n < kSlice; ++n) {
      // A Lease that came by an event or answer during the list has no mark and stays by its newer
      // version. If the versions are not numbers, the mark alone decides.
      if (it->second.listed == list_number_ || newerThanList(it->second)) {
        ++it;
        continue;
      }
      ++list_differences_;
      // The iterator steps on and the name is copied before dropLease erases the node they belong
      // to.
      const std::string name = (it++)->first;
      dropLease(name);
    }
    if (it != leases_.end()) {
      from = it->first;
      continue;
    }
    // markTaken's addresses wait for their Lease only until a list.
    for (const auto& [name, ip] : foreign_) taken_.remove(ip);
    foreign_.clear();
    // Set outright and not through advance, so the mark can also move back to the list's version,
    // from which the watch goes on. A version that is not a number leaves it alone.
    if (list_at_) {
      watched_ = list_at_;
      watched_text_ = list_version_;
    }
    leases_listed_ = true;
    listing_ = false;
    return list_differences_;
  }
}

bool Index::ready() const {
  std::shared_lock lock(mu_);
  return ranges_listed_ && leases_listed_;
}

bool Index::reserve(const net::IP& ip) {
  std::unique_lock lock(mu_);
  // The check and the hold share one exclusive lock, so two handlers cannot both get the address.
  // taken_ covers Leases, reservations and markTaken's addresses.
  if (taken_.contains(ip)) return false;
  reserved_.insert(ip);
  taken_.add(ip);
  return true;
}

void Index::release(const net::IP& ip) {
  std::unique_lock lock(mu_);
  // Gives up the reservation's hold alone. If the Lease was stored meanwhile, it is a second
  // holder and the address stays taken. An address that was not reserved is left as it is.
  if (reserved_.erase(ip) != 0) taken_.remove(ip);
}

void Index::markTaken(const std::string& name, const net::IP& ip) {
  std::unique_lock lock(mu_);
  // A Lease held under this name already accounts for its own address, and a second call for the
  // name must not add a holder that nothing would remove.
  if (leases_.contains(name) || foreign_.contains(name)) return;
  foreign_.emplace(name, ip);
  taken_.add(ip);
}

Result<std::unique_ptr<const alloc::ClusterView>> Index::view(const ipam::IPAM& /*ipam*/,
                                                             const kube::Context& /*ctx*/,
                                                             ipam::NeedRanges need) {
  auto view = std::make_unique<const View>(*this);
  // On failure the View is destroyed on return, and the lock goes with it. On success the caller
  // holds the lock through the View.
  if (need == ipam::NeedRanges::kYes && view->ranges().empty()) {
    return fail(ipam::kNoValidRanges);
  }
  return std::unique_ptr<const alloc::ClusterView>(std::move(view));
}

std::vector<alloc::RangeUsage> Index::usage() const {
  std::shared_lock lock(mu_);
  // Over the runs of leased addresses: a dense pool is a handful of runs,
  // whatever its number of Leases.
  return alloc::usage(valid_, [this](const alloc::Pool& pool) {
    std::uint64_t n = 0;
    // Counts in leased_ and not in taken_, so writes in flight and markTaken's addresses do not
    // make a Range look fuller. Two Leases on one address count once.
    for (const alloc::AddressSpan& s : pool.spans()) n += leased_.countV4(s.first, s.last);
    return n;
  });
}

std::size_t Index::rangeCount() const {
  std::shared_lock lock(mu_);
  return ranges_.size();
}

std::size_t Index::leaseCount() const {
  std::shared_lock lock(mu_);
  return leases_.size();
}

std::vector<v1::Range> Index::ranges() const {
  std::shared_lock lock(mu_);
  std::vector<v1::Range> out;
  for (const auto& [name, range] : ranges_) out.push_back(range);
  return out;
}

std::vector<v1::Lease> Index::leases() const {
  std::shared_lock lock(mu_);
  std::vector<v1::Lease> out;
  for (const auto& [name, lease] : leases_) out.push_back(lease.toLease(name));
  return out;
}

}  // namespace plova::agent
