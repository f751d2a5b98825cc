// Where the time of one ADD goes, in process against a live API server:
// each step the plugin takes, timed on its own with the library pieces the
// plugin itself uses, as a fresh process would run them (new client, new
// connection). Prints "phase run wall-us cpu-us" lines (CPU of this process:
// the client's own work, whatever else the machine runs).
//
//   bench_add_phases --kubeconfig PATH [--runs N] [--ids PREFIX]
//
// Every Lease it creates is deleted again; the Range must exist.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apis/plova/v1/groupversion_info.h"
#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/lease_extra.h"
#include "cmd/plova-ipam/context.h"
#include "alloc/existing_lease.h"
#include "alloc/free_ip.h"
#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/kube_client.h"
#include "cmd/plova-ipam/snapshot.h"
#include "lib/cni/environment.h"
#include "lib/kube/client.h"
#include "lib/kube/environment.h"
#include "lib/kube/load_config.h"
#include "lib/kube/transport.h"
#include "lib/meta/time.h"
#include "lib/scheme/scheme.h"

namespace {

using namespace plova;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNetConf =
    R"({"cniVersion":"1.0.0","name":"plova-bench","type":"bridge","ipam":{"type":"plova-ipam"}})";

[[noreturn]] void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "bench_add_phases: %s: %s\n", what.c_str(), e.message().c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

void must(Status s, const std::string& what) {
  if (!s) die(what, s.error());
}

long long cpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class Timer {
 public:
  explicit Timer(int run) : run_(run), last_(Clock::now()), last_cpu_(cpuMicros()) {}
  // Prints the wall and CPU time since the previous lap under `phase`.
  void lap(const char* phase) {
    const auto now = Clock::now();
    const long long cpu = cpuMicros();
    std::printf("%s %d %lld %lld\n", phase, run_,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count()),
                cpu - last_cpu_);
    last_ = Clock::now();
    last_cpu_ = cpuMicros();
  }

 private:
  int run_;
  Clock::time_point last_;
  long long last_cpu_;
};

v1::Lease leaseFor(const net::IP& ip, const std::string& container, const std::string& agent) {
  v1::Lease lease;
  lease.metadata.name = v1::IPtoName(ip);
  lease.spec.ip = ip.toString();
  lease.spec.for_ = container;
  lease.spec.last_assigned = meta::Time::now();
  lease.spec.agent = agent;
  return lease;
}

void oneRun(int run, const std::string& kubeconfig, const std::string& ids,
            const scheme::Scheme& registry) {
  const std::string container = ids + "-" + std::to_string(run);
  const kube::Context ctx = kube::Context::withDeadline(Clock::now() + std::chrono::seconds(300));
  Timer t(run);

  // As the plugin: configuration, client, context, then one attempt.
  kube::RestConfig config = must(
      kube::configForSetting(kubeconfig, kube::Environment::fromProcess(), {}), "configuration");
  t.lap("config_load");
  auto raw = must(kube::KubeClient::fromConfig(config), "client");
  kube::KubeClient& rest = *raw;
  auto client = must(ipam::newKubeClient(std::move(raw), registry), "client");
  t.lap("client_create");

  ipam::Env env;
  env.kube = client.get();
  env.agent = ipam::agentIdentity();
  cni::CmdArgs args{container, "/var/run/netns/plova-bench", "eth0", "", "/usr/lib/cni", "",
                    std::string(kNetConf)};
  ipam::IPAM context = must(ipam::load(args, env), "load");
  t.lap("netconf_load");

  must(rest.resourceFor(ctx, {v1::kGroup, v1::kVersion, "Range"}), "discovery");
  t.lap("connect_tls_discovery");
  auto ranges = must(ipam::validRanges(context, ctx), "list ranges");
  t.lap("list_ranges");
  auto leases = must(ipam::currentLeases(context, ctx), "list leases");
  t.lap("list_leases_decode");
  auto existing = must(alloc::findExistingLease(container, leases, ranges), "existing lease");
  if (existing) die("existing lease", Error("the container already holds a Lease"));
  t.lap("find_existing_lease");
  auto free = must(alloc::findFreeIP(leases, ranges), "findFreeIP");
  if (!free) die("findFreeIP", Error("no free address"));
  t.lap("find_free_ip");
  const v1::Lease lease = leaseFor(free->ip, container, env.agent);
  must(client->createLease(ctx.withTimeout(std::chrono::seconds(5)), lease), "create lease");
  t.lap("create_lease");
  must(client->deleteLease(ctx, lease), "delete lease");
  t.lap("untimed_delete");

  // The whole attempt as the plugin runs it, on the now warm client.
  ipam::IPAM again = must(ipam::load(args, env), "load");
  t.lap("untimed_load");
  must(ipam::runAdd(again, ctx), "runAdd");
  t.lap("run_add_warm");
  const net::IP got = again.ipconfig->address;
  must(client->deleteLease(ctx, leaseFor(got, container, env.agent)), "delete lease");
  t.lap("untimed_delete");

  // The JSON road of the Lease list, split: a new connection, the request
  // alone, parsing, decoding.
  auto transport = must(kube::Transport::create(config), "transport");
  t.lap("untimed_transport");
  must(transport->send(ctx, "GET", "/version"), "version");
  t.lap("split_connect_tls_version");
  must(transport->send(ctx, "GET", "/version"), "version");
  t.lap("split_version_warm");
  const std::string path = std::string("/apis/") + v1::kGroup + "/" + v1::kVersion + "/leases";
  auto answer = must(transport->send(ctx, "GET", path), "list leases");
  t.lap("split_list_leases_http");
  nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
  if (json.is_discarded()) die("parse", Error("the Lease list is not JSON"));
  t.lap("split_json_parse");
  v1::LeaseList list;
  must(list.fromJson(json), "decode");
  t.lap("split_typed_decode");
  std::printf("list_bytes %d %zu\n", run, answer.body.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string kubeconfig;
  std::string ids = "phases";
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--kubeconfig") kubeconfig = argv[i + 1];
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--ids") ids = argv[i + 1];
  }
  if (kubeconfig.empty()) {
    std::fprintf(stderr, "usage: bench_add_phases --kubeconfig PATH [--runs N] [--ids PREFIX]\n");
    return 2;
  }
  scheme::Scheme registry;
  must(v1::RegisterTypes(registry), "register types");
  for (int run = 0; run < runs; ++run) oneRun(run, kubeconfig, ids, registry);
  return 0;
}
