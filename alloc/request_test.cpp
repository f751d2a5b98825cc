/*
 * Checks how the text of an address request becomes an allocation plan or a typed refusal. The
 * parser cases look at the text alone; the planning cases parse their text first and pass the
 * Request to planRequested together with a ListedView, an in-memory cluster built from fixed
 * Ranges and Leases. Refusals are read from the error's Refused payload, so the tests pin the
 * reason, the details and the terminal flag rather than the whole message.
 */
#include <gtest/gtest.h>

#include "alloc/existing_lease.h"
#include "alloc/request.h"
#include "alloc/testing.h"

namespace plova::alloc {
namespace {

using testing::makeLease;
using testing::makeRange;
using Sub = v1::AvailableRange;

// The cluster as listed: Ranges and Leases in list order.
class ListedView : public ClusterView {
 public:
  // leased_ is built from the member leases_, as the parameter has been moved from by then;
  // leases_ must therefore stay declared before leased_.
  ListedView(std::vector<v1::Range> ranges, std::vector<v1::Lease> leases)
      : ranges_(std::move(ranges)), leases_(std::move(leases)), leased_(leases_) {}
  std::span<const v1::Range> ranges() const override { return ranges_; }
  std::optional<v1::Lease> leaseOf(std::string_view id) const override {
    // A null pointer, when no Lease is for this id, becomes an empty optional; a found Lease is
    // copied out.
    const v1::Lease* l = findLeaseOf(id, leases_);
    return l ? std::optional<v1::Lease>(*l) : std::nullopt;
  }
  const LeasedAddresses& leased() const override { return leased_; }
  std::vector<v1::Lease> leasesBy(std::string_view) const override { return {}; }

 private:
  std::vector<v1::Range> ranges_;
  std::vector<v1::Lease> leases_;
  LeasedList leased_;
};

TEST(ParseRequestTest, Forms) {
  const struct {
    const char* text;
    std::optional<std::string> ip;  // none: refused as invalid
    std::optional<int> prefix;
  } cases[] = {
      {"192.0.2.10", "192.0.2.10", std::nullopt},
      {"192.0.2.10/24", "192.0.2.10", 24},
      {"192.0.2.10/33", std::nullopt, std::nullopt},
      {"192.0.2.300", std::nullopt, std::nullopt},
      {"2001:db8::1", std::nullopt, std::nullopt},
      {"::ffff:192.0.2.10", std::nullopt, std::nullopt},
      {"192.0.2.10,192.0.2.11", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"192.0.2.010", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseRequest(c.text, "test");
    if (!c.ip) {
      ASSERT_FALSE(r);
      const Refused* why = r.error().payload<Refused>();
      ASSERT_NE(why, nullptr);
      EXPECT_EQ(why->why, Refusal::kInvalid);
      EXPECT_TRUE(r.error().isTerminal());
      // rfind from position 0 is a starts-with test: the details must open with the text as asked.
      // For the empty text it holds whatever the details are.
      EXPECT_EQ(why->details.rfind(c.text, 0), 0u) << why->details;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ip.toString(), *c.ip);
    EXPECT_EQ(r->prefix_len, c.prefix);
  }
}

TEST(PlanRequestedTest, AnswersAndRefusals) {
  // Two Ranges: a whole /29, and a /24 handing out .100 to .110 only.
  const std::vector<v1::Range> ranges = {
      makeRange("small", "192.0.2.0/29", "192.0.2.1"),
      makeRange("subs", "198.51.100.0/24", "198.51.100.1", {Sub{"198.51.100.100", "198.51.100.110"}}),
  };
  const std::vector<v1::Lease> leases = {
      makeLease("192-0-2-3", "192.0.2.3", "other"),
      makeLease("198-51-100-105", "198.51.100.105", "mine"),
  };
  const ListedView view(ranges, leases);
  const struct {
    const char* name;
    const char* container;
    const char* asked;
    std::optional<Refusal> refused;
    const char* range = "";       // on success
    bool rewrites = false;        // on success: the container's own Lease
    const char* details = "";     // on refusal
  } cases[] = {
      {"free address", "new", "192.0.2.4", std::nullopt, "small"},
      {"free address with the Range's prefix", "new", "192.0.2.4/29", std::nullopt, "small"},
      {"inside a sub-range", "new", "198.51.100.101", std::nullopt, "subs"},
      {"the container's own address again", "mine", "198.51.100.105", std::nullopt, "subs", true},
      {"held by another", "new", "192.0.2.3", Refusal::kTaken, "", false, "192.0.2.3"},
      {"the container holds another", "mine", "198.51.100.106", Refusal::kHoldsAnother, "", false,
       "198.51.100.106: the container holds 198.51.100.105"},
      {"network address", "new", "192.0.2.0", Refusal::kReserved, "", false,
       "192.0.2.0: the network address of range small"},
      {"broadcast address", "new", "192.0.2.7", Refusal::kReserved, "", false,
       "192.0.2.7: the broadcast address of range small"},
      {"gateway", "new", "198.51.100.1", Refusal::kReserved, "", false,
       "198.51.100.1: the gateway of range subs"},
      {"in the network, outside its sub-ranges", "new", "198.51.100.50", Refusal::kNoRange, "",
       false, "198.51.100.50"},
      {"in no Range", "new", "203.0.113.5", Refusal::kNoRange, "", false, "203.0.113.5"},
      {"another prefix length", "new", "192.0.2.4/24", Refusal::kPrefixMismatch, "", false,
       "192.0.2.4/24: range small is 192.0.2.0/29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text in the table parses, so a refusal below can come from planRequested only.
    auto request = parseRequest(c.asked, "test");
    ASSERT_TRUE(request);
    auto plan = planRequested(view, c.container, *request);
    if (c.refused) {
      ASSERT_FALSE(plan);
      const Refused* why = plan.error().payload<Refused>();
      ASSERT_NE(why, nullptr) << plan.error().message();
      EXPECT_EQ(why->why, *c.refused);
      EXPECT_EQ(why->details, c.details);
      EXPECT_TRUE(plan.error().isTerminal());
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->ip, request->ip);
    EXPECT_EQ(plan->range.metadata.name, c.range);
    // A Lease in the plan means rewriting the one the container holds; a new address must come
    // without one.
    EXPECT_EQ(plan->lease.has_value(), c.rewrites);
  }
}

// The /30 holds .0 to .3, so both Ranges contain .1. Being reserved in one Range must not end the
// search: "b" comes later in the list, but it can hand .1 out.
TEST(PlanRequestedTest, OverlappingRangesTakeTheFirstThatServesTheAddress) {
  // .1 is the first Range's gateway but an ordinary address of the second.
  const ListedView view({makeRange("a", "192.0.2.0/30", "192.0.2.1"),
                         makeRange("b", "192.0.2.0/24", "192.0.2.254")},
                        {});
  auto plan = planRequested(view, "c", *parseRequest("192.0.2.1", "test"));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->range.metadata.name, "b");
}

}  // namespace
}  // namespace plova::alloc
