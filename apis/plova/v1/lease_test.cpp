/*
 * Checks the JSON form of the Lease types, the null-tolerant accessors and the naming of
 * addresses. Encoding is compared with literal JSON, with care for what is left out, what becomes
 * null and what stays empty. Decoding is tested for replacing old content and for errors that give
 * the path to the bad value. The last test feeds addresses in several spellings to IPtoName and
 * expects the name of the canonical one.
 */
#include "apis/plova/v1/lease.h"

#include <gtest/gtest.h>

#include "apis/plova/v1/groupversion_info.h"
#include "apis/plova/v1/lease_extra.h"

namespace plova::v1 {
namespace {

using meta::Json;
using namespace std::chrono;

TEST(LeaseTest, EncodesSpecWithOmitEmptyAndWholeSecondTimes) {
  auto noon = sys_days(year(2024) / 5 / 1) + hours(12);
  struct Case {
    const char* name;
    LeaseSpec spec;
    const char* json;
  };
  // The expected keys are in alphabetical order, although toJson puts ip first. The 750
  // milliseconds in the third case must vanish from the text. The last case has a time that is
  // present but zero, which writes null instead of dropping the key.
  const Case kCases[] = {
      {"empty", {}, R"({})"},
      {"address only", {"192.0.2.9", "", "", std::nullopt}, R"({"ip":"192.0.2.9"})"},
      {"all",
       {"192.0.2.9", "ctr-1", "cni/plova-ipam/n1", meta::Time(noon + milliseconds(750))},
       R"({"agent":"cni/plova-ipam/n1","for":"ctr-1","ip":"192.0.2.9",)"
       R"("lastAssigned":"2024-05-01T12:00:00Z"})"},
      {"present but zero time", {"", "", "", meta::Time()}, R"({"lastAssigned":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toJson(c.spec).dump(), c.json);
  }
}

TEST(LeaseTest, EmptyLeaseStillWritesMetadataAndSpec) {
  Lease l;
  // Neither kind nor apiVersion appears until it is set, while metadata and spec are written even
  // when empty.
  EXPECT_EQ(l.toJson(), Json::parse(R"({"metadata":{"creationTimestamp":null},"spec":{}})"));
  l.setGroupVersionKind(meta::withKind(groupVersion(), "Lease"));
  EXPECT_EQ(l.toJson()["apiVersion"], "ipam.plova.dev/v1");
  EXPECT_EQ(l.toJson()["kind"], "Lease");

  LeaseList list;
  EXPECT_EQ(list.toJson(), Json::parse(R"({"metadata":{},"items":null})"));
  list.items.emplace();
  EXPECT_EQ(list.toJson(), Json::parse(R"({"metadata":{},"items":[]})"));
}

TEST(LeaseTest, DecodesListsKeepingAbsentAndEmptyItemsApart) {
  struct Case {
    const char* json;
    // No value means that the items must be absent, which differs from a count of 0.
    std::optional<std::size_t> items;
  };
  const Case kCases[] = {
      {R"({"kind":"LeaseList"})", std::nullopt},
      {R"({"items":null})", std::nullopt},
      {R"({"items":[]})", 0},
      {R"({"items":[{"spec":{"ip":"192.0.2.1"}},{"spec":{"ip":"192.0.2.2"}}]})", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    LeaseList list;
    // Five stale items would show up in each case if decoding did not clear the list first.
    list.items.emplace(5);  // decoding replaces what was there
    ASSERT_TRUE(list.fromJson(Json::parse(c.json)));
    ASSERT_EQ(list.items.has_value(), c.items.has_value());
    if (c.items) {
      EXPECT_EQ(list.items->size(), *c.items);
    }
  }
  LeaseList list;
  ASSERT_TRUE(list.fromJson(Json::parse(
      R"({"metadata":{"resourceVersion":"9","continue":"tok","remainingItemCount":3},
          "items":[{"spec":{"ip":"192.0.2.1"}}]})")));
  EXPECT_EQ(GetItems(&list)[0].spec.ip, "192.0.2.1");
  EXPECT_EQ(list.metadata.continue_, "tok");
  EXPECT_EQ(list.metadata.remaining_item_count, 3);
}

TEST(LeaseTest, NullTimeDecodesAsAbsent) {
  LeaseSpec spec;
  // Null reads as absent, so a present zero time does not survive a round trip: it is written as
  // null and comes back as no time.
  ASSERT_TRUE(fromJson(Json::parse(R"({"lastAssigned":null})"), spec));
  EXPECT_FALSE(spec.last_assigned);
  // 14:00 at an offset of +02:00 is 12:00 UTC, the form in which the time is written again.
  ASSERT_TRUE(fromJson(Json::parse(R"({"lastAssigned":"2024-05-01T14:00:00+02:00"})"), spec));
  ASSERT_TRUE(spec.last_assigned);
  EXPECT_EQ(spec.last_assigned->rfc3339(), "2024-05-01T12:00:00Z");
}

TEST(LeaseTest, BadInputIsAnErrorNamingWhere) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Messages start with the outermost context and add one step per level, ending in the cause. The
  // last case is well formed but names 30 February, so it must fail on range, not on form.
  constexpr Case kCases[] = {
      {R"("lease")", "decoding Lease: expected object, got string"},
      {R"({"kind":1})", "decoding Lease: kind: expected string, got number"},
      {R"({"metadata":[]})", "decoding Lease: metadata: expected object, got array"},
      {R"({"spec":{"ip":["192.0.2.1"]}})", "decoding Lease: spec: ip: expected string, got array"},
      {R"({"spec":{"lastAssigned":"2024-05-01T12:00"}})",
       "decoding Lease: spec: lastAssigned: invalid time \"2024-05-01T12:00\": not in RFC 3339 "
       "form"},
      {R"({"spec":{"lastAssigned":true}})",
       "decoding Lease: spec: lastAssigned: expected string, got boolean"},
      {R"({"metadata":{"creationTimestamp":"2024-02-30T00:00:00Z"}})",
       "decoding Lease: metadata: creationTimestamp: invalid time \"2024-02-30T00:00:00Z\": date "
       "out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    Lease l;
    auto st = l.fromJson(Json::parse(c.json));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
  LeaseList list;
  // The first item is valid, so the message must carry index 1, counted from zero.
  auto st = list.fromJson(Json::parse(R"({"items":[{}, {"spec":{"for":7}}]})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "decoding LeaseList: items[1]: spec: for: expected string, got number");
  st = list.fromJson(Json::parse(R"({"items":{}})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "decoding LeaseList: items: expected array, got object");
}

TEST(LeaseTest, AccessorsOnAbsentObjectsGiveZeroValues) {
  // The casts spell out which type of null pointer is meant.
  EXPECT_EQ(GetSpec(static_cast<const Lease*>(nullptr)), LeaseSpec());
  EXPECT_TRUE(GetItems(static_cast<const LeaseList*>(nullptr)).empty());
  EXPECT_EQ(GetIP(nullptr), "");
  EXPECT_EQ(GetFor(nullptr), "");
  EXPECT_EQ(GetAgent(nullptr), "");
  EXPECT_FALSE(GetLastAssigned(nullptr));

  Lease l;
  l.spec = {"192.0.2.9", "ctr-1", "a", meta::Time::fromUnix(1)};
  // Accessors chain: the spec reference from one is passed on by address to the next.
  EXPECT_EQ(GetFor(&GetSpec(&l)), "ctr-1");
  EXPECT_EQ(GetLastAssigned(&l.spec), meta::Time::fromUnix(1));
  l.Reset();
  EXPECT_EQ(l, Lease());
}

TEST(IPtoNameTest, ReplacesSeparatorsInTheCanonicalText) {
  struct Case {
    const char* ip;
    const char* name;
  };
  // The IPv4-mapped address must get the plain IPv4 name. Upper case becomes lower case, and "::"
  // turns into "--". In the last case the run of three zero groups is the one shortened, while the
  // shorter run of two stays written out.
  constexpr Case kCases[] = {
      {"10.0.0.1", "10-0-0-1"},
      {"10.20.0.7", "10-20-0-7"},
      {"192.168.100.254", "192-168-100-254"},
      {"::ffff:192.0.2.9", "192-0-2-9"},
      {"2001:DB8:0:0:0:0:0:1", "2001-db8--1"},
      {"fe80::1:0:0:2", "fe80--1-0-0-2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ip);
    auto ip = net::parseIP(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(IPtoName(*ip), c.name);
    // The raw bytes must give the same name as the parsed address, including for the mapped one.
    EXPECT_EQ(IPtoName(ip->bytes()), c.name);
  }
  EXPECT_EQ(IPtoName(std::array<std::uint8_t, 4>{10, 0, 0, 1}), "10-0-0-1");
}

}  // namespace
}  // namespace plova::v1
