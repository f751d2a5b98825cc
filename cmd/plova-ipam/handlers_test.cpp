/*
 * Runs the ADD, CHECK, DEL, STATUS and GC handlers against an in-memory cluster and checks what
 * they return, print, log and leave stored. The fixture's env() hands them the fake client,
 * captures log and output in strings and records waits instead of sleeping, so a retry loop of
 * many seconds finishes at once. Table tests run their cases on one fixture, so a case has to
 * rebuild the cluster before it starts. Races are played by the fake's hooks, which change the
 * stored Leases between a handler's listing and its write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "alloc/provenance.h"
#include "cmd/plova-ipam/fake_kube_client.h"
#include "cmd/plova-ipam/ipam.h"
#include "cmd/plova-ipam/snapshot.h"
#include "cmd/plova-ipam/view.h"
#include "lib/cni/netconf.h"
#include "lib/cni/plugin_error.h"

namespace plova::ipam {
namespace {

using namespace std::chrono_literals;
using testing::apiError;
using testing::FakeKubeClient;
using testing::makeLease;
using testing::makeRange;

constexpr const char* kAgent = "cni/plova-ipam/node-a";
constexpr const char* kConf =
    R"({"cniVersion":"1.0.0","name":"net","type":"bridge","ipam":{"type":"plova-ipam"},)"
    R"("dns":{"nameservers":["192.0.2.53"]}})";

class HandlersTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The /29 leaves five addresses to give out: .0 is the network address, .1 the gateway and .7
    // the last address, so .2 to .6 remain. Tests below count on first fit starting at .2.
    fake_.ranges = {makeRange("net", "192.0.2.0/29", "192.0.2.1")};
  }

  // The real limits; waits are recorded, not slept.
  // A cluster of one valid Range, 192.0.2.0/29, and nothing else.
  void freshCluster() {
    // Replacing the whole client also resets hooks, injected errors, counters and serial numbers.
    // The fixture's log, output and waits are left alone and have to be cleared by the test.
    fake_ = FakeKubeClient();
    fake_.ranges = {makeRange("net", "192.0.2.0/29", "192.0.2.1")};
  }

  // The lambdas write into the fixture, so an Env must not outlive its test. The fields views and
  // now stay empty, which selects the listing source and the steady clock. Since waiting takes no
  // time here, that clock hardly moves, and a loop ends by its attempts unless a test supplies a
  // clock of its own.
  Env env() {
    Env e;
    e.kube = &fake_;
    e.log = cni::PluginLogger([this](std::string_view line) { log_ += line; },
                              cni::PluginLogger::Style::kPlain);
    e.out = [this](std::string_view text) -> Status {
      out_ += text;
      return {};
    };
    e.agent = kAgent;
    e.hooks.sleep = [this](std::chrono::nanoseconds delay, retry::Clock::time_point deadline) {
      waits_.push_back(delay);
      deadlines_.push_back(deadline);
      // True tells the retry loop to go on; false would end it as if the deadline had passed.
      return true;
    };
    return e;
  }

  static cni::CmdArgs args(std::string container, std::string conf = kConf) {
    return cni::CmdArgs{.container_id = std::move(container),
                        .netns = "/var/run/netns/t",
                        .if_name = "eth0",
                        .args = "",
                        .path = "/opt/cni/bin",
                        .netns_override = "",
                        .stdin_data = std::move(conf)};
  }

  // Fills the /29 (addresses .2 to .6) with other containers' Leases.
  void fill() {
    // Five Leases use up the pool. They belong to other containers, so an ADD in these tests finds
    // none of its own to renew.
    for (int i = 2; i <= 6; ++i) {
      fake_.store(makeLease(fmt::format("192-0-2-{}", i), fmt::format("192.0.2.{}", i),
                            fmt::format("other-{}", i), "cni/plova-ipam/node-b"));
    }
  }

  static cni::PluginError objectOf(const Status& s) {
    // A success is recorded as a test failure but does not stop the test: the empty object
    // returned then goes into the caller's comparison.
    EXPECT_FALSE(s);
    return s ? cni::PluginError{} : cni::toPluginError(s.error());
  }

  FakeKubeClient fake_;
  std::string log_;
  std::string out_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::vector<retry::Clock::time_point> deadlines_;
};

// Covers a first ADD on a cluster without Leases: the lowest free address is .2, its dots become
// dashes in the Lease's name, and the printed result has the 1.0.0 layout with the gateway and a
// default route. The text is compared whole, so indentation and key order are part of what is
// checked.
TEST_F(HandlersTest, AddWritesTheLeaseAndPrintsTheResult) {
  ASSERT_TRUE(cmdAdd(args("ctr-1"), env()));
  EXPECT_EQ(out_, R"({
    "cniVersion": "1.0.0",
    "dns": {
        "nameservers": [
            "192.0.2.53"
        ]
    },
    "ips": [
        {
            "address": "192.0.2.2/29",
            "gateway": "192.0.2.1"
        }
    ],
    "routes": [
        {
            "dst": "0.0.0.0/0"
        }
    ]
})");
  ASSERT_EQ(fake_.leases.size(), 1u);
  const v1::Lease& lease = fake_.leases[0];
  EXPECT_EQ(lease.metadata.name, "192-0-2-2");
  EXPECT_EQ(lease.spec.ip, "192.0.2.2");
  EXPECT_EQ(lease.spec.for_, "ctr-1");
  EXPECT_EQ(lease.spec.agent, kAgent);
  ASSERT_TRUE(lease.spec.last_assigned.has_value());
  // The Lease is stamped with the wall clock, so the test allows two seconds between that and this
  // check.
  EXPECT_LE(std::chrono::abs(lease.spec.last_assigned->time() - std::chrono::system_clock::now()), 2s);
  EXPECT_TRUE(waits_.empty());
  EXPECT_NE(log_.find("level=info msg=success cmd=add containerid=ctr-1"), std::string::npos) << log_;
}

// The container already holds .5, so ADD must keep that address though .2 is free, and must do it
// by an update instead of a create. The old Lease names another node and an old assignment time;
// both have to be overwritten while foreign labels stay.
TEST_F(HandlersTest, AddAgainRenewsAndTakesOverTheLease) {
  v1::Lease old = makeLease("192-0-2-5", "192.0.2.5", "ctr-1", "cni/plova-ipam/node-b");
  old.spec.last_assigned = meta::Time::fromUnix(1'600'000'000);
  old.metadata.labels["keep"] = "me";
  fake_.store(old);

  ASSERT_TRUE(cmdAdd(args("ctr-1"), env()));
  EXPECT_NE(out_.find("\"address\": \"192.0.2.5/29\""), std::string::npos) << out_;
  EXPECT_EQ(fake_.creates, 0);
  EXPECT_EQ(fake_.updates, 1);
  ASSERT_EQ(fake_.leases.size(), 1u);
  const v1::Lease& lease = fake_.leases[0];
  EXPECT_EQ(lease.spec.agent, kAgent);
  EXPECT_GT(*lease.spec.last_assigned, *old.spec.last_assigned);
  EXPECT_EQ(lease.metadata.labels.at("keep"), "me");
}

TEST_F(HandlersTest, AddLosingARaceRetriesFromAFreshSnapshot) {
  auto e = env();
  bool raced = false;
  // The hook stores the rival's Lease after ADD has chosen .2 from a listing without Leases. The
  // fake then finds the name taken and answers AlreadyExists by itself, so the first attempt fails
  // as in a real race, and the second listing shows .2 as held.
  fake_.before_create = [&](const v1::Lease&) -> std::optional<Error> {
    if (!raced) {
      raced = true;
      fake_.store(makeLease("192-0-2-2", "192.0.2.2", "ctr-other", "cni/plova-ipam/node-b"));
    }
    return std::nullopt;
  };
  ASSERT_TRUE(cmdAdd(args("ctr-1"), e));
  EXPECT_NE(out_.find("\"address\": \"192.0.2.3/29\""), std::string::npos) << out_;
  EXPECT_EQ(fake_.range_lists, 2);
  ASSERT_EQ(waits_.size(), 1u);
  // One failed attempt means one wait. With the 10 ms initial delay the first wait is expected to
  // be at least 30 ms and under 50 ms.
  EXPECT_GE(waits_[0], 30ms);
  EXPECT_LT(waits_[0], 50ms);
  EXPECT_EQ(fake_.find("192-0-2-2")->spec.for_, "ctr-other");
}

// A view that lags behind the server and never shows one Lease (as an
// index that missed it would): the address the server refused is not
// chosen again by the same ADD.
TEST_F(HandlersTest, AddDoesNotChooseAgainAnAddressTheServerRefusedAsTaken) {
  class Lagging : public ViewSource {
   public:
    Result<std::unique_ptr<const alloc::ClusterView>> view(const IPAM& ipam,
                                                           const kube::Context& ctx,
                                                           NeedRanges) override {
      // Each view starts from a true listing and drops the one Lease, so a fresh snapshot does not
      // help: without the record of refused addresses ADD would pick .2 again at the next attempt.
      Snapshot s = PLOVA_TRY(refresh(ipam, ctx));
      std::erase_if(s.leases, [](const v1::Lease& l) { return l.metadata.name == "192-0-2-2"; });
      return std::unique_ptr<const alloc::ClusterView>(
          std::make_unique<SnapshotView>(std::move(s)));
    }
  } lagging;
  fake_.store(makeLease("192-0-2-2", "192.0.2.2", "ctr-other", "cni/plova-ipam/node-b"));
  auto e = env();
  e.views = &lagging;
  ASSERT_TRUE(cmdAdd(args("ctr-1"), e)) << log_;
  EXPECT_NE(out_.find("\"address\": \"192.0.2.3/29\""), std::string::npos) << out_;
  EXPECT_EQ(fake_.creates, 2);
  EXPECT_EQ(waits_.size(), 1u);
  EXPECT_EQ(fake_.find("192-0-2-2")->spec.for_, "ctr-other");

  // A server that refuses every create: each address is tried once, then
  // the pool is exhausted for this ADD.
  freshCluster();
  // Nothing is stored by these refusals, so each snapshot shows the whole pool as free and it is
  // refused_taken that rules addresses out. After .2 to .6 have been tried the search finds none,
  // and the loop ends once the test's clock, moved on by the waits alone, passes the exhaustion
  // limit.
  fake_.before_create = [](const v1::Lease&) -> std::optional<Error> {
    return apiError(409, "AlreadyExists", "taken");
  };
  auto clock = retry::Clock::now();
  e = env();
  e.now = [&] { return clock; };
  e.hooks.sleep = [&](std::chrono::nanoseconds delay, retry::Clock::time_point) {
    clock += delay;
    return true;
  };
  const cni::PluginError got = objectOf(cmdAdd(args("ctr-2"), e));
  EXPECT_EQ(got.details, "unable to find free IP");
  EXPECT_EQ(fake_.creates, 5);  // .2 to .6
}

TEST_F(HandlersTest, AddFailures) {
  const std::string loop = "plova-ipam/add: loop attempts exhausted or timeout reached";
  // Replaces the usual 1000 attempts. The steady clock hardly moves while waits are merely
  // recorded, so the 10 s exhaustion limit is not reached and the cases with an exhausted pool end
  // by attempts too.
  constexpr int kAttempts = 5;
  const struct {
    const char* name;
    std::function<void(HandlersTest&)> setup;
    cni::PluginError want;
    int attempts;
  } cases[] = {
      {"every address taken", [](HandlersTest& t) { t.fill(); },
       {999, loop, "unable to find free IP"}, kAttempts},
      {"no valid Range", [](HandlersTest& t) { t.fake_.ranges.clear(); },
       {999, loop, "no valid ranges found"}, kAttempts},
      {"Lease list refused",
       [](HandlersTest& t) { t.fake_.lease_list_error = apiError(403, "Forbidden", "leases is forbidden"); },
       {999, loop, "list; leases is forbidden"}, kAttempts},
      {"update refused with AlreadyExists stops at once",
       [](HandlersTest& t) {
         t.fake_.store(makeLease("192-0-2-4", "192.0.2.4", "ctr-1", kAgent));
         t.fake_.before_update = [](const v1::Lease&) -> std::optional<Error> {
           return apiError(409, "AlreadyExists", "it exists");
         };
       },
       {999, loop, "unable to update lease: it exists"}, 1},
      {"stale update is retried",
       [](HandlersTest& t) {
         // The code is 409 as in the case above, but the reason Conflict means that a fresh
         // listing may cure it, so all five attempts are used.
         t.fake_.store(makeLease("192-0-2-4", "192.0.2.4", "ctr-1", kAgent));
         t.fake_.before_update = [](const v1::Lease&) -> std::optional<Error> {
           return apiError(409, "Conflict", "modified");
         };
       },
       {999, loop, "unable to update lease: modified"}, kAttempts},
      {"Lease whose Range vanished",
       [](HandlersTest& t) { t.fake_.store(makeLease("203-0-113-4", "203.0.113.4", "ctr-1", kAgent)); },
       {999, loop, "unable to find matching range for lease IP 203.0.113.4 and lease 203-0-113-4"},
       kAttempts},
      {"configuration not decodable", nullptr, {6, "stdin", ""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    log_.clear();
    out_.clear();
    waits_.clear();
    deadlines_.clear();
    std::string conf = kConf;
    if (c.setup) {
      c.setup(*this);
    } else {
      // A case without a setup stands for a configuration the decoder refuses: dns is a text where
      // an object belongs. The handler fails before it touches the cluster, hence zero listings.
      conf = R"({"cniVersion":"1.0.0","name":"net","dns":"192.0.2.53"})";
    }
    const auto want_deadline = retry::Clock::now() + AddTimeout;
    Env e = env();
    e.limits.add_retry.attempts = kAttempts;
    auto done = cmdAdd(args("ctr-1", conf), e);
    const cni::PluginError got = objectOf(done);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.msg, c.want.msg);
    if (c.want.code == 6) {  // the decoder's own message
      EXPECT_EQ(got.details, cni::decodeNetConf(conf).error().message());
    } else {
      EXPECT_EQ(got.details, c.want.details);
    }
    // Each attempt takes one snapshot and so lists the Ranges once. Between five attempts lie four
    // waits, and std::max keeps the case without an attempt at 0 instead of -1.
    EXPECT_EQ(fake_.range_lists, c.attempts);
    EXPECT_EQ(waits_.size(), static_cast<std::size_t>(std::max(c.attempts - 1, 0)));
    // Each wait is given the deadline of the whole ADD, 300 s from its start, and not one of its
    // own.
    for (const auto& d : deadlines_) EXPECT_LE(std::chrono::abs(d - want_deadline), 1s);
    EXPECT_EQ(out_, "");
    if (c.attempts > 0) {
      EXPECT_NE(log_.find("level=error msg=\"loop attempts exhausted or timeout reached\""),
                std::string::npos)
          << log_;
    }
  }
}

TEST_F(HandlersTest, AddDeadlinePassingDuringAWaitEndsWithTheAttemptsError) {
  fill();
  auto e = env();
  int waits = 0;
  // The first two waits succeed and the third reports the deadline as passed, so there are three
  // attempts and three listings. The details must still be the last attempt's error and not a text
  // about the timeout.
  e.hooks.sleep = [&](std::chrono::nanoseconds, retry::Clock::time_point) { return ++waits < 3; };
  const cni::PluginError got = objectOf(cmdAdd(args("ctr-1"), e));
  EXPECT_EQ(got.details, "unable to find free IP");
  EXPECT_EQ(fake_.range_lists, 3);
}

// A pool that stays exhausted ends the ADD after AddExhaustedTimeout with its
// own error; errors that a retry may cure keep the whole loop.
TEST_F(HandlersTest, AddGivesUpOnAPoolThatStaysExhausted) {
  const struct {
    const char* name;
    std::function<void(HandlersTest&)> setup;
    const char* details;
    bool early;  // ended by the exhaustion limit, not by the attempts
  } cases[] = {
      {"every address taken", [](HandlersTest& t) { t.fill(); }, "unable to find free IP", true},
      {"no valid Range", [](HandlersTest& t) { t.fake_.ranges.clear(); }, "no valid ranges found",
       true},
      {"Lease list refused",
       [](HandlersTest& t) { t.fake_.lease_list_error = apiError(503, "ServiceUnavailable", "busy"); },
       "list; busy", false},
      {"create failing",
       [](HandlersTest& t) {
         t.fake_.before_create = [](const v1::Lease&) -> std::optional<Error> {
           return apiError(503, "ServiceUnavailable", "busy");
         };
       },
       "unable to create lease: busy", false},
  };
  constexpr int kAttempts = 100;  // 100 waits of 260 ms or more pass the limit
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    c.setup(*this);
    auto clock = retry::Clock::now();
    Env e = env();
    e.limits.add_retry.attempts = kAttempts;
    // The handler reads this clock and each wait moves it on, so ten seconds of exhaustion pass
    // without taking real time.
    e.now = [&] { return clock; };
    std::chrono::nanoseconds waited{};
    e.hooks.sleep = [&](std::chrono::nanoseconds delay, retry::Clock::time_point) {
      clock += delay;
      waited += delay;
      return true;
    };
    const cni::PluginError got = objectOf(cmdAdd(args("ctr-1"), e));
    EXPECT_EQ(got.msg, "plova-ipam/add: loop attempts exhausted or timeout reached");
    EXPECT_EQ(got.details, c.details);
    if (c.early) {
      EXPECT_LT(fake_.range_lists, kAttempts);
      // The clock moves by waits alone, so the limit is noticed after the wait that crosses it.
      // The total may overshoot 10 s by less than the 500 ms maximum delay plus 10 ms of
      // allowance.
      EXPECT_GE(waited, AddExhaustedTimeout);
      EXPECT_LT(waited, AddExhaustedTimeout + AddRetryMaxDelay + AddRetryInitialDelay);
    } else {
      // Errors other than exhaustion are not cut short, even though 100 waits take far longer than
      // 10 s.
      EXPECT_EQ(fake_.range_lists, kAttempts);
    }
  }
}

// Only an unbroken run of exhausted snapshots counts: an address freed and
// lost again in a race starts the count anew.
TEST_F(HandlersTest, AddExhaustionCountsOnlyAnUnbrokenRun) {
  fill();
  auto clock = retry::Clock::now();
  Env e = env();
  e.now = [&] { return clock; };
  // Some seconds into the limit, an address is freed and taken by another
  // node before this one can create its Lease.
  int attempts = 0;
  e.hooks.sleep = [&](std::chrono::nanoseconds delay, retry::Clock::time_point) {
    clock += delay;
    // The last Lease stored by fill is the one for .6, so the attempt after this wait finds that
    // address free.
    if (++attempts == 15) fake_.leases.pop_back();
    return true;
  };
  fake_.before_create = [this](const v1::Lease& l) -> std::optional<Error> {
    // The rival takes the address within the hook and the create is refused. One create is all
    // there is, as afterwards all five addresses are leased again.
    fake_.store(makeLease(l.metadata.name, l.spec.ip, "ctr-other", "cni/plova-ipam/node-b"));
    return apiError(409, "AlreadyExists", "taken");
  };
  const auto start = clock;
  const cni::PluginError got = objectOf(cmdAdd(args("ctr-1"), e));
  EXPECT_EQ(got.details, "unable to find free IP");
  EXPECT_EQ(fake_.creates, 1);
  // The time before the race does not count towards the limit, so it comes on top of a full 10 s.
  EXPECT_GE(clock - start, AddExhaustedTimeout + 3s);  // 15 waits take 3.2 s or more
}

TEST_F(HandlersTest, AddResultVersions) {
  const std::string dns = R"("dns":{"nameservers":["192.0.2.53"]})";
  // Without a version the dispatcher negotiated 0.1.0, so that is the form.
  ASSERT_TRUE(cmdAdd(args("ctr-1", R"({"name":"net"})"), env()));
  // The key ip4 belongs to the result layout before 0.3.0; later layouts have a list named ips.
  EXPECT_NE(out_.find("\"ip4\": {"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("cniVersion\": \"1.1.0"), std::string::npos) << out_;

  out_.clear();
  // The upper-case key checks that keys are matched without regard to case. In the 0.4.0 layout an
  // entry of ips also carries its IP version, which 1.0.0 dropped. ctr-1 still holds .2, so ctr-2
  // gets .3.
  ASSERT_TRUE(cmdAdd(args("ctr-2", R"({"CNIVERSION":"0.4.0","name":"net"})"), env()));
  EXPECT_NE(out_.find("\"version\": \"4\""), std::string::npos) << out_;
  EXPECT_NE(out_.find("\"dns\": {}"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\"address\": \"192.0.2.3/29\""), std::string::npos) << out_;
}

TEST_F(HandlersTest, AddWriteFailureIsTheHandlersErrorAndTheLeaseStays) {
  auto e = env();
  e.out = [](std::string_view) -> Status { return failf("write /dev/stdout: broken pipe"); };
  auto done = cmdAdd(args("ctr-1"), e);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "write /dev/stdout: broken pipe");
  // The Lease is created before the result is printed and is not taken back on failure: a repeated
  // ADD for the container renews it, and DEL releases it.
  EXPECT_EQ(fake_.leases.size(), 1u);
}

struct LifeCase {
  const char* name;
  std::function<void(HandlersTest&)> setup;
  cni::PluginError check;  // code 0: success
  cni::PluginError del;    // code 0: success
  bool lease_left;         // the Lease of ctr-1 after DEL
  const char* del_record;  // a text of DEL's last record
};

// Each case starts from the Lease 192-0-2-3 that this node wrote for ctr-1.
TEST_F(HandlersTest, CheckAndDelOutcomes) {
  auto agent = [](const char* a) {
    return [a](HandlersTest& t) { t.fake_.leases[0].spec.agent = a; };
  };
  // CHECK needs a Range that matches the Lease and DEL does not, which is why a vanished or
  // missing Range fails the one and not the other. A refused listing fails both, as either command
  // needs its view. The agent node-a2 begins with this node's name and guards against comparing
  // prefixes.
  const LifeCase cases[] = {
      {"own Lease", [](HandlersTest&) {}, {}, {}, false, "level=info msg=success cmd=del"},
      {"Lease without agent", agent(""), {}, {}, false, "level=info msg=success cmd=del"},
      {"another node's Lease", agent("cni/plova-ipam/node-b"),
       {999, "plova-ipam/check: agent mismatch", "lease belongs to different agent"}, {}, true,
       "level=warning msg=\"agent mismatch\" cmd=del containerid=ctr-1 current=cni/plova-ipam/node-a "
       "ifname=eth0 lease=cni/plova-ipam/node-b"},
      {"agent differing in length", agent("cni/plova-ipam/node-a2"),
       {999, "plova-ipam/check: agent mismatch", "lease belongs to different agent"}, {}, true,
       "level=warning msg=\"agent mismatch\" cmd=del"},
      {"no Lease", [](HandlersTest& t) { t.fake_.leases[0].spec.for_ = "ctr-9"; },
       {999, "plova-ipam/check: unable to find lease", "no lease found"}, {}, true,
       "level=info msg=success cmd=del"},
      {"Range vanished",
       [](HandlersTest& t) { t.fake_.ranges = {makeRange("else", "198.51.100.0/24", "198.51.100.1")}; },
       {999, "plova-ipam/check: unable to check for lease",
        "unable to find matching range for lease IP 192.0.2.3 and lease 192-0-2-3"},
       {}, false, "level=info msg=success cmd=del"},
      {"no valid Range", [](HandlersTest& t) { t.fake_.ranges.clear(); },
       {999, "no valid ranges found", ""}, {}, false, "level=info msg=success cmd=del"},
      {"Range list refused",
       [](HandlersTest& t) { t.fake_.range_list_error = apiError(503, "ServiceUnavailable", "busy"); },
       {999, "busy", ""}, {999, "busy", ""}, true, ""},
      {"Lease list refused",
       [](HandlersTest& t) { t.fake_.lease_list_error = apiError(403, "Forbidden", "forbidden"); },
       {999, "list", "forbidden"}, {999, "list", "forbidden"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    fake_.store(makeLease("192-0-2-3", "192.0.2.3", "ctr-1", kAgent));
    c.setup(*this);
    log_.clear();
    // CHECK runs first and changes nothing in the cluster, so DEL meets the state that the case
    // set up.
    auto checked = cmdCheck(args("ctr-1"), env());
    EXPECT_EQ(checked ? cni::PluginError{} : cni::toPluginError(checked.error()), c.check);
    auto deleted = cmdDel(args("ctr-1"), env());
    EXPECT_EQ(deleted ? cni::PluginError{} : cni::toPluginError(deleted.error()), c.del);
    // Looked up by name and not by container: in the case without a Lease it belongs to ctr-9 and
    // has to survive.
    EXPECT_EQ(fake_.find("192-0-2-3") != nullptr, c.lease_left);
    EXPECT_NE(log_.find(c.del_record), std::string::npos) << log_;
    EXPECT_EQ(out_, "");
  }
}

TEST_F(HandlersTest, DelTwiceSucceedsBothTimes) {
  ASSERT_TRUE(cmdAdd(args("ctr-1"), env()));
  ASSERT_TRUE(cmdDel(args("ctr-1"), env()));
  EXPECT_TRUE(fake_.leases.empty());
  // The second DEL finds no Lease in its listing and succeeds before it reaches the delete, so the
  // counter stays at 1.
  ASSERT_TRUE(cmdDel(args("ctr-1"), env()));
  EXPECT_EQ(fake_.deletes, 1);
}

// How a delete refused by the cluster ends: a Lease already gone is not this
// DEL's to release; anything else leaves the address taken and must reach
// the runtime, which asks again.
TEST_F(HandlersTest, DelDeleteFailures) {
  const std::string loop = "plova-ipam/del: loop attempts exhausted or timeout reached";
  const struct {
    const char* name;
    Error error;
    cni::PluginError want;  // code 0: success
    int deletes;
    const char* record;
  } cases[] = {
      {"already gone", apiError(404, "NotFound", "leases.ipam.plova.dev \"192-0-2-3\" not found"),
       {}, 1, "level=info msg=\"lease already deleted\""},
      {"rewritten at every attempt, still this container's",
       apiError(409, "Conflict", "precondition failed"), {999, loop, "precondition failed"},
       DelRetryAttempts, "level=error msg=\"loop attempts exhausted or timeout reached\""},
      {"server unavailable", apiError(503, "ServiceUnavailable", "etcd is away"),
       {999, loop, "etcd is away"}, DelRetryAttempts,
       "level=error msg=\"loop attempts exhausted or timeout reached\""},
      {"no connection", Error("connect 127.0.0.1:6443: Connection refused"),
       {999, loop, "connect 127.0.0.1:6443: Connection refused"}, DelRetryAttempts,
       "level=error msg=\"loop attempts exhausted or timeout reached\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    fake_.store(makeLease("192-0-2-3", "192.0.2.3", "ctr-1", kAgent));
    // The hook answers in place of the fake's own delete, so the Lease stays stored as it was. On
    // Conflict DEL therefore reads back a Lease that is still ctr-1's and tries again until its 20
    // attempts are spent.
    fake_.before_delete = [&](const v1::Lease&) -> std::optional<Error> { return c.error; };
    log_.clear();
    waits_.clear();
    deadlines_.clear();
    const auto want_deadline = retry::Clock::now() + DelTimeout;
    auto deleted = cmdDel(args("ctr-1"), env());
    EXPECT_EQ(deleted ? cni::PluginError{} : cni::toPluginError(deleted.error()), c.want);
    EXPECT_EQ(fake_.deletes, c.deletes);
    // Twenty deletes are separated by 19 waits, and the single delete of the first case has none.
    ASSERT_EQ(waits_.size(), static_cast<std::size_t>(c.deletes - 1));
    if (!waits_.empty()) {
      EXPECT_GE(waits_[0], 300ms);
      EXPECT_LT(waits_[0], 500ms);
      EXPECT_LE(std::chrono::abs(deadlines_[0] - want_deadline), 1s);
    }
    EXPECT_NE(log_.find(c.record), std::string::npos) << log_;
    EXPECT_EQ(out_, "");
  }
}

// The Lease was released and its address given to another container between
// DEL's listing and its delete: the new holder's Lease must survive.
TEST_F(HandlersTest, DelLeavesALeaseReissuedSinceTheListing) {
  fake_.store(makeLease("192-0-2-3", "192.0.2.3", "ctr-1", kAgent));
  // The listed Lease has uid-1 and version 2, the reissued one uid-3 and version 4 under the same
  // name. The hook returns no error, so the fake compares these itself and refuses the delete with
  // Conflict; DEL then reads the Lease again, sees ctr-2 and stops.
  fake_.before_delete = [this](const v1::Lease&) -> std::optional<Error> {
    fake_.leases.clear();
    fake_.store(makeLease("192-0-2-3", "192.0.2.3", "ctr-2", kAgent));
    fake_.before_delete = nullptr;
    return std::nullopt;
  };
  ASSERT_TRUE(cmdDel(args("ctr-1"), env()));
  ASSERT_NE(fake_.find("192-0-2-3"), nullptr);
  EXPECT_EQ(fake_.find("192-0-2-3")->spec.for_, "ctr-2");
  EXPECT_EQ(fake_.deletes, 1);
  EXPECT_NE(log_.find("level=warning"), std::string::npos) << log_;
}

// The listed copy was stale (the Lease rewritten since): DEL reads it again
// and deletes it while it is still this container's on this node, and
// leaves it to whoever holds it now otherwise.
TEST_F(HandlersTest, DelRereadsALeaseRewrittenSinceTheListing) {
  const struct {
    const char* name;
    const char* for_;
    const char* agent;
    bool left;
    const char* record;
  } cases[] = {
      {"still this container's", "ctr-1", kAgent, false, "level=info msg=success"},
      {"another container's now", "ctr-2", kAgent, true,
       "level=warning msg=\"lease changed since listed, left in place\""},
      {"another node's now", "ctr-1", "cni/plova-ipam/elsewhere", true,
       "level=warning msg=\"agent mismatch\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    fake_.store(makeLease("192-0-2-3", "192.0.2.3", "ctr-1", kAgent));
    // Acts at the first delete and replaces the Lease by one with a new uid and version. If the
    // Lease is still ctr-1's on this node, the second delete carries the version just read and
    // goes through.
    fake_.before_delete = [&](const v1::Lease&) -> std::optional<Error> {
      fake_.leases.clear();
      fake_.store(makeLease("192-0-2-3", "192.0.2.3", c.for_, c.agent));
      fake_.before_delete = nullptr;
      return std::nullopt;
    };
    log_.clear();
    ASSERT_TRUE(cmdDel(args("ctr-1"), env()));
    EXPECT_EQ(fake_.find("192-0-2-3") != nullptr, c.left);
    EXPECT_EQ(fake_.gets, 1);
    EXPECT_EQ(fake_.deletes, c.left ? 1 : 2);
    EXPECT_NE(log_.find(c.record), std::string::npos) << log_;
  }
}

// STATUS: available while the cluster answers and a Range is valid; alone,
// only the Ranges are listed.
TEST_F(HandlersTest, StatusAnswersWhetherAnAddCouldBeServed) {
  const struct {
    const char* name;
    std::function<void(FakeKubeClient&)> setup;
    cni::PluginError want;  // code 0: available
  } cases[] = {
      {"a valid Range", [](FakeKubeClient&) {}, {}},
      {"no valid Range",
       [](FakeKubeClient& f) { f.ranges = {makeRange("v6", "192.0.2.0/29", "192.0.2.1", {}, "IPv6")}; },
       {50, "plova-ipam/status: not available", "no valid ranges found"}},
      {"cluster unreachable",
       [](FakeKubeClient& f) { f.range_list_error = Error("connect 127.0.0.1:6443: Connection refused"); },
       {50, "plova-ipam/status: not available", "connect 127.0.0.1:6443: Connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    c.setup(fake_);
    auto status = cmdStatus(args("ctr-1"), env());
    // Both failures share code 50 and one message; the details tell a missing Range from an
    // unreachable cluster.
    EXPECT_EQ(status ? cni::PluginError{} : cni::toPluginError(status.error()), c.want);
    EXPECT_EQ(fake_.lease_lists, 0);
    EXPECT_EQ(out_, "");
  }
}

// ADD records the network, the interface and the pod that CNI_ARGS name;
// an ADD again records them afresh and keeps the Lease's other annotations.
TEST_F(HandlersTest, AddRecordsWhereTheLeaseCameFrom) {
  using Annotations = std::map<std::string, std::string>;
  // A pod is recorded if both its namespace and its name are given, and the UID goes only together
  // with them: the last case has a name and a UID but records neither.
  const struct {
    const char* name;
    const char* cni_args;
    Annotations want;
  } cases[] = {
      {"a pod named in full",
       "IgnoreUnknown=1;K8S_POD_NAMESPACE=shop;K8S_POD_NAME=web-0;K8S_POD_UID=6f1f3c1e-0000-4000-8000-000000000001",
       {{"ipam.plova.dev/network", "net"},
        {"ipam.plova.dev/interface", "eth0"},
        {"ipam.plova.dev/pod", "shop/web-0"},
        {"ipam.plova.dev/pod-uid", "6f1f3c1e-0000-4000-8000-000000000001"}}},
      {"a pod without its UID", "K8S_POD_NAMESPACE=shop;K8S_POD_NAME=web-0",
       {{"ipam.plova.dev/network", "net"},
        {"ipam.plova.dev/interface", "eth0"},
        {"ipam.plova.dev/pod", "shop/web-0"}}},
      {"no pod", "", {{"ipam.plova.dev/network", "net"}, {"ipam.plova.dev/interface", "eth0"}}},
      {"a name without its namespace", "K8S_POD_NAME=web-0;K8S_POD_UID=u",
       {{"ipam.plova.dev/network", "net"}, {"ipam.plova.dev/interface", "eth0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    cni::CmdArgs a = args("ctr-1");
    a.args = c.cni_args;
    ASSERT_TRUE(cmdAdd(a, env()));
    ASSERT_EQ(fake_.leases.size(), 1u);
    EXPECT_EQ(fake_.leases[0].metadata.annotations, c.want);
  }

  // Again for the same container, as another pod's interface net1, on a
  // Lease an operator annotated.
  fake_.leases[0].metadata.annotations["example.com/owner"] = "ops";
  // The second ADD is given no CNI_ARGS, so it knows of no pod. The old entry must be removed and
  // not kept, or the Lease would point to a pod that this ADD did not name.
  fake_.leases[0].metadata.annotations["ipam.plova.dev/pod"] = "old/pod";
  cni::CmdArgs again = args("ctr-1");
  again.if_name = "net1";
  ASSERT_TRUE(cmdAdd(again, env()));
  ASSERT_EQ(fake_.leases.size(), 1u);
  EXPECT_EQ(fake_.leases[0].metadata.annotations,
            (Annotations{{"example.com/owner", "ops"},
                         {"ipam.plova.dev/network", "net"},
                         {"ipam.plova.dev/interface", "net1"}}));
}

// GC releases this node's Leases of the network whose attachment the
// runtime does not name, and nothing else.
// A configuration that asks for an address in `runtime` and `args`.
std::string confAsking(const char* runtime, const char* args) {
  // The outer object is left open so that either block can be added, and is closed in the return.
  // An empty text leaves its block out altogether. The doubled braces in the blocks are fmt's way
  // to write a single one.
  std::string conf = R"({"cniVersion":"1.0.0","name":"net","type":"bridge","ipam":{"type":"plova-ipam"})";
  if (*runtime != '\0') conf += fmt::format(R"(,"runtimeConfig":{{"ips":[{}]}})", runtime);
  if (*args != '\0') conf += fmt::format(R"(,"args":{{"cni":{{"ips":[{}]}}}})", args);
  return conf + "}";
}

TEST_F(HandlersTest, AddTakesTheRequestOfTheFirstSourceThatNamesOne) {
  // Sources are asked in the order runtimeConfig, CNI_ARGS IP, args.cni.ips, pod annotation. A
  // case gives a different address to each source it sets, so the stored address shows which one
  // won. The pod is read, as pod_gets counts, just when the earlier sources name nothing.
  const char* kPod = "K8S_POD_NAMESPACE=shop;K8S_POD_NAME=db-0;K8S_POD_UID=u-1";
  const struct {
    const char* name;
    const char* runtime;   // runtimeConfig.ips entries
    const char* cni_args;  // CNI_ARGS
    const char* args;      // args.cni.ips entries
    const char* annotation;
    const char* want;
    int pod_gets;
  } cases[] = {
      {"nothing asked: first fit", "", "", "", "", "192.0.2.2", 0},
      {"runtimeConfig over everything", R"("192.0.2.3/29")",
       "IgnoreUnknown=1;IP=192.0.2.4;K8S_POD_NAMESPACE=shop;K8S_POD_NAME=db-0", R"("192.0.2.5")",
       "192.0.2.6", "192.0.2.3", 0},
      {"CNI_ARGS IP over args and the pod", "", "IP=192.0.2.4;K8S_POD_NAMESPACE=shop;K8S_POD_NAME=db-0",
       R"("192.0.2.5")", "192.0.2.6", "192.0.2.4", 0},
      {"args.cni.ips over the pod", "", kPod, R"("192.0.2.5")", "192.0.2.6", "192.0.2.5", 0},
      {"the pod's annotation", "", kPod, "", "192.0.2.6", "192.0.2.6", 1},
      {"a pod without the annotation: first fit", "", kPod, "", "", "192.0.2.2", 1},
      {"an empty IP=: no request", "", "IP=", "", "", "192.0.2.2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    if (*c.annotation != '\0') {
      fake_.pods["shop/db-0"] = PodRequest{.uid = "u-1", .address = c.annotation};
    } else {
      // The pod exists but asks for nothing, which must lead to first fit and not to an error.
      fake_.pods["shop/db-0"] = PodRequest{.uid = "u-1", .address = std::nullopt};
    }
    cni::CmdArgs a = args("ctr-1", confAsking(c.runtime, c.args));
    a.args = c.cni_args;
    out_.clear();
    ASSERT_TRUE(cmdAdd(a, env())) << log_;
    ASSERT_EQ(fake_.leases.size(), 1u);
    EXPECT_EQ(fake_.leases[0].spec.ip, c.want);
    EXPECT_EQ(fake_.pod_gets, c.pod_gets);
    // ADD again: the same address, the same Lease.
    ASSERT_TRUE(cmdAdd(a, env()));
    ASSERT_EQ(fake_.leases.size(), 1u);
    EXPECT_EQ(fake_.leases[0].spec.ip, c.want);
  }
}

TEST_F(HandlersTest, AddRefusals) {
  // These refusals must come without a wait and without another address being given instead. Codes
  // 100 to 105 tell apart the reasons for which a requested address is refused; CNI_ARGS that
  // cannot be used give 4, and a pod that cannot be read gives 11.
  const struct {
    const char* name;
    const char* cni_args;
    std::function<void(HandlersTest&)> setup;
    cni::PluginError want;
  } cases[] = {
      {"malformed", "IP=192.0.2.x", nullptr,
       {100, "plova-ipam/add: requested address is not one IPv4 address",
        "192.0.2.x (CNI_ARGS IP): not an IPv4 address"}},
      {"two addresses", "IP=192.0.2.3,192.0.2.4", nullptr,
       {100, "plova-ipam/add: requested address is not one IPv4 address",
        "192.0.2.3,192.0.2.4 (CNI_ARGS IP): one address per container"}},
      {"IPv6", "IP=2001:db8::7", nullptr,
       {100, "plova-ipam/add: requested address is not one IPv4 address",
        "2001:db8::7 (CNI_ARGS IP): IPv6 is not served"}},
      {"in no Range", "IP=203.0.113.9", nullptr,
       {101, "plova-ipam/add: requested address is in no range", "203.0.113.9"}},
      {"the gateway", "IP=192.0.2.1", nullptr,
       {102, "plova-ipam/add: requested address is reserved", "192.0.2.1: the gateway of range net"}},
      {"another prefix length", "IP=192.0.2.3/24", nullptr,
       {103, "plova-ipam/add: requested prefix length does not match the range",
        "192.0.2.3/24: range net is 192.0.2.0/29"}},
      {"held by another container", "IP=192.0.2.3",
       [](HandlersTest& t) { t.fake_.store(makeLease("192-0-2-3", "192.0.2.3", "other")); },
       {104, "plova-ipam/add: requested address is held by another container", "192.0.2.3"}},
      {"taken between the listing and the create", "IP=192.0.2.3",
       [](HandlersTest& t) {
         // The rival's Lease appears after the listing, so the fake refuses the create. An ADD
         // that asks for no address moves on to the next one, but this one must end with 104. The
         // test on find keeps a repeated create from storing the rival twice.
         t.fake_.before_create = [&t](const v1::Lease&) -> std::optional<Error> {
           if (t.fake_.find("192-0-2-3") == nullptr) {
             t.fake_.store(makeLease("192-0-2-3", "192.0.2.3", "other"));
           }
           return std::nullopt;
         };
       },
       {104, "plova-ipam/add: requested address is held by another container", "192.0.2.3"}},
      {"the container holds another address", "IP=192.0.2.3",
       [](HandlersTest& t) { t.fake_.store(makeLease("192-0-2-5", "192.0.2.5", "ctr-1")); },
       {105, "plova-ipam/add: container holds another address",
        "192.0.2.3: the container holds 192.0.2.5"}},
      {"unknown CNI_ARGS", "IP=192.0.2.3;FOO=1;BAR=2", nullptr,
       {4, "plova-ipam/add: invalid CNI_ARGS", "unknown keys FOO, BAR (IgnoreUnknown is not set)"}},
      {"CNI_ARGS that do not parse", "garbage", nullptr,
       {4, "plova-ipam/add: invalid CNI_ARGS", "invalid CNI_ARGS pair \"garbage\""}},
      {"the pod cannot be read", "K8S_POD_NAMESPACE=shop;K8S_POD_NAME=db-0",
       [](HandlersTest& t) { t.fake_.pod_error = apiError(403, "Forbidden", "pods is forbidden"); },
       {11, "plova-ipam/add: unable to read the pod's requested address",
        "pod shop/db-0: pods is forbidden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    waits_.clear();
    if (c.setup) c.setup(*this);
    const auto mine = [this] {
      return std::ranges::count_if(fake_.leases,
                                   [](const v1::Lease& l) { return l.spec.for_ == "ctr-1"; });
    };
    // The count is compared with its earlier value and not with 0, because in one case ctr-1
    // already holds .5 and must keep it.
    const auto before = mine();
    cni::CmdArgs a = args("ctr-1");
    a.args = c.cni_args;
    EXPECT_EQ(objectOf(cmdAdd(a, env())), c.want);
    EXPECT_TRUE(waits_.empty()) << "refused only after " << waits_.size() << " waits";
    EXPECT_EQ(mine(), before);
    fake_.before_create = nullptr;
  }
}

TEST_F(HandlersTest, AddOfARequestWhoseCreateAnswerWasLostKeepsItsOwnLease) {
  // The first create is stored but answered with AlreadyExists, as a retry
  // after a lost answer would be.
  bool lost = false;
  fake_.before_create = [&](const v1::Lease& l) -> std::optional<Error> {
    if (lost) return std::nullopt;
    lost = true;
    fake_.store(l);
    return apiError(409, "AlreadyExists", "exists");
  };
  cni::CmdArgs a = args("ctr-1");
  a.args = "IP=192.0.2.4";
  ASSERT_TRUE(cmdAdd(a, env())) << log_;
  // The next attempt finds .4 held by ctr-1 itself and keeps it, instead of reporting 104 or
  // taking another address. Hence one wait and one Lease.
  ASSERT_EQ(fake_.leases.size(), 1u);
  EXPECT_EQ(fake_.leases[0].spec.for_, "ctr-1");
  EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(HandlersTest, GcReleasesOnlyThisNodesStaleAttachmentsOfTheNetwork) {
  // An hour is well past the 60 s in which GC spares new Leases, so host 9, stamped with the
  // current time, is the one kept for its age.
  const auto old = meta::Time::fromUnix(meta::Time::now().unixSeconds() - 3600);
  auto lease = [&](int host, const char* container, const char* network, const char* ifname,
                   const char* agent = kAgent, std::optional<meta::Time> assigned = std::nullopt) {
    v1::Lease l = makeLease(fmt::format("192-0-2-{}", host), fmt::format("192.0.2.{}", host),
                            container, agent);
    l.spec.last_assigned = assigned.value_or(old);
    // A null network leaves the Lease without provenance. GC then cannot tell that it belongs to
    // this network and has to keep it.
    if (network != nullptr) {
      alloc::recordProvenance(l, alloc::Provenance{network, ifname, "", "", ""});
    }
    fake_.store(l);
  };
  // The host numbers serve to tell the Leases apart. Hosts 8 and 9 are not even in the /29, which
  // does not matter, since GC does not match Leases to Ranges.
  lease(2, "gone", "net", "eth0");                       // released
  lease(3, "live", "net", "eth0");                       // named: kept
  lease(4, "live", "net", "net1");                       // its other interface, not named: released
  lease(5, "gone", "other", "eth0");                     // another network
  lease(6, "gone", "net", "eth0", "cni/plova-ipam/node-b");  // another node
  lease(7, "gone", nullptr, nullptr);                    // no provenance
  lease(8, "gone", "net", "eth0", "");                   // written by nobody in particular
  lease(9, "new", "net", "eth0", kAgent, meta::Time::now());  // its ADD ran while the list was made

  const std::string conf =
      R"({"cniVersion":"1.1.0","name":"net","ipam":{"type":"plova-ipam"},)"
      R"("cni.dev/valid-attachments":[{"containerID":"live","ifname":"eth0"}]})";
  ASSERT_TRUE(cmdGC(args("", conf), env()));
  std::vector<std::string> left;
  for (const v1::Lease& l : fake_.leases) left.push_back(l.metadata.name);
  // The fake keeps Leases in the order stored, so the names can be compared as a list; 2 and 4 are
  // missing.
  EXPECT_EQ(left, (std::vector<std::string>{"192-0-2-3", "192-0-2-5", "192-0-2-6", "192-0-2-7",
                                            "192-0-2-8", "192-0-2-9"}));
  EXPECT_EQ(out_, "");
  EXPECT_NE(log_.find("msg=\"released stale lease\""), std::string::npos) << log_;
}

TEST_F(HandlersTest, GcOutcomes) {
  const auto old = meta::Time::fromUnix(meta::Time::now().unixSeconds() - 3600);
  // An empty list states that nothing is in use, unlike a list that is absent. Both Leases below
  // are old and carry their provenance, so the first two cases differ in the list alone: absent
  // leaves 2, empty leaves 0.
  const std::string none_valid =
      R"({"cniVersion":"1.1.0","name":"net","cni.dev/valid-attachments":[]})";
  const struct {
    const char* name;
    std::string conf;
    testing::FakeKubeClient::Hook before_delete;
    cni::PluginError want;  // code 0: success
    std::size_t left;
  } cases[] = {
      {"no list given: nothing released", R"({"cniVersion":"1.1.0","name":"net"})", {}, {}, 2},
      {"an empty list: all stale", none_valid, {}, {}, 0},
      {"a list that is not one",
       R"({"cniVersion":"1.1.0","name":"net","cni.dev/valid-attachments":{"containerID":"a"}})",
       {},
       {6, "stdin", R"(cannot decode object into "cni.dev/valid-attachments" of type list)"},
       2},
      {"an attachment without its interface",
       R"({"cniVersion":"1.1.0","name":"net","cni.dev/valid-attachments":[{"containerID":"a"}]})",
       {},
       {6, "plova-ipam/gc: invalid cni.dev/valid-attachments",
        R"(an attachment needs the texts "containerID" and "ifname": {"containerID":"a"})"},
       2},
      {"a Lease rewritten since the listing is left",
       none_valid,
       [](const v1::Lease& l) -> std::optional<Error> {
         // A conflict means that the Lease was rewritten and is no failure, so GC succeeds with
         // that Lease left.
         if (l.metadata.name == "192-0-2-2") return apiError(409, "Conflict", "Precondition failed");
         return std::nullopt;
       },
       {},
       1},
      {"a failed delete is reported, the others still go",
       none_valid,
       [](const v1::Lease& l) -> std::optional<Error> {
         // This error is neither not found nor conflict, so it is reported. The Lease of host 3 is
         // still released, which leaves 1.
         if (l.metadata.name == "192-0-2-2") return Error("connection reset");
         return std::nullopt;
       },
       {999, "plova-ipam/gc: unable to release leases", "192-0-2-2: connection reset"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCluster();
    for (int host : {2, 3}) {
      v1::Lease l = makeLease(fmt::format("192-0-2-{}", host), fmt::format("192.0.2.{}", host),
                              fmt::format("c{}", host), kAgent);
      l.spec.last_assigned = old;
      alloc::recordProvenance(l, alloc::Provenance{"net", "eth0", "", "", ""});
      fake_.store(l);
    }
    fake_.before_delete = c.before_delete;
    auto done = cmdGC(args("", c.conf), env());
    // Two cases end with code 6 at different places: a list of the wrong type is refused while
    // load decodes stdin, an incomplete entry later by validAttachments.
    EXPECT_EQ(done ? cni::PluginError{} : cni::toPluginError(done.error()), c.want);
    EXPECT_EQ(fake_.leases.size(), c.left);
  }
}

}  // namespace
}  // namespace plova::ipam
