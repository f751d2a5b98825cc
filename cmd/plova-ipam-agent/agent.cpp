/*
 * Runs a node's address agent: it answers the plugin's calls on a socket, using an in-memory index
 * of Ranges and Leases that background threads keep in step with the cluster. rootCmdRunE reads
 * the settings, builds one State that is never freed, starts detached threads on it and then
 * blocks in the server's loop. Each request goes through handle, which runs the plugin's own
 * command code on top of the indexed writer. rootCmdPostRunE ends the work by raising the shared
 * stop flag and closing the servers.
 */
#include "cmd/plova-ipam-agent/agent.h"

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "alloc/leak.h"
#include "alloc/valid_range.h"
#include "cli/cli.h"
#include "cli/http_server.h"
#include "cmd/plova-ipam-agent/follow.h"
#include "cmd/plova-ipam-agent/index.h"
#include "cmd/plova-ipam-agent/metrics.h"
#include "cmd/plova-ipam-agent/range_status.h"
#include "cmd/plova-ipam-agent/reclaimer.h"
#include "cmd/plova-ipam-agent/server.h"
#include "cmd/plova-ipam-agent/sync.h"
#include "cmd/plova-ipam-agent/writer.h"
#include "cmd/plova-ipam/alone.h"
#include "cmd/plova-ipam/context.h"
#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/plugin.h"
#include "lib/cni/io.h"
#include "lib/kube/environment.h"
#include "lib/kube/leader_election.h"
#include "lib/kube/load_config.h"
#include "lib/meta/time.h"
#include "lib/slog/handler.h"
#include "lib/slog/record.h"

namespace plova::agent {
namespace {

// One connection serves one request at a time: the agent's own limit is
// well above a node's rate of CNI calls.
constexpr double kAgentQps = 500;
constexpr int kAgentBurst = 1000;
constexpr auto kSettleInterval = std::chrono::seconds(30);

// Everything the agent runs on, left in place at exit: the signal task may
// end the process while the other threads still use it.
struct State {
  Index index;
  SyncStats range_sync;
  SyncStats lease_sync;
  // Raised by rootCmdPostRunE and never lowered; the sync, follow, election, reclaim and settle
  // loops all look at this one flag.
  std::atomic<bool> stop{false};
  // One client per kind: a connection serves one request at a time, so the two sync threads do not
  // wait for each other.
  std::unique_ptr<kube::KubeClient> range_client;
  std::unique_ptr<kube::KubeClient> lease_client;
  std::unique_ptr<ClientPool> pool;
  // Built on the pool and the index, so both have to exist before it.
  std::unique_ptr<IndexedWriter> writer;
  std::unique_ptr<Server> server;
  std::string identity;
  // The reclaimer's, when it runs.
  PodSet pods;
  NodeSet nodes;
  std::unique_ptr<kube::KubeClient> pod_client;
  std::unique_ptr<kube::KubeClient> node_client;
  // Null while the reclaimer is off, so code outside startReclaimer tests it before use.
  std::unique_ptr<kube::LeaderElector> elector;
  std::unique_ptr<Reclaimer> reclaimer;
  std::unique_ptr<RangeStatusWriter> range_status;  // the elected agent's
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<cli::HttpServer> metrics_server;
  // With log-format json, the handler of the agent's own log, which the
  // calls' records go to; otherwise they are written as the plugin writes
  // them.
  std::shared_ptr<slog::Handler> call_records;
};

// What rootCmdPostRunE acts on. Null until the settings and the cluster configuration have been
// read, so a stop before then finds nothing to do.
State* state = nullptr;

void warn(std::string_view msg, std::string_view error) {
  cli::logger()->warn(msg, "error", std::string(error));
}

// The calls' records are the plugin's: handed to the handler directly, they
// are written whatever the agent's level (as the plugin writes them at info
// and above).
std::shared_ptr<slog::Handler> callRecordHandler() {
  // Only the exact value "json" selects the handler. With any other, the null result makes handle
  // write the call's lines to stderr.
  const std::string format = cli::configStore().getString(cli::key({"log", "format"})).value_or("");
  return format == "json" ? cli::logger()->handler() : nullptr;
}

void logCallRecord(slog::Handler& to, cni::LogLevel level, std::string_view msg,
                   const std::map<std::string, std::string>& fields) {
  slog::Level l = slog::kLevelInfo;
  switch (level) {
    case cni::LogLevel::kDebug:
      l = slog::kLevelDebug;
      break;
    case cni::LogLevel::kInfo:
      l = slog::kLevelInfo;
      break;
    case cni::LogLevel::kWarning:
      l = slog::kLevelWarn;
      break;
    case cni::LogLevel::kError:
      l = slog::kLevelError;
      break;
  }
  slog::Record r;
  r.time = std::chrono::system_clock::now();
  r.level = l;
  r.message = std::string(msg);
  r.attrs.reserve(fields.size());
  for (const auto& [k, v] : fields) r.attrs.emplace_back(k, slog::Value(v));
  (void)to.handle(r);
}

nlohmann::json describeSyncStats(const SyncStats& c) {
  nlohmann::json out{{"lists", c.lists.load()}, {"corrected", c.corrected.load()}};
  // Read once, so that the test and the text use the same value. Zero means no comparison has been
  // made yet; "at" is then left out instead of showing 1970.
  if (const std::int64_t at = c.last_unix; at != 0) {
    out["at"] = meta::Time::fromUnix(at).rfc3339();
  }
  return out;
}

// What the index holds, for comparison with a fresh list: the Ranges by
// name with their validity, the Leases by name; and when each kind was last
// compared with a fresh list, and what those lists corrected.
std::string describeIndex(const State& s) {
  const Index& index = s.index;
  nlohmann::json ranges = nlohmann::json::object();
  for (const v1::Range& r : index.ranges()) {
    ranges[r.metadata.name] = {{"resourceVersion", r.metadata.resource_version},
                               {"valid", alloc::validRange(r)}};
  }
  nlohmann::json leases = nlohmann::json::object();
  for (const v1::Lease& l : index.leases()) {
    leases[l.metadata.name] = {{"resourceVersion", l.metadata.resource_version},
                               {"ip", l.spec.ip},
                               {"for", l.spec.for_},
                               {"agent", l.spec.agent}};
  }
  nlohmann::json out{
      {"ranges", ranges},
      {"leases", leases},
      {"compared",
       {{"ranges", describeSyncStats(s.range_sync)}, {"leases", describeSyncStats(s.lease_sync)}}}};
  // Requests are served only after startReclaimer has returned, so these pointers no longer change
  // while a call reads them.
  if (s.reclaimer) {
    const ReclaimStats& r = s.reclaimer->stats();
    out["reclaimer"] = {
        {"scans", r.scans.load()},     {"candidates", r.candidates.load()},
        {"current", r.current.load()}, {"released", r.released.load()},
        {"kept", r.kept.load()},       {"leading", s.elector && s.elector->leading()},
        {"pods", s.pods.size()}};
  }
  if (s.range_status) {  // the elected agent's other work
    // Nested in the object assigned just above, so the order matters: assigning "reclaimer"
    // afterwards would drop this part. range_status is set only where the reclaimer is set too.
    const RangeStatusStats& r = s.range_status->stats();
    out["reclaimer"]["rangeStatus"] = {
        {"rounds", r.rounds.load()}, {"written", r.written.load()}, {"failed", r.failed.load()}};
  }
  return out.dump();
}

// Runs one request to its answer. The result and the log lines collect in strings local to the
// call, so nothing of one call gets into another's answer.
ipam::AgentAnswer handle(State& s, const ipam::AgentRequest& request) {
  std::string out;
  // The call's records go to the agent's log and, with the answer, to the
  // plugin's.
  std::string log;
  // A record can go two ways: as a finished line, always kept for the answer, and as level and
  // fields for the structured handler. call_records decides which of the two reaches the agent's
  // own log, so a record is not written there twice.
  const cni::PluginLogger logger(
      [&log, &s, err = cni::fdWriter(STDERR_FILENO)](std::string_view line) {
        log.append(line);
        if (!s.call_records) (void)err(line);
      },
      cni::PluginLogger::Style::kPlain,
      [&s](cni::LogLevel level, std::string_view msg,
           const std::map<std::string, std::string>& fields) {
        if (s.call_records) logCallRecord(*s.call_records, level, msg, fields);
      });
  // The client and the views are the same object, so a call's reads and writes both pass through
  // the indexed writer.
  const ipam::Env env{.kube = s.writer.get(),
                      .views = s.writer.get(),
                      .log = logger,
                      .out = [&out](std::string_view text) -> Status {
                        out.append(text);
                        return {};
                      },
                      .agent = s.identity,
                      .limits = ipam::kLimits,
                      .hooks = {},
                      .now = {}};
  const auto started = std::chrono::steady_clock::now();
  // Success unless a branch assigns it: INDEX leaves it untouched, as describing the index has no
  // failure to report.
  Status done;
  if (request.command == "ADD") {
    done = ipam::cmdAdd(request.args, env);
  } else if (request.command == "CHECK") {
    done = ipam::cmdCheck(request.args, env);
  } else if (request.command == "DEL") {
    done = ipam::cmdDel(request.args, env);
  } else if (request.command == "STATUS") {
    done = ipam::cmdStatus(request.args, env);
  } else if (request.command == "GC") {
    done = ipam::cmdGC(request.args, env);
  } else if (request.command == "INDEX") {
    out = describeIndex(s);
  } else {
    // Becomes an error in the answer like a failed command, so the caller still gets a reply.
    done = failf("unknown command \"{}\"", request.command);
  }
  // Only now may `out` and `log` be moved from, as the callbacks above append to them while the
  // command runs. A failed command's answer carries its log lines too.
  ipam::AgentAnswer answer{std::move(out), std::nullopt, std::move(log)};
  if (!done) answer.error = cni::toPluginError(done.error());
  // Failed and unknown commands are reported as well. The time covers the command alone, not the
  // reading of the request or the sending of the answer.
  s.metrics->served(request.command, answer.error, std::chrono::steady_clock::now() - started);
  return answer;
}

// Follows this node's pods and the Nodes, elects one agent for deleted
// Nodes, and scans for leaked Leases. The elected agent also writes how
// full each Range is into its status every `status_interval` (0: never).
Status startReclaimer(State& s, const kube::RestConfig& config,
                      const kube::TransportOptions& transport, std::chrono::seconds grace,
                      std::chrono::seconds interval, const std::string& election_ns,
                      std::chrono::seconds status_interval) {
  // The clients and workers are all made before the first thread of this function starts, so an
  // early error return leaves no thread running on a half-built set.
  const std::string node(alloc::agentNode(s.identity));
  // The node name selects the pods to follow and is the identity in the election; neither works
  // when it is empty.
  if (node.empty()) return failf("the reclaimer needs a node name");
  s.pod_client = PLOVA_TRY(kube::KubeClient::fromConfig(config, transport));
  s.node_client = PLOVA_TRY(kube::KubeClient::fromConfig(config, transport));
  // The elector has a client of its own, so renewing its leadership does not wait behind the
  // requests of a scan.
  s.elector = PLOVA_TRY(kube::LeaderElector::create(
      PLOVA_TRY(kube::KubeClient::fromConfig(config, transport)),
      kube::LeaderElectionConfig{
          .ns = election_ns, .name = "plova-ipam-reclaimer", .identity = node}));
  // Leadership is passed as a question, not a value, because it can change between two scans. The
  // elector it asks was set just above, and `s` refers to the State that is never freed.
  s.reclaimer = std::make_unique<Reclaimer>(
      ReclaimOptions{.grace = grace, .interval = interval, .identity = s.identity}, s.index, s.pods,
      s.nodes, PLOVA_TRY(kube::KubeClient::fromConfig(config, transport)), *s.writer,
      [&s] { return s.elector->leading(); });
  // At 0 the writer stays null, and that alone keeps its thread from starting and its figures out
  // of the INDEX answer.
  if (status_interval.count() > 0) {
    s.range_status = std::make_unique<RangeStatusWriter>(
        s.index,
        std::make_unique<PatchedRangeStatus>(
            PLOVA_TRY(kube::KubeClient::fromConfig(config, transport))),
        [&s] { return s.elector->leading(); }, status_interval);
  }

  // Done before the pod thread and the server start, so no call meets a writer without the pod set
  // while the reclaimer is on.
  s.writer->followPods(&s.pods);

  // The threads outlive this function, so they copy what they need: this pointer and, for the
  // pods, the node name.
  State* p = &s;
  std::thread([p, node] {
    // The field selector makes the API server send only this node's pods, which keeps both the
    // traffic and the set small.
    follow(*p->pod_client,
           Followed{.gvk = kPodKind,
                    .options = {.field_selector = kube::fieldSelectorTerm("spec.nodeName", node)},
                    // What PodSet reads: the pod's names, UID, annotations and phase.
                    .fields = {{"metadata", {"name", "namespace", "uid", "annotations"}},
                               {"status", {"phase"}}},
                    .start = [p] { p->pods.startList(); },
                    .listed = [p](const nlohmann::json& items) { p->pods.listed(items); },
                    .finish = [p] { p->pods.finishList(); },
                    .apply = [p](const kube::WatchEvent& e) { p->pods.apply(e); },
                    .reached = [p](std::string_view v) { p->pods.reached(v); }},
           p->stop, warn);
  }).detach();
  std::thread([p] {
    // Unlike the pods, the Nodes are followed without a selector, because the elected agent acts
    // for other nodes. Each agent with a reclaimer does this, elected or not, so a new leader does
    // not start with an empty set.
    follow(*p->node_client,
           Followed{.gvk = kNodeKind,
                    .options = {},
                    .fields = {{"metadata", {"name"}}},  // a Node's status is large
                    .start = [p] { p->nodes.startList(); },
                    .listed = [p](const nlohmann::json& items) { p->nodes.listed(items); },
                    .finish = [p] { p->nodes.finishList(); },
                    .apply = [p](const kube::WatchEvent& e) { p->nodes.apply(e); },
                    .reached = {}},
           p->stop, warn);
  }).detach();
  std::thread([p] {
    // The callbacks only log. The workers learn of a change by asking leading() themselves, so
    // nothing has to be started or stopped here.
    p->elector->run(
        p->stop,
        kube::LeaderCallbacks{
            .started_leading = [] { cli::logger()->info("leading: acting for deleted nodes"); },
            .stopped_leading = [] { cli::logger()->info("no longer leading"); },
            .failed =
                [](const Error& e) {
                  cli::logger()->warn("leader election", "error", e.message());
                },
            // Once, until the election is allowed again.
            .denied =
                [c = p->elector->config()](const Error& e, std::string_view verb) {
                  cli::logger()->warn(
                      "leader election refused: this agent's identity lacks RBAC for "
                      "coordination.k8s.io leases; deleted Nodes' Leases are not "
                      "reclaimed until it is granted (not logged again)",
                      "refused", std::string(verb), "needs",
                      fmt::format("create leases in namespace {}; get and update "
                                  "of lease {} (deploy/rbac/role.yaml)",
                                  c.ns, c.name),
                      "retry",
                      fmt::format(
                          "backing off to every {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(c.denied_backoff_max)
                              .count()),
                      "error", e.message());
                },
        });
  }).detach();
  std::thread([p] { p->reclaimer->run(p->stop); }).detach();
  // Started on agents that are not elected as well; the leading() question given to the writer
  // tells it whether this one is.
  if (p->range_status) {
    std::thread([p] { p->range_status->run(p->stop); }).detach();
    cli::logger()->info("range status on", "interval",
                        std::to_string(status_interval.count()) + "s");
  }
  cli::logger()->info("reclaimer on", "grace", std::to_string(grace.count()) + "s", "interval",
                      std::to_string(interval.count()) + "s", "node", node);
  return {};
}

// Serves the metrics page. A listener that cannot open is logged and left
// off: the node's CNI calls matter more than their figures.
void startMetrics(State& s, const std::string& address) {
  s.metrics_server = std::make_unique<cli::HttpServer>(
      address, [m = s.metrics.get()](httplib::Server& http, cli::Cancellation&) {
        // The page is built anew for each request, from the Metrics object that the never-freed
        // State owns.
        http.Get("/metrics", [m](const httplib::Request&, httplib::Response& res) {
          res.set_content(m->page(), "text/plain; version=0.0.4; charset=utf-8");
        });
      });
  // Opening is separate from serving, so a failure shows here, before a thread is started, and the
  // port can be logged.
  if (auto opened = s.metrics_server->listen(); !opened) {
    cli::logger()->error("unable to serve metrics", "error", opened.error().message());
    return;
  }
  cli::logger()->info("serving metrics", "address", address, "port",
                      std::to_string(s.metrics_server->port()));
  // serve blocks, and the caller still has to go on to the CNI server.
  std::thread([server = s.metrics_server.get()] {
    if (auto served = server->serve(); !served) {
      cli::logger()->error("metrics server ended", "error", served.error().message());
    }
  }).detach();
}

}  // namespace

Status rootCmdRunE(cmd::Command& /*command*/, const cmd::Args& /*args*/) {
  config::ConfigStore& store = cli::configStore();
  const std::string kubeconfig = store.getString("kubeconfig").value_or("");
  const std::string socket = store.getString("agent-socket").value_or(kDefaultSocket);
  const std::string host = store.getString("node-name").value_or("");
  // Numbers out of range are raised to the lowest allowed value, not refused: agent-writers 0 or
  // -3 gives 1 writer, and reclaim-grace -5 gives 0, which turns the reclaimer off.
  const int writers = std::max<int>(1, static_cast<int>(store.getInt("agent-writers").value_or(4)));
  const auto grace =
      std::chrono::seconds(std::max<std::int64_t>(0, store.getInt("reclaim-grace").value_or(900)));
  // At least one second, so that a setting of 0 cannot make the scans follow each other without a
  // pause.
  const auto reclaim_interval = std::chrono::seconds(
      std::max<std::int64_t>(1, store.getInt("reclaim-interval").value_or(60)));
  const std::string election_ns =
      store.getString("leader-election-namespace").value_or("plova-system");
  const auto status_interval = std::chrono::seconds(
      std::max<std::int64_t>(0, store.getInt("range-status-interval").value_or(30)));
  SyncOptions sync;
  sync.relist_interval = std::chrono::seconds(
      std::max<std::int64_t>(0, store.getInt("relist-interval").value_or(600)));
  // The default covers only a key that is not set. An empty value, which the store accepts from
  // the environment, gets this far and is refused.
  if (socket.empty()) return failf("agent-socket may not be empty");
  // Here an empty value is allowed and turns the metrics page off.
  const std::string metrics_address = store.getString("metrics-address").value_or(kDefaultMetrics);

  kube::RestConfig config = PLOVA_TRY(
      kube::configForSetting(kubeconfig, kube::Environment::fromProcess(), kube::LoadOptions{}));
  config.qps = kAgentQps;
  config.burst = kAgentBurst;
  auto* s = new State();  // see State
  state = s;
  s->identity = ipam::agentIdentity(host);
  s->call_records = callRecordHandler();
  // Made before the clients, whose observer below takes its pointer. The reclaimer and the elector
  // come later or not at all, so the page gets functions that look for them at each reading, not
  // their present null values.
  s->metrics = std::make_unique<Metrics>(
      MetricSources{.index = &s->index,
                    .ranges = &s->range_sync,
                    .leases = &s->lease_sync,
                    .reclaimer = [s]() -> const ReclaimStats* {
                      return s->reclaimer ? &s->reclaimer->stats() : nullptr;
                    },
                    .leading = [s] { return s->elector && s->elector->leading(); },
                    .alone_tally = ipam::aloneTallyPath(socket)});
  kube::TransportOptions transport;
  transport.user_agent = std::string(kAgentName);
  // Clients built from this transport report to the same Metrics object, and so from several
  // threads at once.
  transport.observe = [m = s->metrics.get()](std::string_view method, std::string_view path,
                                             long status, std::chrono::nanoseconds took) {
    m->apiRequest(method, path, status, took);
  };
  s->range_client = PLOVA_TRY(kube::KubeClient::fromConfig(config, transport));
  s->lease_client = PLOVA_TRY(kube::KubeClient::fromConfig(config, transport));
  std::vector<std::unique_ptr<kube::KubeClient>> clients;
  // One client per writer: with one request at a time on a connection, agent-writers 4 lets four
  // writes run side by side.
  for (int i = 0; i < writers; ++i) {
    clients.push_back(PLOVA_TRY(kube::KubeClient::fromConfig(config, transport)));
  }
  s->pool = std::make_unique<ClientPool>(std::move(clients));
  s->writer = std::make_unique<IndexedWriter>(*s->pool, s->index);
  // Opened before the first thread starts, so a socket that cannot be had ends the run with a
  // plain error.
  s->server = PLOVA_TRY(Server::listen(socket));

  // Each kind has its own thread, client and figures; the two meet only in the index, whose
  // ready() holds for the server once both are in.
  std::thread([s, sync] {
    syncKind(Kind::kRange, *s->range_client, s->index, s->stop, warn, s->range_sync, sync);
  }).detach();
  std::thread([s, sync] {
    syncKind(Kind::kLease, *s->lease_client, s->index, s->stop, warn, s->lease_sync, sync);
  }).detach();
  // A write left in doubt by a call that then ended keeps its address held
  // until read back: do that for containers nobody asks about again.
  std::thread([s] {
    while (!s->stop) {
      // The flag is looked at once a round, so this thread may sleep on for up to 30 seconds after
      // a stop. It is detached, and the exit does not wait for it.
      std::this_thread::sleep_for(kSettleInterval);
      s->writer->settleAll(kube::Context::background());
    }
  }).detach();
  if (grace.count() > 0) {
    // An error returns from here while the threads above still use the State, which is one more
    // reason not to free it. The election and the range status are started in there too, so a
    // grace of 0 turns them off as well.
    PLOVA_CHECK(startReclaimer(*s, config, transport, grace, reclaim_interval, election_ns,
                               status_interval));
  } else {
    cli::logger()->info("reclaimer off");
  }
  // Comes after the reclaimer, so the page's sources find its pointers already settled.
  if (!metrics_address.empty()) startMetrics(*s, metrics_address);
  cli::logger()->info("serving", "socket", socket, "agent", s->identity);
  // Told when both kinds are in, whether or not a plugin has asked yet.
  std::thread([s] {
    while (!s->stop && !s->index.ready()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A stop also ends the wait, and then the index may still be incomplete.
    if (!s->stop) {
      cli::logger()->info("index ready", "ranges", s->index.ranges().size(), "leases",
                          s->index.leases().size());
    }
  }).detach();
  // Blocks until the server is stopped. Readiness is passed as a function because the index is
  // still filling when serving begins.
  s->server->serve([s] { return s->index.ready(); },
                   [s](const ipam::AgentRequest& r) { return handle(*s, r); }, warn);
  return {};
}

Status rootCmdPostRunE(cmd::Command& /*command*/, const cmd::Args& /*args*/) {
  // May run on the signal thread while serve is still blocked in another. `state` is null if the
  // run failed before building it, and `server` is null if a later step failed before the socket
  // opened.
  if (state != nullptr) {
    // Raised before the servers are stopped, so the loops see it no later than serve returns.
    state->stop = true;
    if (state->server) state->server->stop();
    if (state->metrics_server) (void)state->metrics_server->close();
  }
  return {};
}

}  // namespace plova::agent
