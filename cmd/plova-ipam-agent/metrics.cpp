/*
 * Builds the text page that Prometheus scrapes from the agent. The constructor registers the
 * counters and histograms of CNI calls, refusals and API requests and keeps pointers to them, so
 * that served and apiRequest only pick an array slot and update it. The rest is worked out at
 * scrape time: page first adds the calls plugins made alone, then collects the registry and
 * appends figures read from the index, the sync statistics, the reclaimer and /proc. The label
 * arrays at the top double as index tables, so their order and their last entries matter to the
 * code that counts.
 */
#include "cmd/plova-ipam-agent/metrics.h"

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "alloc/request.h"
#include "cli/cli.h"
#include "cmd/plova-ipam-agent/index.h"
#include "cmd/plova-ipam-agent/reclaimer.h"
#include "cmd/plova-ipam-agent/sync.h"
#include "cmd/plova-ipam/alone.h"
#include "cmd/plova-ipam/ipam.h"
#include "lib/kube/transport.h"

namespace plova::agent {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// From a millisecond to ten seconds: a call through the agent takes a few
// milliseconds, one that waits on a busy server seconds.
const prometheus::Histogram::BucketBoundaries kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,    1,     2.5,  5,     10};

// The order must follow alloc::Refusal, because served uses the distance of an error code from
// kRequestRefusedBase as the index here. A name out of place would count refusals under the wrong
// reason.
constexpr std::array<std::string_view, 6> kRefusals{"invalid",         "no_range", "reserved",
                                                    "prefix_mismatch", "taken",    "holds_another"};
// Compares lengths only: the last enumerator's value plus one must equal the number of names. The
// order has to be kept by hand.
static_assert(kRefusals.size() == static_cast<std::size_t>(alloc::Refusal::kHoldsAnother) + 1);

// "other" has to stay last, since indexOf falls back to the last entry for a verb it does not
// find.
constexpr std::array<std::string_view, 9> kVerbs{
    "get", "list", "watch", "create", "update", "patch", "delete", "deletecollection", "other"};
// The first four sit at status / 100 - 2, and "error" has to stay last, where apiRequest puts
// whatever falls outside 200 to 599.
constexpr std::array<std::string_view, 5> kCodes{"2xx", "3xx", "4xx", "5xx", "error"};

// A miss gives the last index, not a failure. The set must not be empty, and a caller whose last
// entry is no catch-all must compare the entry with what it asked for, as served does.
std::size_t indexOf(std::span<const std::string_view> set, std::string_view v) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i] == v) return i;
  }
  return set.size() - 1;
}

// Prometheus durations are in seconds, with fractions: 2,500,000 ns becomes 0.0025, which is also
// one of the bucket bounds.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Wall-clock time, so that it can be compared with the Unix times in the sync statistics; a steady
// clock has no such epoch.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The family starts without samples; callers append them and then move it into the page.
MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// The serializer reads the member that matches the family's type, so a gauge sample in a Counter
// family would be printed as 0. The same holds the other way round for counter below.
ClientMetric gauge(double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

ClientMetric counter(double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  return m;
}

// Appends a family of one unlabelled sample.
void single(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type,
            double v) {
  auto f = family(name, help, type);
  // The sample has to be built to match the family's type, or its value would not be the one
  // printed.
  f.metric.push_back(type == MetricType::Counter ? counter(v) : gauge(v));
  out.push_back(std::move(f));
}

// Per valid Range: what it can hand out, what Leases hold, what is left.
void rangeFamilies(const Index& index, std::vector<MetricFamily>& out) {
  // Three families are filled side by side because the text format wants the samples of one name
  // together, while the loop goes Range by Range.
  auto size = family("plova_ipam_range_size_addresses",
                     "Addresses the Range can hand out (network, broadcast and gateway excluded).",
                     MetricType::Gauge);
  auto used = family("plova_ipam_range_used_addresses", "Addresses of the Range that Leases hold.",
                     MetricType::Gauge);
  auto free = family("plova_ipam_range_free_addresses",
                     "Addresses of the Range that no Lease holds.", MetricType::Gauge);
  // One call to usage feeds all three families, so size, used and free of a Range come from the
  // same count.
  for (const alloc::RangeUsage& u : index.usage()) {
    std::vector<ClientMetric::Label> l{{"range", u.name}};
    size.metric.push_back(gauge(static_cast<double>(u.size), l));
    used.metric.push_back(gauge(static_cast<double>(u.used), l));
    free.metric.push_back(gauge(static_cast<double>(u.free), std::move(l)));
  }
  out.push_back(std::move(size));
  out.push_back(std::move(used));
  out.push_back(std::move(free));
}

void indexFamilies(const MetricSources& s, std::vector<MetricFamily>& out) {
  auto synced = family("plova_ipam_index_synced",
                       "Whether the index of the kind was listed and its latest list or watch "
                       "succeeded (1) or not (0).",
                       MetricType::Gauge);
  auto age = family("plova_ipam_index_age_seconds",
                    "Seconds since the index of the kind last heard from the API server (list, "
                    "event or bookmark).",
                    MetricType::Gauge);
  auto objects =
      family("plova_ipam_index_objects", "Objects of the kind in the index.", MetricType::Gauge);
  auto relists = family("plova_ipam_index_relists_total",
                        "Fresh lists of the kind after the first.", MetricType::Counter);
  auto corrected =
      family("plova_ipam_index_corrections_total",
             "Objects the fresh lists found the index to hold wrongly.", MetricType::Counter);
  auto restarts = family("plova_ipam_watch_restarts_total",
                         "Watches that ended other than by their time-out: expired (listed "
                         "afresh) or error (watched again after a back-off).",
                         MetricType::Counter);
  // Read once, so that the ages of both kinds are measured against the same moment.
  const double now = unixNow();
  for (const auto& [kind, stats, count] : {std::tuple{"Range", s.ranges, s.index->rangeCount()},
                                           std::tuple{"Lease", s.leases, s.index->leaseCount()}}) {
    // A kind without statistics gets no samples at all, not even its object count.
    if (stats == nullptr) continue;
    const std::vector<ClientMetric::Label> l{{"kind", kind}};
    // Copied once so that the tests below agree on one value even if the sync hears from the
    // server meanwhile. 0 stands for never heard.
    const std::int64_t heard = stats->heard_unix;
    synced.metric.push_back(gauge(heard != 0 && !stats->failing ? 1 : 0, l));
    // No age is given before the first contact, as the time since 1970 would mislead. The clamp
    // covers a clock set back: heard at 1700000005 and now 1700000003 gives 0, not -2.
    if (heard != 0) age.metric.push_back(gauge(std::max(0.0, now - static_cast<double>(heard)), l));
    objects.metric.push_back(gauge(static_cast<double>(count), l));
    relists.metric.push_back(counter(static_cast<double>(stats->lists.load()), l));
    corrected.metric.push_back(counter(static_cast<double>(stats->corrected.load()), l));
    // The two causes share one family and differ in the reason label, so a query can sum them or
    // tell them apart.
    restarts.metric.push_back(counter(static_cast<double>(stats->watch_expired.load()),
                                      {{"kind", kind}, {"reason", "expired"}}));
    restarts.metric.push_back(counter(static_cast<double>(stats->watch_failed.load()),
                                      {{"kind", kind}, {"reason", "error"}}));
  }
  // The list holds pointers because elements of an initializer list are const: families placed in
  // it directly could only be copied, not moved out.
  for (auto* f : {&synced, &age, &objects, &relists, &corrected, &restarts}) {
    out.push_back(std::move(*f));
  }
}

void reclaimerFamilies(const ReclaimStats& r, bool leading, std::vector<MetricFamily>& out) {
  single(out, "plova_ipam_gc_scans_total", "Scans for leaked Leases.", MetricType::Counter,
         static_cast<double>(r.scans.load()));
  single(out, "plova_ipam_gc_candidates",
         "Leases now taken for leaked and waiting out the grace period (above 0 for long: "
         "releases are failing).",
         MetricType::Gauge, static_cast<double>(r.current.load()));
  single(out, "plova_ipam_gc_candidates_total", "Leases that became leak candidates.",
         MetricType::Counter, static_cast<double>(r.candidates.load()));
  single(out, "plova_ipam_gc_reclamations_total", "Leaked Leases released.", MetricType::Counter,
         static_cast<double>(r.released.load()));
  single(out, "plova_ipam_gc_kept_total",
         "Candidates the live check before a release found alive or changed.", MetricType::Counter,
         static_cast<double>(r.kept.load()));
  single(out, "plova_ipam_gc_leader", "Whether this agent acts for deleted Nodes (1) or not (0).",
         MetricType::Gauge, leading ? 1 : 0);
}

// The process's own figures, under the names every Prometheus client uses.
void processFamilies(std::vector<MetricFamily>& out) {
  // /proc/self/stat: the fields after the command's closing parenthesis.
  std::ifstream stat_file("/proc/self/stat");
  // The extra parentheses keep this from being parsed as a function declaration. If the file
  // cannot be read the string is empty, and the figures taken from its fields become 0.
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The last parenthesis is searched for because the command name may itself hold spaces and
  // parentheses, which would shift a plain split into words.
  const std::size_t close = stat.rfind(')');
  std::vector<std::string> f;
  if (close != std::string::npos) {
    // Skips the parenthesis and the space after it, so the first word read is field 3.
    std::istringstream in(stat.substr(close + 2));
    for (std::string w; in >> w;) f.push_back(std::move(w));
  }
  const auto field = [&f](std::size_t n) {  // n as numbered in proc(5)
    double v = 0;
    // f[0] is field 3, so field 14 is f[11]. A number outside the fields read gives 0 instead of
    // reading past the vector.
    if (n >= 3 && n - 3 < f.size()) {
      const std::string& w = f[n - 3];
      std::from_chars(w.data(), w.data() + w.size(), v);
    }
    return v;
  };
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at 100 ticks a second
  // make 3 seconds.
  single(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
         MetricType::Counter, (field(14) + field(15)) / ticks);
  // Field 24 counts pages, hence the product: 2500 pages of 4096 bytes are 10240000 bytes. Field
  // 23, used next, is in bytes already.
  single(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
         field(24) * page);
  single(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
         field(23));
  // The process start is known only relative to boot, so the boot time is fetched from the
  // machine-wide file first.
  double boot = 0;
  std::ifstream machine("/proc/stat");
  for (std::string line; std::getline(machine, line);) {
    if (line.starts_with("btime ")) {
      boot = std::strtod(line.c_str() + 6, nullptr);
      break;
    }
  }
  // Field 22 is in ticks since boot: with boot at 1700000000 and 123456 ticks at 100 a second, the
  // start is 1700001234.56.
  single(out, "process_start_time_seconds",
         "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
         boot + field(22) / ticks);
  double fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      // Leaves out the "." and ".." entries; the others are one per open descriptor.
      if (e->d_name[0] != '.') ++fds;
    }
    ::closedir(d);
    --fds;  // the one opendir holds
  }
  single(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds);
  rlimit limit{};
  // If the limit cannot be read the family is left out, so that no false maximum of 0 appears.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    single(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
           static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace

// The pointers are borrowed: the registry owns the metrics, so it must live as long as these are
// used. They start as null and the constructor fills them, except the duration histogram of
// "watch", which stays null.
struct Metrics::Families {
  // [command][outcome: 0 success, 1 error][path: 0 agent, 1 alone]
  std::array<std::array<std::array<prometheus::Counter*, 2>, 2>, kCommands.size()> calls{};
  std::array<prometheus::Histogram*, kCommands.size()> call_seconds{};
  std::array<prometheus::Counter*, kRefusals.size()> refusals{};
  std::array<std::array<prometheus::Counter*, kCodes.size()>, kVerbs.size()> requests{};
  std::array<prometheus::Histogram*, kVerbs.size()> request_seconds{};
};

// Each label combination is added up front, so its series is on the page at 0 from the first
// scrape and counting later needs no label lookup. The references returned by Register belong to
// the registry.
Metrics::Metrics(MetricSources sources)
    : sources_(std::move(sources)),
      registry_(std::make_shared<prometheus::Registry>()),
      families_(std::make_unique<Families>()) {
  auto& calls = prometheus::BuildCounter()
                    .Name("plova_ipam_cni_calls_total")
                    .Help(
                        "CNI calls by command and outcome; path \"agent\": carried out by this "
                        "agent, \"alone\": by a plugin of this node while the agent did not "
                        "answer.")
                    .Register(*registry_);
  auto& call_seconds = prometheus::BuildHistogram()
                           .Name("plova_ipam_cni_call_duration_seconds")
                           .Help("Time the agent took to carry out a CNI call.")
                           .Register(*registry_);
  auto& refusals = prometheus::BuildCounter()
                       .Name("plova_ipam_requested_address_refusals_total")
                       .Help("ADDs that asked for an address and were refused, by reason.")
                       .Register(*registry_);
  auto& requests = prometheus::BuildCounter()
                       .Name("plova_ipam_api_requests_total")
                       .Help(
                           "Requests to the API server by verb and status class (\"error\": "
                           "no answer).")
                       .Register(*registry_);
  auto& request_seconds = prometheus::BuildHistogram()
                              .Name("plova_ipam_api_request_duration_seconds")
                              .Help("Time requests to the API server took, watches excepted.")
                              .Register(*registry_);
  for (std::size_t c = 0; c < kCommands.size(); ++c) {
    const std::string command(kCommands[c]);
    for (int o = 0; o < 2; ++o) {
      for (int p = 0; p < 2; ++p) {
        // The positions must match the writers: served uses 0 or 1 for the outcome with path 0,
        // and page uses path 1 for calls made alone.
        families_->calls[c][o][p] = &calls.Add({{"command", command},
                                                {"outcome", o == 0 ? "success" : "error"},
                                                {"path", p == 0 ? "agent" : "alone"}});
      }
    }
    families_->call_seconds[c] = &call_seconds.Add({{"command", command}}, kBuckets);
  }
  for (std::size_t r = 0; r < kRefusals.size(); ++r) {
    families_->refusals[r] = &refusals.Add({{"reason", std::string(kRefusals[r])}});
  }
  for (std::size_t v = 0; v < kVerbs.size(); ++v) {
    const std::string verb(kVerbs[v]);
    for (std::size_t k = 0; k < kCodes.size(); ++k) {
      families_->requests[v][k] = &requests.Add({{"verb", verb}, {"code", std::string(kCodes[k])}});
    }
    // A watch stays open until it times out or breaks, so its duration would say nothing about the
    // server's speed. The null slot left here is what apiRequest tests for.
    if (verb != "watch")
      families_->request_seconds[v] = &request_seconds.Add({{"verb", verb}}, kBuckets);
  }
}

// Defined here because the unique_ptr needs the complete Families to delete it, and that type is
// defined only in this source file.
Metrics::~Metrics() = default;

void Metrics::served(std::string_view command, const std::optional<cni::PluginError>& error,
                     std::chrono::nanoseconds took) {
  // An unknown command also yields a valid index, that of the last command, so the comparison on
  // the next line is what keeps it from being counted.
  const std::size_t c = indexOf(kCommands, command);
  if (kCommands[c] != command) return;  // INDEX and the like: not a CNI call
  families_->calls[c][error ? 1 : 0][0]->Increment();
  families_->call_seconds[c]->Observe(seconds(took));
  // A refused address counts twice: as an error of its command above and by reason here. A code of
  // kRequestRefusedBase + 4 lands on "taken"; codes outside the range of names are left to the
  // first count.
  if (error && error->code >= ipam::kRequestRefusedBase &&
      error->code < ipam::kRequestRefusedBase + kRefusals.size()) {
    families_->refusals[error->code - ipam::kRequestRefusedBase]->Increment();
  }
}

void Metrics::apiRequest(std::string_view method, std::string_view path, long status,
                         std::chrono::nanoseconds took) {
  const std::size_t v = indexOf(kVerbs, kube::requestVerb(method, path));
  // 404 / 100 - 2 is 2, the slot of "4xx". A status of 0 or 101 fails the range test and goes to
  // "error"; without that test the subtraction would give an index below 0.
  const std::size_t k = status >= 200 && status < 600 ? static_cast<std::size_t>(status / 100 - 2)
                                                      : kCodes.size() - 1;
  families_->requests[v][k]->Increment();
  if (auto* h = families_->request_seconds[v]) h->Observe(seconds(took));
}

// A scrape changes state: the tally of calls made alone is added to the registry's counters before
// they are collected, so the page already includes it.
std::string Metrics::page() {
  if (!sources_.alone_tally.empty()) {
    auto taken = ipam::takeAloneTally(sources_.alone_tally);
    if (!taken) {
      // A tally that cannot be read costs only its own calls on this page; the rest is still
      // served.
      cli::logger()->warn("unable to read the plugins' tally of calls made alone", "error",
                          taken.error().message());
    } else {
      for (const ipam::AloneCalls& a : *taken) {
        const std::size_t c = indexOf(kCommands, a.command);
        // Added on top of what earlier scrapes counted, so the tally must hand over each call only
        // once. No duration is observed, since that histogram covers calls the agent carried out
        // itself.
        families_->calls[c][a.ok ? 0 : 1][1]->Increment(static_cast<double>(a.calls));
      }
    }
  }
  std::vector<MetricFamily> families = registry_->Collect();
  // Guards both calls below, as indexFamilies dereferences the index without testing it.
  if (sources_.index != nullptr) {
    rangeFamilies(*sources_.index, families);
    indexFamilies(sources_, families);
  }
  if (sources_.reclaimer) {
    // Both the function and the pointer it returns may be empty, and in either case the
    // reclaimer's families are left out. An unset leading function counts as not leading.
    if (const ReclaimStats* r = sources_.reclaimer()) {
      reclaimerFamilies(*r, sources_.leading && sources_.leading(), families);
    }
  }
  processFamilies(families);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace plova::agent
