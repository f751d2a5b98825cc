/*
 * Drives LeaderElector with requests to an in-process server that keeps one Lease in memory, so
 * each test decides what other candidates write and when requests fail. An elector's GET, POST and
 * PUT end in LeaseServer::answer, and the test then looks at the stored spec or the list of
 * methods. Tests of single attempts move a ManualClock by hand; the two that call run use a second
 * thread and short real timings instead. The Lease is shared between the test's threads and the
 * server's, so a mutex guards it.
 */
#include "lib/kube/leader_election.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "lib/kube/test_server.h"

namespace plova::kube {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::jsonReply;
using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;

// The collection's path: a create is posted here, while reads and updates of the one Lease add
// "/agent". The namespace and that name have to match configFor, or the server answers 404.
constexpr const char* kLeasePath = "/apis/coordination.k8s.io/v1/namespaces/plova/leases";

Reply status(int code, const std::string& reason) {
  return jsonReply(
      code,
      json{{"kind", "Status"}, {"reason", reason}, {"message", reason}, {"code", code}}.dump());
}

// The API server's handling of one Lease: resource versions, Conflict on a
// stale one, AlreadyExists. Tests change the stored Lease as other
// candidates would, and may fail requests.
class LeaseServer {
 public:
  // server_ is built last, so the state that answer touches exists before a request can reach the
  // lambda.
  LeaseServer() : server_([this](const SeenRequest& r) { return answer(r); }) {}

  std::unique_ptr<KubeClient> client() {
    RestConfig rc;
    rc.host = server_.url();
    auto c = KubeClient::fromConfig(rc);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  json lease() {
    std::lock_guard lock(mu_);
    return lease_;
  }
  // Another candidate's write.
  void write(json spec) {
    // Only the spec is replaced, but the version moves too, so a candidate that still holds the
    // earlier version gets a Conflict on its next PUT.
    std::lock_guard lock(mu_);
    if (lease_.is_null()) lease_ = {{"metadata", {{"name", "agent"}, {"namespace", "plova"}}}};
    lease_["spec"] = std::move(spec);
    lease_["metadata"]["resourceVersion"] = std::to_string(++version_);
  }
  // Runs before each request is handled.
  void before(std::function<void(const SeenRequest&)> hook) {
    std::lock_guard lock(mu_);
    before_ = std::move(hook);
  }
  // Stays in force for later requests, except discovery, until failWith(0). The failure is checked
  // after the hook, so a test can store a change and still have the request fail.
  void failWith(int code, std::string reason = "InternalError") {
    std::lock_guard lock(mu_);
    fail_ = code;
    fail_reason_ = std::move(reason);
  }
  // "GET", "PUT", ... of the requests after discovery.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.path.starts_with(kLeasePath)) out.push_back(r.method);
    }
    return out;
  }

 private:
  Reply answer(const SeenRequest& r) {
    // Answered ahead of the hook and of fail_, so a client can resolve the Lease kind even while a
    // test makes the other requests fail.
    if (r.path == "/apis/coordination.k8s.io/v1") {
      return jsonReply(200,
                       R"({"resources":[{"name":"leases","kind":"Lease","namespaced":true}]})");
    }
    std::function<void(const SeenRequest&)> hook;
    {
      // The hook is copied under the lock but called outside it: hooks call write, which takes mu_
      // itself, and one thread may not lock a std::mutex twice.
      std::lock_guard lock(mu_);
      hook = before_;
    }
    if (hook) hook(r);
    std::lock_guard lock(mu_);
    if (fail_ != 0) return status(fail_, fail_reason_);
    if (r.method == "POST" && r.path == kLeasePath) {
      if (!lease_.is_null()) return status(409, "AlreadyExists");
      lease_ = json::parse(r.body);
      lease_["metadata"]["resourceVersion"] = std::to_string(++version_);
      return jsonReply(201, lease_.dump());
    }
    if (r.path != std::string(kLeasePath) + "/agent") return status(404, "NotFound");
    if (lease_.is_null()) return status(404, "NotFound");
    if (r.method == "GET") return jsonReply(200, lease_.dump());
    if (r.method == "PUT") {
      json sent = json::parse(r.body);
      // Optimistic locking: an update counts only if it carries the stored version. With version 2
      // stored, a PUT that carries 1 is refused and leaves the Lease as it was.
      if (sent["metadata"]["resourceVersion"] != lease_["metadata"]["resourceVersion"]) {
        return status(409, "Conflict");
      }
      lease_ = std::move(sent);
      lease_["metadata"]["resourceVersion"] = std::to_string(++version_);
      return jsonReply(200, lease_.dump());
    }
    return status(405, "MethodNotAllowed");
  }

  std::mutex mu_;
  json lease_;
  int version_ = 0;
  int fail_ = 0;
  std::string fail_reason_;
  std::function<void(const SeenRequest&)> before_;
  TestServer server_;  // last: its thread stops before the rest goes
};

// Time as the test moves it.
struct ManualClock {
  Clock::time_point monotonic = Clock::time_point(std::chrono::hours(1000));
  // 2026-12-17T13:00:00.250000Z
  std::chrono::system_clock::time_point wall =
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + std::chrono::hours(13) +
      std::chrono::milliseconds(250);

  // Both functions read this object through its pointer, so it has to stay in place and outlive
  // the electors given its clock.
  ElectionClock clock() {
    return {[this] { return monotonic; }, [this] { return wall; }};
  }
  void advance(std::chrono::milliseconds d) {
    monotonic += d;
    wall += d;
  }
};

LeaderElectionConfig configFor(const std::string& identity) {
  LeaderElectionConfig config;
  config.ns = "plova";
  config.name = "agent";
  config.identity = identity;
  return config;
}

Context soon() { return Context::background().withTimeout(std::chrono::seconds(5)); }

class LeaderElectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<LeaderElector> elector(const std::string& identity) {
    auto e = LeaderElector::create(server_.client(), configFor(identity), clock_.clock());
    EXPECT_TRUE(e) << e.error().message();
    return e ? std::move(*e) : nullptr;
  }
  // Separates losing from failing: false without a failed expectation means that another candidate
  // holds the Lease or wrote first. Tests that expect an error call tryAcquireOrRenew themselves.
  bool attempt(LeaderElector& e) {
    auto won = e.tryAcquireOrRenew(soon());
    EXPECT_TRUE(won) << won.error().message();
    return won && *won;
  }

  LeaseServer server_;
  ManualClock clock_;
};

TEST_F(LeaderElectionTest, CreatesThenRenewsWithOneWriteEach) {
  auto a = elector("node-a");
  ASSERT_TRUE(attempt(*a));
  EXPECT_EQ(server_.lease()["spec"], json({{"holderIdentity", "node-a"},
                                           {"leaseDurationSeconds", 15},
                                           {"acquireTime", "2026-12-17T13:00:00.250000Z"},
                                           {"renewTime", "2026-12-17T13:00:00.250000Z"},
                                           {"leaseTransitions", 0}}));

  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(attempt(*a));
  // Only renewTime moves, by the 2 seconds advanced; acquireTime and leaseTransitions change with
  // the holder, not with a renewal.
  json spec = server_.lease()["spec"];
  EXPECT_EQ(spec["renewTime"], "2026-12-17T13:00:02.250000Z");
  EXPECT_EQ(spec["acquireTime"], "2026-12-17T13:00:00.250000Z");
  EXPECT_EQ(spec["leaseTransitions"], 0);
  // The renewal is based on the answer to the create, not a fresh read.
  EXPECT_EQ(server_.methods(), (std::vector<std::string>{"GET", "POST", "PUT"}));
}

TEST_F(LeaderElectionTest, TakesOverOnlyAfterTheDurationSeenLocally) {
  // The holder's renewTime as its own clock wrote it; a candidate that
  // compared it with its clock would take over at once, or never.
  const struct {
    const char* name;
    std::string renewed;
  } cases[] = {
      {"holder's clock far behind", "2026-12-17T12:00:00.000000Z"},
      {"holder's clock far ahead", "2026-12-17T14:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseServer server;
    auto e = LeaderElector::create(server.client(), configFor("node-a"), clock_.clock());
    ASSERT_TRUE(e) << e.error().message();
    LeaderElector& a = **e;
    server.write({{"holderIdentity", "node-b"},
                  {"leaseDurationSeconds", 15},
                  {"acquireTime", c.renewed},
                  {"renewTime", c.renewed},
                  {"leaseTransitions", 3}});
    // This first look starts the 15 seconds: the wait counts from when the candidate saw this
    // holding, not from renewTime.
    auto won = a.tryAcquireOrRenew(soon());
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_FALSE(*won);
    // One millisecond short of the duration the Lease still counts as held; at 14999 + 1 = 15000
    // ms, the duration exactly, it may be taken.
    clock_.advance(std::chrono::milliseconds(14999));
    won = a.tryAcquireOrRenew(soon());
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_FALSE(*won);
    EXPECT_EQ(server.methods(), (std::vector<std::string>{"GET", "GET"}));

    clock_.advance(std::chrono::milliseconds(1));
    won = a.tryAcquireOrRenew(soon());
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_TRUE(*won);
    json spec = server.lease()["spec"];
    EXPECT_EQ(spec["holderIdentity"], "node-a");
    EXPECT_EQ(spec["leaseTransitions"], 4);
    EXPECT_EQ(spec["acquireTime"], formatMicroTime(clock_.wall));
    EXPECT_EQ(spec["renewTime"], formatMicroTime(clock_.wall));
  }
}

TEST_F(LeaderElectionTest, AHolderThatKeepsRenewingKeepsTheLease) {
  auto a = elector("node-a");
  // Fifty seconds pass in all, well over the duration, but only 10 between one write and the next.
  // Each newly seen renewal starts the candidate's 15 seconds again.
  for (int i = 0; i < 5; ++i) {
    server_.write({{"holderIdentity", "node-b"},
                   {"leaseDurationSeconds", 15},
                   {"renewTime", formatMicroTime(clock_.wall)}});
    EXPECT_FALSE(attempt(*a));
    clock_.advance(std::chrono::seconds(10));
  }
  EXPECT_EQ(server_.lease()["spec"]["holderIdentity"], "node-b");
}

TEST_F(LeaderElectionTest, AnotherCandidateWritingFirstIsNotLeadership) {
  // Conflict: the leader's renewal is based on a version someone replaced.
  auto a = elector("node-a");
  ASSERT_TRUE(attempt(*a));
  // The create stored version 1 and this write makes it 2, so the renewal below, still carrying 1,
  // gets the Conflict. That comes back as false and not as an error.
  server_.write({{"holderIdentity", "node-b"}, {"leaseDurationSeconds", 15}});
  EXPECT_FALSE(attempt(*a));
  EXPECT_FALSE(attempt(*a));  // read afresh: node-b holds it now
  EXPECT_EQ(server_.lease()["spec"]["holderIdentity"], "node-b");

  // AlreadyExists: another candidate created the Lease between our read and
  // our create.
  LeaseServer absent;
  auto e = LeaderElector::create(absent.client(), configFor("node-a"), clock_.clock());
  ASSERT_TRUE(e) << e.error().message();
  absent.before([&](const SeenRequest& r) {
    if (r.method == "POST") absent.write({{"holderIdentity", "node-c"}});
  });
  auto won = (*e)->tryAcquireOrRenew(soon());
  ASSERT_TRUE(won) << won.error().message();
  EXPECT_FALSE(*won);
  EXPECT_EQ(absent.lease()["spec"]["holderIdentity"], "node-c");
}

// One candidate at a time: the test server serves one connection at a time.
TEST_F(LeaderElectionTest, ReleasedLeaseIsFreeAtOnce) {
  auto a = elector("node-a");
  ASSERT_TRUE(attempt(*a));
  ASSERT_TRUE(a->release(soon()));
  EXPECT_EQ(server_.lease()["spec"]["holderIdentity"], "");
  // Destroys node-a's elector along with the client it was given, so the server's one connection
  // is free for node-b.
  a.reset();

  auto b = elector("node-b");
  EXPECT_TRUE(attempt(*b));  // no wait for the duration
  EXPECT_EQ(server_.lease()["spec"]["holderIdentity"], "node-b");
  EXPECT_EQ(server_.lease()["spec"]["leaseTransitions"], 1);

  // Taken over since its last renewal: no longer its to release.
  server_.write({{"holderIdentity", "node-c"}, {"leaseDurationSeconds", 15}});
  // Release reports success even though there is nothing of its own to release; node-c's holding
  // must stay as it is.
  ASSERT_TRUE(b->release(soon()));
  EXPECT_EQ(server_.lease()["spec"]["holderIdentity"], "node-c");
}

TEST_F(LeaderElectionTest, AWriteWhoseAnswerWasLostIsReadBack) {
  auto a = elector("node-a");
  ASSERT_TRUE(attempt(*a));
  // The renewal is stored, but its answer is lost.
  server_.before([&](const SeenRequest& r) {
    // The write stores the spec and raises the version, and failWith then turns the answer into a
    // 500. The elector last heard of version 1 while the server has moved on, so a renewal that
    // went on using 1 would get a Conflict and return false.
    if (r.method == "PUT") server_.write(json::parse(r.body)["spec"]);
  });
  server_.failWith(500);
  auto failed = a->tryAcquireOrRenew(soon());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("unable to update Lease plova/agent"));
  server_.before(nullptr);
  server_.failWith(0);
  // The next renewal writes over the version the failed one left, whether
  // or not it was stored.
  EXPECT_TRUE(attempt(*a));
  EXPECT_EQ(server_.lease()["spec"]["holderIdentity"], "node-a");
}

TEST_F(LeaderElectionTest, RunLeadsUntilRenewalsFailThenReleases) {
  LeaderElectionConfig config = configFor("node-a");
  // Real time here, as no manual clock is passed. The periods keep the order create insists on,
  // retry below deadline below duration, and are short so that the test is too.
  config.lease_duration = std::chrono::seconds(1);
  config.renew_deadline = std::chrono::milliseconds(500);
  config.retry_period = std::chrono::milliseconds(50);
  auto e = LeaderElector::create(server_.client(), config);
  ASSERT_TRUE(e) << e.error().message();
  LeaderElector& a = **e;
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> failures{0};
  LeaderCallbacks callbacks{
      [&] { ++started; }, [&] { ++stopped; }, [&](const Error&) { ++failures; }, {}};
  std::atomic<bool> stop{false};
  std::thread runner([&] { a.run(stop, callbacks); });
  auto waitFor = [](const std::function<bool()>& done) {
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  // From here to the join only EXPECT is used: a failed ASSERT would return and destroy a joinable
  // std::thread, which terminates the process.
  EXPECT_TRUE(waitFor([&] { return a.leading(); }));
  server_.failWith(500);
  EXPECT_TRUE(waitFor([&] { return !a.leading(); }));
  EXPECT_EQ(stopped, 1);
  EXPECT_GT(failures, 0);
  server_.failWith(0);
  EXPECT_TRUE(waitFor([&] { return a.leading(); }));
  // Each spell of leading has its own pair of callbacks: started reaches 2 once the Lease is
  // regained, stopped only after the orderly stop below.
  EXPECT_EQ(started, 2);

  stop = true;
  runner.join();
  EXPECT_FALSE(a.leading());
  EXPECT_EQ(stopped, 2);
  EXPECT_EQ(server_.lease()["spec"]["holderIdentity"], "");
}

// An identity the server refuses is told once, and asks less and less
// often; allowed again, it leads, and a later refusal is told again.
TEST_F(LeaderElectionTest, RefusalsAreReportedOnceAndBackOff) {
  LeaderElectionConfig config = configFor("node-a");
  config.lease_duration = std::chrono::seconds(1);
  config.renew_deadline = std::chrono::milliseconds(500);
  // Doubling from 20 ms gives waits of 40, 80 and 160 ms, where denied_backoff_max holds them.
  // Attempts then fall at about 0, 40, 120, 280 ms and so on up to 1400, which makes 11 within the
  // 1500 ms slept below.
  config.retry_period = std::chrono::milliseconds(20);
  config.denied_backoff_max = std::chrono::milliseconds(160);
  auto e = LeaderElector::create(server_.client(), config);
  ASSERT_TRUE(e) << e.error().message();
  LeaderElector& a = **e;
  std::mutex mu;
  std::vector<std::string> denied;
  std::atomic<int> failures{0};
  LeaderCallbacks callbacks{.started_leading = {},
                            .stopped_leading = {},
                            .failed = [&](const Error&) { ++failures; },
                            .denied =
                                [&](const Error&, std::string_view verb) {
                                  // Called on the runner thread while the test's thread compares
                                  // the vector, hence the lock.
                                  std::lock_guard lock(mu);
                                  denied.emplace_back(verb);
                                }};
  server_.failWith(403, "Forbidden");
  std::atomic<bool> stop{false};
  std::thread runner([&] { a.run(stop, callbacks); });
  const auto refusedFor = std::chrono::milliseconds(1500);
  std::this_thread::sleep_for(refusedFor);
  // A refused attempt ends at its GET, so one method is recorded for each and the count is that of
  // attempts.
  const std::size_t asked = server_.methods().size();
  // Every 20 ms would be 75 attempts; 40, 80, then 160 ms apart about 11.
  EXPECT_LE(asked, 15U);
  EXPECT_GE(asked, 5U);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(denied, std::vector<std::string>{"get"});
  }
  EXPECT_EQ(failures, 0);

  server_.failWith(0);
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (!a.leading() && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(a.leading());
  // A leader renews with a PUT based on the last answer, without a GET first, so the verb reported
  // this time is "update".
  server_.failWith(403, "Forbidden");  // the renewal's update is refused
  while (a.leading() && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(a.leading());
  stop = true;
  runner.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(denied, (std::vector<std::string>{"get", "update"}));
}

TEST(LeaderElectionConfigTest, UnsafeTimingsAreRefused) {
  LeaseServer server;
  // Each case spoils one field of a valid config. The two timing cases use equal values, 15 s
  // against the default duration and the retry period against the deadline, which shows that both
  // limits are strict.
  const struct {
    const char* name;
    std::function<void(LeaderElectionConfig&)> change;
    const char* want;
  } cases[] = {
      // The leader would go on leading after others may take over.
      {"renew deadline not below the duration",
       [](LeaderElectionConfig& c) { c.renew_deadline = std::chrono::seconds(15); },
       "must be above 0 and below the lease duration"},
      {"retry period not below the renew deadline",
       [](LeaderElectionConfig& c) { c.retry_period = c.renew_deadline; },
       "must be above 0 and below the renew deadline"},
      {"no identity", [](LeaderElectionConfig& c) { c.identity.clear(); },
       "the identity may not be empty"},
      {"no namespace", [](LeaderElectionConfig& c) { c.ns.clear(); },
       "needs a namespace and a name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderElectionConfig config = configFor("node-a");
    c.change(config);
    auto e = LeaderElector::create(server.client(), config);
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().message(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace plova::kube
