#include "cmd/plova-ipam-agent/index.h"

#include <mutex>

#include "cmd/plova-ipam/snapshot.h"

namespace plova::agent {

void TakenAddresses::add(const net::IP& ip) {
  if (auto v4 = ip.toV4()) {
    if (v4_holders_[*v4]++ == 0) insertRun(*v4);
  } else {
    ++other_holders_[ip];
  }
}

void TakenAddresses::remove(const net::IP& ip) {
  if (auto v4 = ip.toV4()) {
    auto it = v4_holders_.find(*v4);
    if (it == v4_holders_.end()) return;
    if (--it->second == 0) {
      v4_holders_.erase(it);
      eraseRun(*v4);
    }
  } else if (auto it = other_holders_.find(ip); it != other_holders_.end()) {
    if (--it->second == 0) other_holders_.erase(it);
  }
}

void TakenAddresses::clear() {
  runs_.clear();
  v4_holders_.clear();
  other_holders_.clear();
}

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
  runs_.erase(it);
  if (first < v) runs_.emplace(first, v - 1);
  if (v < last) runs_.emplace(v + 1, last);
}

std::optional<std::uint32_t> TakenAddresses::firstFreeV4(
    std::uint32_t from, std::uint32_t to, std::span<const std::uint32_t> reserved) const {
  std::uint64_t candidate = from;
  while (candidate <= to) {
    const auto v = static_cast<std::uint32_t>(candidate);
    auto it = runs_.upper_bound(v);
    if (it != runs_.begin()) {
      --it;
      if (it->second >= v) {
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
  if (auto v4 = ip.toV4()) return v4_holders_.contains(*v4);
  return other_holders_.contains(ip);
}

class Index::View : public ipam::ClusterView {
 public:
  explicit View(const Index& index) : index_(index), lock_(index.mu_) {}
  std::span<const v1::Range> ranges() const override { return index_.valid_; }
  const v1::Lease* leaseOf(std::string_view container_id) const override {
    auto it = index_.by_container_.find(std::string(container_id));
    if (it == index_.by_container_.end() || it->second.empty()) return nullptr;
    return &index_.leases_.at(*it->second.begin());
  }
  const ipam::LeasedAddresses& leased() const override { return index_.taken_; }

 private:
  const Index& index_;
  std::shared_lock<std::shared_mutex> lock_;
};

void Index::recomputeValid() {
  valid_.clear();
  for (const auto& [name, range] : ranges_) {
    if (ipam::validRange(range)) valid_.push_back(range);
  }
}

void Index::replaceRanges(std::vector<v1::Range> ranges) {
  std::unique_lock lock(mu_);
  ranges_.clear();
  for (v1::Range& r : ranges) {
    std::string name = r.metadata.name;
    ranges_.insert_or_assign(std::move(name), std::move(r));
  }
  recomputeValid();
  ranges_listed_ = true;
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
  const v1::Lease& old = it->second;
  if (auto c = by_container_.find(old.spec.for_); c != by_container_.end()) {
    c->second.erase(name);
    if (c->second.empty()) by_container_.erase(c);
  }
  taken_.remove(*net::parseIP(old.spec.ip));
  leases_.erase(it);
}

void Index::putLease(v1::Lease lease) {
  std::unique_lock lock(mu_);
  const std::string name = lease.metadata.name;
  dropLease(name);
  if (auto f = foreign_.find(name); f != foreign_.end()) {
    taken_.remove(f->second);
    foreign_.erase(f);
  }
  auto ip = net::parseIP(lease.spec.ip);
  if (!ip) return;  // as currentLeases leaves it out
  lease.metadata.managed_fields.clear();
  taken_.add(*ip);
  by_container_[lease.spec.for_].insert(name);
  leases_.insert_or_assign(name, std::move(lease));
}

void Index::removeLease(const std::string& name) {
  std::unique_lock lock(mu_);
  dropLease(name);
}

void Index::replaceLeases(std::vector<v1::Lease> leases) {
  std::unique_lock lock(mu_);
  leases_.clear();
  by_container_.clear();
  foreign_.clear();
  taken_.clear();
  for (const net::IP& ip : reserved_) taken_.add(ip);
  for (v1::Lease& lease : leases) {
    auto ip = net::parseIP(lease.spec.ip);
    if (!ip) continue;
    lease.metadata.managed_fields.clear();
    const std::string name = lease.metadata.name;
    if (leases_.contains(name)) continue;
    taken_.add(*ip);
    by_container_[lease.spec.for_].insert(name);
    leases_.emplace(name, std::move(lease));
  }
  leases_listed_ = true;
}

bool Index::ready() const {
  std::shared_lock lock(mu_);
  return ranges_listed_ && leases_listed_;
}

bool Index::reserve(const net::IP& ip) {
  std::unique_lock lock(mu_);
  if (taken_.contains(ip)) return false;
  reserved_.insert(ip);
  taken_.add(ip);
  return true;
}

void Index::release(const net::IP& ip) {
  std::unique_lock lock(mu_);
  if (reserved_.erase(ip) != 0) taken_.remove(ip);
}

void Index::markTaken(const std::string& name, const net::IP& ip) {
  std::unique_lock lock(mu_);
  if (leases_.contains(name) || foreign_.contains(name)) return;
  foreign_.emplace(name, ip);
  taken_.add(ip);
}

Result<std::unique_ptr<const ipam::ClusterView>> Index::view(const ipam::IPAM& /*ipam*/,
                                                             const kube::Context& /*ctx*/,
                                                             ipam::NeedRanges need) {
  auto view = std::make_unique<const View>(*this);
  if (need == ipam::NeedRanges::kYes && view->ranges().empty()) {
    return fail(ipam::kNoValidRanges);
  }
  return std::unique_ptr<const ipam::ClusterView>(std::move(view));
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
  for (const auto& [name, lease] : leases_) out.push_back(lease);
  return out;
}

}  // namespace plova::agent
