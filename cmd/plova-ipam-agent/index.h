// The node agent's in-memory view of the cluster, kept by the list and
// watch of sync.h and read by the handlers through ViewSource: the valid
// Ranges, the Lease of each container and the leased addresses, plus the
// addresses the agent is writing or was told are taken.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/range.h"
#include "alloc/free_ip.h"
#include "alloc/usage.h"
#include "cmd/plova-ipam/view.h"
#include "lib/meta/time.h"
#include "lib/net/ip.h"

namespace plova::agent {

// Taken IPv4 addresses as runs, for a first-fit answer in logarithmic time
// whatever their number; other addresses as a set. Counts each address's
// holders so that two reasons to keep it taken need two releases.
class TakenAddresses : public alloc::LeasedAddresses {
 public:
  void add(const net::IP& ip);
  void remove(const net::IP& ip);
  void clear();
  std::optional<std::uint32_t> firstFreeV4(std::uint32_t from, std::uint32_t to,
                                           std::span<const std::uint32_t> reserved) const override;
  bool contains(const net::IP& ip) const override;
  // How many IPv4 addresses from first to last are taken, each once.
  std::uint64_t countV4(std::uint32_t first, std::uint32_t last) const;

 private:
  void insertRun(std::uint32_t v);
  void eraseRun(std::uint32_t v);

  bool inRuns(std::uint32_t v) const;

  std::map<std::uint32_t, std::uint32_t> runs_;  // first -> last, disjoint, not adjacent
  std::unordered_map<std::uint32_t, int> v4_extra_holders_;  // beyond the first
  std::unordered_map<net::IP, int> other_holders_;
};

// What the index keeps of a Lease: the fields a handler reads or writes
// back, its provenance, and the whole object only when it carries more
// (labels, other annotations, owners, finalizers ...) or a UID of another
// form than the server's, so that an update keeps them. About 100,000 of
// these live in a large cluster's agent: no field it can do without.
struct StoredLease {
  static constexpr std::size_t kUidSize = 36;  // a UUID's text, as servers make them

  std::array<char, kUidSize> uid{};
  std::uint32_t listed = 0;  // the latest list that held it (in the uid's padding)
  std::string resource_version;
  std::int64_t generation = 0;
  meta::Time creation_timestamp;
  std::string ip;
  std::string for_;
  std::optional<meta::Time> last_assigned;
  // Strings that many Leases share, one copy each, held by the index; the
  // agent's is never null, the others are null when not annotated.
  const std::string* agent = nullptr;
  const std::string* network = nullptr;
  const std::string* interface = nullptr;
  std::string pod;                       // "<namespace>/<name>"; empty: none
  std::array<char, kUidSize> pod_uid{};  // all '\0': none
  std::unique_ptr<const v1::Lease> whole;

  // `shared` holds the shared strings.
  static StoredLease from(v1::Lease lease, std::set<std::string>& shared);
  v1::Lease toLease(const std::string& name) const;
};

// Resource versions as the API server makes them (etcd's revisions) are
// decimal numbers that grow with every write, and the index orders what it
// learns of one Lease by them; none for a version of another form, which
// is then taken as it comes.
std::optional<std::uint64_t> versionNumber(std::string_view version);

// What the index learns of Leases comes from two places: the list and watch
// (the server's state, in order, up to the version the watch has reached),
// and the answers to the agent's own writes and reads, which may arrive
// before or after the watch's event for the same change. An answer the
// watch has already passed is dropped, and nothing replaces a Lease with an
// older version of itself, so a late answer cannot undo a newer event.
class Index : public ipam::ViewSource {
 public:
  // A whole fresh list of one kind, at the list's `version`, replaces what
  // the index held of it; Leases the agent wrote after that version stay.
  // Returns how many objects the index held differently from the list
  // (missing, extra or at another version).
  std::size_t replaceRanges(std::vector<v1::Range> ranges);
  std::size_t replaceLeases(std::vector<v1::Lease> leases, std::string_view version = "");
  // The same for a list of Leases taken in pages: startLeaseList when its
  // first page arrives (again, when the list starts afresh), each page's
  // Leases in list order, then finishLeaseList for how many it corrected,
  // counted from the first start. The index serves throughout: a page
  // replaces the Leases it holds one by one, each whole at the version it
  // had or at the list's, and those the list did not hold go at the finish.
  // At no point does it hold a second copy of the Leases.
  void startLeaseList(std::string_view version);
  void listedLeases(std::vector<v1::Lease> page);
  std::size_t finishLeaseList();
  // One Range added, changed or deleted (by name).
  void putRange(v1::Range range);
  void removeRange(const std::string& name);

  // Watch events: a Lease added or changed, deleted (the object at the
  // deletion's version), and a bookmark's version.
  void watchedLease(v1::Lease lease);
  void watchedLeaseGone(const v1::Lease& lease);
  void watchedVersion(std::string_view version);

  // Answers to the agent's own requests: the Lease as the server stored it,
  // or the Lease `name` gone (deleted, or not found) where the index held
  // it at `version` or older when the request was sent. An empty `version`
  // (the index held none) removes nothing: an entry that arrived while the
  // request was out may be newer than its answer. What the watch has passed
  // is thus always in the index, an object or its deletion.
  void answeredLease(v1::Lease lease);
  void answeredLeaseGone(const std::string& name, std::string_view version);

  // The version of Lease `name` in the index; empty when it holds none.
  std::string leaseVersion(const std::string& name) const;
  // The version the Lease watch has reached.
  std::string leasesVersion() const;

  // Whether both kinds were listed once.
  bool ready() const;

  // Holds an address for a write in flight; false when it is leased or held
  // already.
  bool reserve(const net::IP& ip);
  void release(const net::IP& ip);
  // The server refused a create of `name` because it exists: the address
  // stays taken until that Lease shows up or the next list.
  void markTaken(const std::string& name, const net::IP& ip);

  Result<std::unique_ptr<const alloc::ClusterView>> view(const ipam::IPAM& ipam,
                                                        const kube::Context& ctx,
                                                        ipam::NeedRanges need) override;

  // Copies of the Leases whose Agent is `agent`, in name order.
  std::vector<v1::Lease> leasesBy(std::string_view agent) const;
  // The Agents of the Leases held.
  std::set<std::string> leaseAgents() const;

  // How full each valid Range is, counted as alloc::usage counts a list.
  std::vector<alloc::RangeUsage> usage() const;
  // How many Ranges and Leases it holds.
  std::size_t rangeCount() const;
  std::size_t leaseCount() const;

  // Copies in name order, for comparison with a fresh list.
  std::vector<v1::Range> ranges() const;
  std::vector<v1::Lease> leases() const;

 private:
  class View;
  void dropLease(const std::string& name);  // with the lock held
  std::vector<v1::Lease> leasesByLocked(std::string_view agent) const;  // the same
  void addLease(v1::Lease lease, const net::IP& ip);  // the same; its address read
  void setLease(v1::Lease lease);                     // the same; replaces one of its name
  // Whether the index holds Lease `name` at a version newer than `version`.
  bool holdsNewer(const std::string& name, std::string_view version) const;
  void advance(std::string_view version);
  void recomputeValid();
  // Whether `held` was written after the list in progress was taken.
  bool newerThanList(const StoredLease& held) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, v1::Range> ranges_;
  std::vector<v1::Range> valid_;               // in name order, the order of a list
  std::map<std::string, StoredLease> leases_;  // with a readable address
  // Each container's Lease names (keys of leases_), keyed by the container
  // ID held in that Lease's entry; where a container has several, the first
  // in list (name) order leads.
  std::unordered_multimap<std::string_view, const std::string*> by_container_;
  std::unordered_map<std::string, net::IP> foreign_;  // markTaken's
  std::unordered_set<net::IP> reserved_;
  TakenAddresses taken_;
  TakenAddresses leased_;  // the Leases' addresses alone, for usage()
  std::set<std::string> shared_;  // StoredLease's shared strings
  std::optional<std::uint64_t> watched_;  // where the Lease watch stands
  std::string watched_text_;
  bool ranges_listed_ = false;
  bool leases_listed_ = false;
  // The Lease list in progress: its number (StoredLease::listed), its
  // version, and the differences found so far.
  std::uint32_t list_number_ = 0;
  std::string list_version_;
  std::optional<std::uint64_t> list_at_;
  std::size_t list_differences_ = 0;
  bool listing_ = false;
};

}  // namespace plova::agent
