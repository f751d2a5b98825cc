/*
 * Feeds a Metrics object known calls and requests, renders its page and compares the samples with
 * figures worked out by hand. The fixture holds the index, the sync and reclaim stats and a
 * scratch directory for the tally; Metrics gets pointers to the stats, so a change made after
 * make() still shows on the next page. samples() keys the page by name and labels as printed, so
 * the order of labels in the expected keys matters. A second test hands a page to promtool.
 */
#include "cmd/plova-ipam-agent/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/plova-ipam-agent/index.h"
#include "cmd/plova-ipam-agent/reclaimer.h"
#include "cmd/plova-ipam-agent/sync.h"
#include "cmd/plova-ipam/alone.h"
#include "cmd/plova-ipam/fake_kube_client.h"

namespace plova::agent {
namespace {

using namespace std::chrono_literals;
using ipam::testing::makeLease;
using ipam::testing::makeRange;

// The page's samples: "name{labels}" -> value, as written.
std::map<std::string, double> samples(const std::string& page) {
  std::map<std::string, double> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so a space inside a label value does no harm: a{b="c d"} 2
    // splits into a{b="c d"} and 2.
    const std::size_t space = line.rfind(' ');
    // std::stod throws on text that is no number, which fails the test.
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tally
    // files.
    dir = std::filesystem::temp_directory_path() / ("metrics-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A /30 has the hosts .1 and .2, and the gateway takes .1; a /24 has 254 hosts and loses one
    // to the gateway. The third Range has host bits set in its network.
    index.replaceRanges({makeRange("full", "192.0.2.0/30", "192.0.2.1"),
                         makeRange("wide", "198.51.100.0/24", "198.51.100.1"),
                         makeRange("bad", "192.0.2.5/24", "192.0.2.1")});
    index.replaceLeases({makeLease("192-0-2-2", "192.0.2.2", "c1"),
                         makeLease("198-51-100-7", "198.51.100.7", "c2")});
    // Unix second 1 makes the age on the page nearly the whole Unix time, hence above 1e9. The
    // stats of the Ranges keep their defaults.
    leases.heard_unix = 1;  // long ago
    leases.watch_expired = 2;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Metrics make(bool with_reclaimer = false) {
    // Metrics can be neither copied nor moved: returning the temporary directly builds it in the
    // caller's variable.
    return Metrics(
        MetricSources{.index = &index,
                      .ranges = &ranges,
                      .leases = &leases,
                      .reclaimer = [this, with_reclaimer]() -> const ReclaimStats* {
                        return with_reclaimer ? &reclaim : nullptr;
                      },
                      .leading = [] { return true; },
                      .alone_tally = ipam::aloneTallyPath((dir / "agent.sock").string())});
  }

  std::filesystem::path dir;
  Index index;
  SyncStats ranges;
  SyncStats leases;
  ReclaimStats reclaim;
};

TEST_F(MetricsTest, FiguresOfThePage) {
  Metrics m = make(true);
  // The durations lie on both sides of bucket bounds, and buckets are cumulative: 2 ms and the
  // failed 1 ms are within 0.0025 s, 3 ms is not, hence 2 of 3. The DEL of 20 ms lies between 0.01
  // and 0.025.
  m.served("ADD", std::nullopt, 2ms);
  m.served("ADD", std::nullopt, 3ms);
  m.served("ADD", cni::PluginError{104, "taken", "192.0.2.2"}, 1ms);
  m.served("DEL", std::nullopt, 20ms);
  m.served("INDEX", std::nullopt, 1ms);  // not a CNI call
  m.apiRequest("POST", "/apis/ipam.plova.dev/v1/leases", 201, 4ms);
  m.apiRequest("POST", "/apis/ipam.plova.dev/v1/leases", 409, 4ms);
  // watch=1 in the query turns the GET into the verb watch. It counts as a request, but its 300 s
  // must stay out of the duration histogram.
  m.apiRequest("GET", "/apis/ipam.plova.dev/v1/leases?watch=1", 200, 300s);
  // Status 0 is no HTTP status; the request is counted under the code "error".
  m.apiRequest("GET", "/apis/ipam.plova.dev/v1/leases/x", 0, 10s);
  const std::string tally = ipam::aloneTallyPath((dir / "agent.sock").string());
  ASSERT_TRUE(ipam::tallyAlone(tally, "ADD", true));
  ASSERT_TRUE(ipam::tallyAlone(tally, "ADD", false));
  reclaim.current = 3;
  reclaim.released = 5;

  auto s = samples(m.page());
  // Without the check, s[key] would insert 0 for a missing sample and the expectations of 0 would
  // pass. As s is held by reference, the same lambda reads the second page later.
  const auto at = [&s](const std::string& key) {
    EXPECT_TRUE(s.contains(key)) << key;
    return s[key];
  };
  EXPECT_EQ(at(R"(plova_ipam_cni_calls_total{command="ADD",outcome="success",path="agent"})"), 2);
  EXPECT_EQ(at(R"(plova_ipam_cni_calls_total{command="ADD",outcome="error",path="agent"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_cni_calls_total{command="ADD",outcome="success",path="alone"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_cni_calls_total{command="ADD",outcome="error",path="alone"})"), 1);
  // No CHECK was served: the series must be there with 0 before its first call.
  EXPECT_EQ(at(R"(plova_ipam_cni_calls_total{command="CHECK",outcome="success",path="agent"})"), 0);
  EXPECT_EQ(at(R"(plova_ipam_cni_call_duration_seconds_count{command="ADD"})"), 3);
  EXPECT_EQ(at(R"(plova_ipam_cni_call_duration_seconds_bucket{command="ADD",le="0.0025"})"), 2);
  EXPECT_EQ(at(R"(plova_ipam_cni_call_duration_seconds_bucket{command="DEL",le="0.01"})"), 0);
  EXPECT_EQ(at(R"(plova_ipam_cni_call_duration_seconds_bucket{command="DEL",le="0.025"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_requested_address_refusals_total{reason="taken"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_requested_address_refusals_total{reason="invalid"})"), 0);
  EXPECT_EQ(at(R"(plova_ipam_api_requests_total{code="2xx",verb="create"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_api_requests_total{code="4xx",verb="create"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_api_requests_total{code="2xx",verb="watch"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_api_requests_total{code="error",verb="get"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_api_request_duration_seconds_count{verb="create"})"), 2);
  EXPECT_FALSE(s.contains(R"(plova_ipam_api_request_duration_seconds_count{verb="watch"})"));
  // /30: one address to hand out, leased; /24: 253, one leased; "bad" not shown.
  EXPECT_EQ(at(R"(plova_ipam_range_size_addresses{range="full"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_range_free_addresses{range="full"})"), 0);
  EXPECT_EQ(at(R"(plova_ipam_range_used_addresses{range="wide"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_range_free_addresses{range="wide"})"), 252);
  EXPECT_FALSE(s.contains(R"(plova_ipam_range_size_addresses{range="bad"})"));
  EXPECT_EQ(at(R"(plova_ipam_index_objects{kind="Lease"})"), 2);
  EXPECT_EQ(at(R"(plova_ipam_index_synced{kind="Lease"})"), 1);
  EXPECT_EQ(at(R"(plova_ipam_index_synced{kind="Range"})"), 0);  // never heard from
  EXPECT_GT(at(R"(plova_ipam_index_age_seconds{kind="Lease"})"), 1e9);
  EXPECT_EQ(at(R"(plova_ipam_watch_restarts_total{kind="Lease",reason="expired"})"), 2);
  EXPECT_EQ(at("plova_ipam_gc_candidates"), 3);
  EXPECT_EQ(at("plova_ipam_gc_reclamations_total"), 5);
  EXPECT_EQ(at("plova_ipam_gc_leader"), 1);
  // These describe the test process itself, so they get lower bounds, not exact values.
  EXPECT_GT(at("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(at("process_open_fds"), 2);
  EXPECT_GT(at("process_start_time_seconds"), 1.7e9);

  // The tally was taken once: a second page counts it no more.
  s = samples(m.page());
  EXPECT_EQ(at(R"(plova_ipam_cni_calls_total{command="ADD",outcome="success",path="alone"})"), 1);
}

// The page passes Prometheus's own checker (format, names, units, help).
TEST_F(MetricsTest, PromtoolAcceptsThePage) {
  // Needs promtool on the PATH: without it the shell exits non-zero and the test fails.
  Metrics m = make(true);
  m.served("ADD", std::nullopt, 2ms);
  m.apiRequest("GET", "/apis/ipam.plova.dev/v1/leases", 200, 30ms);
  const std::string page = m.page();
  const std::string file = (dir / "page.txt").string();
  // The temporary stream closes at the end of the statement, so the page is written out before
  // promtool opens the file.
  std::ofstream(file) << page;
  FILE* p = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) said += buf;
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << said;
  // Any output fails the test, even with exit status 0; the page is shown beside it.
  EXPECT_EQ(said, "") << page;
}

}  // namespace
}  // namespace plova::agent
