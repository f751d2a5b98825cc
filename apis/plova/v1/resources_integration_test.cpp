// Leases and Ranges written with these types come back from a real API
// server in a form the types decode and re-encode without losing anything,
// server-set metadata included.
#include <gtest/gtest.h>

#include "apis/plova/v1/groupversion_info.h"
#include "apis/plova/v1/lease.h"
#include "apis/plova/v1/lease_extra.h"
#include "apis/plova/v1/range.h"
#include "tests/support/cluster.h"

namespace plova::v1 {
namespace {

using meta::Json;
using testing::Cluster;
using testing::Identity;

const std::string kLeases = "/apis/ipam.plova.dev/v1/leases";
const std::string kRanges = "/apis/ipam.plova.dev/v1/ranges";
const std::string kRangeName = "resources-round-trip";

std::string leaseName() { return IPtoName(std::array<std::uint8_t, 4>{203, 0, 113, 77}); }

class ResourcesRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override { deleteAll(); }
  void TearDown() override { deleteAll(); }

  void deleteAll() {
    cluster().request(Identity::kAdmin, "DELETE", kLeases + "/" + leaseName());
    cluster().request(Identity::kAdmin, "DELETE", kRanges + "/" + kRangeName);
  }
  const Cluster& cluster() { return Cluster::get(); }

  // Sends a request and parses the answer, which must have `status`.
  Json call(const std::string& method, const std::string& path, long status,
            const std::string& body = "") {
    auto reply = cluster().request(Identity::kAdmin, method, path, body);
    EXPECT_EQ(reply.status, status) << method << " " << path << ": " << reply.body;
    auto json = meta::parseJson(reply.body);
    EXPECT_TRUE(json) << reply.body;
    return json ? *json : Json();
  }

  // Decodes `server` into T and checks that encoding it again gives the
  // server's JSON back. The one allowed difference: the server writes an
  // empty continue token in list metadata, which means the same as none.
  template <class T>
  T roundTrip(const Json& server) {
    T obj;
    auto st = obj.fromJson(server);
    EXPECT_TRUE(st) << st.error().message();
    Json expected = server;
    if (expected.contains("items") && expected["metadata"].value("continue", "x").empty()) {
      expected["metadata"].erase("continue");
    }
    EXPECT_EQ(obj.toJson(), expected);
    return obj;
  }
};

TEST_F(ResourcesRoundTripTest, LeaseSurvivesCreateGetListAndUpdate) {
  Lease lease;
  lease.setGroupVersionKind(meta::withKind(groupVersion(), Lease::kKind));
  lease.metadata.name = leaseName();
  lease.metadata.labels = {{"plova.dev/test", "resources"}};
  lease.spec = {"203.0.113.77", "ctr-round-trip", "cni/plova-ipam/test",
                meta::Time::parse("2024-05-01T12:00:00Z").value()};

  Lease created = roundTrip<Lease>(call("POST", kLeases, 201, lease.toJson().dump()));
  EXPECT_EQ(created.spec, lease.spec);
  EXPECT_EQ(created.metadata.labels, lease.metadata.labels);
  EXPECT_FALSE(created.metadata.uid.empty());
  EXPECT_FALSE(created.metadata.resource_version.empty());
  EXPECT_FALSE(created.metadata.creation_timestamp.isZero());
  ASSERT_FALSE(created.metadata.managed_fields.empty());
  EXPECT_TRUE(created.metadata.managed_fields[0].fields_v1.has_value());
  EXPECT_TRUE(created.metadata.managed_fields[0].time.has_value());

  Lease got = roundTrip<Lease>(call("GET", kLeases + "/" + leaseName(), 200));
  EXPECT_EQ(got, created);

  LeaseList list = roundTrip<LeaseList>(call("GET", kLeases, 200));
  EXPECT_EQ(list.groupVersionKind(), meta::withKind(groupVersion(), LeaseList::kKind));
  EXPECT_FALSE(list.metadata.resource_version.empty());
  const Lease* listed = nullptr;
  for (const Lease& l : GetItems(&list)) {
    if (l.metadata.name == leaseName()) listed = &l;
  }
  ASSERT_NE(listed, nullptr);
  // Items in a list carry no type metadata of their own.
  EXPECT_EQ(listed->metadata, created.metadata);
  EXPECT_EQ(listed->spec, created.spec);

  // The decoded object, resource version included, is what an update sends.
  got.spec.agent = "cni/plova-ipam/other";
  got.spec.last_assigned = meta::Time::parse("2024-05-02T08:30:00Z").value();
  Lease updated =
      roundTrip<Lease>(call("PUT", kLeases + "/" + leaseName(), 200, got.toJson().dump()));
  EXPECT_EQ(updated.spec, got.spec);
  EXPECT_EQ(updated.metadata.uid, created.metadata.uid);
  EXPECT_NE(updated.metadata.resource_version, created.metadata.resource_version);

  // A stale resource version is refused.
  call("PUT", kLeases + "/" + leaseName(), 409, got.toJson().dump());
}

TEST_F(ResourcesRoundTripTest, RangeKeepsANullEntryInItsRanges) {
  Range range;
  range.setGroupVersionKind(meta::withKind(groupVersion(), Range::kKind));
  range.metadata.name = kRangeName;
  range.metadata.annotations = {{"note", "round trip"}};
  range.spec = {kRangeTypeIPv4, "198.51.100.0/24", "198.51.100.1",
                std::vector<std::optional<AvailableRange>>{
                    AvailableRange{"198.51.100.10", "198.51.100.20"}, std::nullopt,
                    AvailableRange{"198.51.100.30", ""}}};

  Range created = roundTrip<Range>(call("POST", kRanges, 201, range.toJson().dump()));
  EXPECT_EQ(created.spec, range.spec);
  EXPECT_EQ(created.metadata.annotations, range.metadata.annotations);
  EXPECT_FALSE(created.metadata.uid.empty());

  Range got = roundTrip<Range>(call("GET", kRanges + "/" + kRangeName, 200));
  EXPECT_EQ(got, created);
  ASSERT_EQ(GetRanges(&got.spec).size(), 3u);
  EXPECT_FALSE(GetRanges(&got.spec)[1].has_value());

  RangeList list = roundTrip<RangeList>(call("GET", kRanges, 200));
  bool found = false;
  for (const Range& r : GetItems(&list)) {
    if (r.metadata.name != kRangeName) continue;
    found = true;
    EXPECT_EQ(r.spec, created.spec);
    EXPECT_EQ(r.metadata, created.metadata);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace plova::v1
