// The plugin behind a misbehaving connection to the API server. A proxy of
// the test's own sits between the plugin and kube-apiserver (TLS passes
// through it unchanged) and delays every chunk, cuts answers, answers with
// garbage or stays silent. CHECK and DEL run under a fault that lasts; ADD,
// whose deadline is minutes long, under one that heals after a while. Every
// run ends by itself within its deadlines with a result or a CNI error
// object, and the Leases keep their guarantees.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fault/fault_proxy.h"
#include "tests/fault/plugin_harness.h"
#include "tests/support/cluster.h"

namespace plova::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = ProxyFault::Kind;

// The plugin's fixed limits that bound each run.
constexpr auto kRequestDeadline = 5s;  // each list, write and delete
constexpr auto kCheckTimeout = 10s;
constexpr auto kDelTimeout = 10s;
constexpr auto kAddLongestWait = 510ms;  // the ADD back-off's ceiling
// Start-up, scheduling on a busy machine.
constexpr auto kMargin = 3s;
// The fault in front of ADD ends this long after the ADD started.
constexpr auto kHealAfter = 1500ms;

constexpr const char* kRangeName = "reliability-range";
constexpr const char* kNetConf = R"({"cniVersion":"1.0.0","name":"reliability"})";

struct Mode {
  const char* name;
  ProxyFault fault;
  bool answers;  // whether CHECK and DEL still get through
};

// The cut points fall inside the answer to the first request (the session
// ticket and discovery) and inside the Lease list (past discovery and the
// Range list, which together take under 4 KB).
const Mode kModes[] = {
    {"delay-200ms", {.kind = Kind::kDelay, .delay = 200ms}, true},
    {"delay-past-request-deadline", {.kind = Kind::kDelay, .delay = 6s}, false},
    {"cut-early", {.kind = Kind::kCut, .cut_after = 100}, false},
    {"cut-in-lease-list", {.kind = Kind::kCut, .cut_after = 5000}, false},
    {"garbage", {.kind = Kind::kGarbage}, false},
    {"silent", {.kind = Kind::kSilent}, false},
};

std::string apiPort() {
  const std::string& server = Cluster::get().server();
  return server.substr(server.rfind(':') + 1);
}

class ProxyFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = createRange(kRangeName, "198.19.0.0/24", "198.19.0.1", "198.19.0.10", "198.19.0.200");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  void TearDown() override {
    removeRange(kRangeName, [](const std::string& c) { return c.starts_with("rel-"); });
  }

  // The node's kubeconfig with the server moved to the proxy; the host stays
  // 127.0.0.1, the name in the API server's certificate.
  std::string kubeconfigVia(const FaultProxy& proxy, const std::string& file) {
    std::ifstream in(Cluster::get().kubeconfig(Identity::kNode));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "server: https://127.0.0.1:" + apiPort();
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << text.substr(0, 200);
    if (at != std::string::npos) {
      text.replace(at, from.size(), "server: https://127.0.0.1:" + std::to_string(proxy.port()));
    }
    return dir_.write(file, text);
  }

  std::string direct() { return Cluster::get().kubeconfig(Identity::kNode); }

  // The address of a successful ADD's result.
  static std::string addressOf(const ProcessResult& r) {
    auto result = json::parse(r.out, nullptr, false);
    if (!result.is_object() || !result.contains("ips")) return "";
    std::string cidr = result["ips"][0].value("address", "");
    return cidr.substr(0, cidr.find('/'));
  }

  const LeaseView* leaseOf(const std::vector<LeaseView>& leases, const std::string& container) {
    for (const auto& l : leases) {
      if (l.container == container) return &l;
    }
    return nullptr;
  }

  TempDir dir_;
};

TEST_F(ProxyFaultTest, EveryCommandSurvivesEveryFault) {
  FaultProxy lasting(std::stoi(apiPort()));  // in front of CHECK and DEL
  FaultProxy healing(std::stoi(apiPort()));  // in front of ADD
  const std::string via_lasting = kubeconfigVia(lasting, "lasting.kubeconfig");
  const std::string via_healing = kubeconfigVia(healing, "healing.kubeconfig");
  int runs = 0, failures_reported = 0;

  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const std::string prefix = std::string("rel-") + mode.name;
    const std::string checked = prefix + "-checked", released = prefix + "-released";
    const std::vector<std::string> fresh = {prefix + "-new-1", prefix + "-new-2"};

    // Two containers hold addresses already, written straight to the server.
    std::map<std::string, std::string> held;
    for (const auto& c : {checked, released}) {
      auto r = runPlugin(cniEnv("ADD", c, direct()), kNetConf);
      ASSERT_EQ(r.result.exit_code, 0) << r.result.out << r.result.err;
      held[c] = addressOf(r.result);
    }

    lasting.setFault(mode.fault);
    healing.setFault(mode.fault);
    auto launch = [](std::map<std::string, std::string> env) {
      return std::async(std::launch::async,
                        [env = std::move(env)] { return runPlugin(env, kNetConf, 60s); });
    };
    auto check = launch(cniEnv("CHECK", checked, via_lasting));
    auto del = launch(cniEnv("DEL", released, via_lasting));
    std::map<std::string, std::future<TimedRun>> adds;
    for (const auto& c : fresh) adds[c] = launch(cniEnv("ADD", c, via_healing));
    adds[checked] = launch(cniEnv("ADD", checked, via_healing));  // holds one already
    std::this_thread::sleep_for(kHealAfter);
    healing.setFault({});

    const TimedRun check_run = check.get();
    const TimedRun del_run = del.get();
    std::map<std::string, TimedRun> add_runs;
    for (auto& [c, f] : adds) add_runs[c] = f.get();
    lasting.setFault({});
    runs += 2 + static_cast<int>(add_runs.size());
    const auto leases = allLeases();

    // CHECK: nothing on success; under a fault a listing error, never a
    // verdict on a Lease that is there.
    {
      SCOPED_TRACE("CHECK");
      const ProcessResult& r = check_run.result;
      ASSERT_TRUE(endedCleanly(r));
      EXPECT_LT(check_run.elapsed, kCheckTimeout + kMargin);
      EXPECT_EQ(r.exit_code, mode.answers ? 0 : 1) << r.out << r.err;
      if (r.exit_code == 0) {
        EXPECT_EQ(r.out, "");
      } else if (auto e = errorObject(r.out)) {
        ++failures_reported;
        EXPECT_EQ(e->code, 999u);
        if (e->msg == "list") {
          EXPECT_THAT(e->details, ::testing::HasSubstr(std::to_string(lasting.port())));
        } else {
          EXPECT_THAT(e->msg, ::testing::HasSubstr(std::to_string(lasting.port())));
        }
      }
    }
    // DEL: releases the Lease when it gets through; when it does not, it
    // fails and the Lease stays.
    {
      SCOPED_TRACE("DEL");
      const ProcessResult& r = del_run.result;
      ASSERT_TRUE(endedCleanly(r));
      EXPECT_LT(del_run.elapsed, kDelTimeout + kMargin);
      EXPECT_EQ(r.exit_code, mode.answers ? 0 : 1) << r.out << r.err;
      if (r.exit_code == 0) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(leaseOf(leases, released), nullptr);
      } else {
        if (auto e = errorObject(r.out)) {
          ++failures_reported;
          EXPECT_EQ(e->code, 999u);
        }
        const LeaseView* kept = leaseOf(leases, released);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->ip, held[released]);
      }
    }
    // ADD: once the fault ends, within one request deadline and one wait,
    // a result whose Lease exists and names its container; the container
    // that held an address keeps it.
    std::vector<std::string> failed_adds;
    for (const auto& [c, run] : add_runs) {
      SCOPED_TRACE("ADD " + c);
      const ProcessResult& r = run.result;
      ASSERT_TRUE(endedCleanly(r));
      EXPECT_LT(run.elapsed, kHealAfter + kRequestDeadline + kAddLongestWait + kMargin);
      if (r.exit_code != 0) {
        ADD_FAILURE() << "ADD failed after the fault ended: " << r.out << r.err;
        if (errorObject(r.out)) ++failures_reported;
        failed_adds.push_back(c);
        continue;
      }
      const std::string ip = addressOf(r);
      const LeaseView* lease = leaseOf(leases, c);
      ASSERT_NE(lease, nullptr) << r.out;
      EXPECT_EQ(lease->ip, ip);
      EXPECT_EQ(lease->name, leaseName(ip));
      if (c == checked) {
        EXPECT_EQ(ip, held[checked]);
      }
    }
    expectLeaseInvariants(leases);
    auto outcome = [](const TimedRun& r, bool with_output) {
      return "status " + std::to_string(r.result.exit_code) + " in " +
             std::to_string(r.elapsed.count()) + " ms" +
             (with_output ? " " + r.result.out.substr(0, 160) : "");
    };
    std::cout << mode.name << ":\n  CHECK " << outcome(check_run, true) << "\n  DEL "
              << outcome(del_run, true);
    for (const auto& [c, run] : add_runs) std::cout << "\n  ADD " << outcome(run, false);
    std::cout << "\n";

    // Whatever failed goes through straight to the server.
    for (const auto& c : failed_adds) {
      auto r = runPlugin(cniEnv("ADD", c, direct()), kNetConf);
      EXPECT_EQ(r.result.exit_code, 0) << r.result.out << r.result.err;
    }
    expectLeaseInvariants(allLeases());
  }

  const ProxyStats a = lasting.stats(), b = healing.stats();
  std::cout << "runs " << runs << ", error objects " << failures_reported << "; faults injected: "
            << "connections " << a.connections + b.connections << ", delayed chunks "
            << a.delayed_chunks + b.delayed_chunks << ", cuts " << a.cuts + b.cuts
            << ", garbage answers " << a.garbage_answers + b.garbage_answers
            << ", silent connections " << a.silent_connections + b.silent_connections << "\n";
  EXPECT_GT(a.cuts + b.cuts, 0);
  EXPECT_GT(a.garbage_answers + b.garbage_answers, 0);
  EXPECT_GT(a.silent_connections + b.silent_connections, 0);
}

// What /proc says of a process: its state letter, or 0 when it is gone.
char processState(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// A runtime kills the main plugin at its deadline, not the plugin under it:
// an ADD waiting on a silent API server ends with the process that started
// it instead of going on to take an address for a sandbox that is gone.
TEST_F(ProxyFaultTest, AddEndsWithItsCaller) {
  FaultProxy proxy(std::stoi(apiPort()));
  proxy.setFault({.kind = Kind::kSilent});
  auto env = cniEnv("ADD", "rel-orphan", kubeconfigVia(proxy, "silent.kubeconfig"));
  env["PLUGIN"] = kPluginPath;
  env["CONF"] = dir_.write("conf.json", kNetConf);
  env["PID_FILE"] = dir_.path() + "/plugin.pid";
  Process caller({"/bin/sh", "-c",
                  "\"$PLUGIN\" <\"$CONF\" >/dev/null 2>&1 & echo $! >\"$PID_FILE\"; wait"},
                 {.env = env, .timeout = 60s});

  pid_t plugin = 0;
  const auto waiting_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - waiting_since < 20s) {
    const std::string pid = readText(env["PID_FILE"]);
    if (!pid.empty() && pid.back() == '\n') plugin = std::stoi(pid);
    if (plugin != 0 && proxy.stats().silent_connections > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(plugin, 0);
  ASSERT_GT(proxy.stats().silent_connections, 0) << "the ADD never reached the server";
  ASSERT_NE(processState(plugin), 0);

  caller.signal(SIGKILL);
  EXPECT_EQ(caller.wait().signal, SIGKILL);
  const auto killed_at = std::chrono::steady_clock::now();
  char state = processState(plugin);
  while (state != 0 && state != 'Z' && std::chrono::steady_clock::now() - killed_at < 10s) {
    std::this_thread::sleep_for(50ms);
    state = processState(plugin);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "the orphaned plugin still runs, state " << state;
  if (state != 0 && state != 'Z') ::kill(plugin, SIGKILL);
}

}  // namespace
}  // namespace plova::testing
