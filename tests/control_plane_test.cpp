// The local control plane behaves as a real cluster does for the things the
// plugin relies on: names are unique, and the node identity may touch Leases
// but never Ranges.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/cluster.h"

namespace plova::testing {
namespace {

// Sends plain API requests as the admin or the node identity and checks the status codes and the
// objects that come back. The tests share two fixed object names, 192-0-2-9 and node-made, which
// TearDown deletes as admin, so they can follow each other on one cluster but must not run side by
// side.
constexpr const char* kLeases = "/apis/ipam.plova.dev/v1/leases";
constexpr const char* kRanges = "/apis/ipam.plova.dev/v1/ranges";

// The spec is the same whatever the name, so a conflict between two of these comes from the name
// alone.
nlohmann::json lease(const std::string& name) {
  return {{"apiVersion", "ipam.plova.dev/v1"},
          {"kind", "Lease"},
          {"metadata", {{"name", name}}},
          {"spec", {{"ip", "192.0.2.9"}, {"for", "ctr-1"}, {"agent", "cni/plova-ipam/test"}}}};
}

class ControlPlaneTest : public ::testing::Test {
 protected:
  // The replies are ignored on purpose: a test creates at most one of the two objects, and
  // deleting the absent one just answers with an error.
  void TearDown() override {
    cluster().request(Identity::kAdmin, "DELETE", std::string(kLeases) + "/192-0-2-9");
    cluster().request(Identity::kAdmin, "DELETE", std::string(kRanges) + "/node-made");
  }
  const Cluster& cluster() { return Cluster::get(); }
};

TEST_F(ControlPlaneTest, SecondLeaseWithTheSameNameIsRefused) {
  const std::string body = lease("192-0-2-9").dump();
  auto first = cluster().request(Identity::kNode, "POST", kLeases, body);
  ASSERT_EQ(first.status, 201) << first.body;
  // The plugin names a Lease after its address, so this 409 is what tells the loser of a race that
  // the address is taken.
  auto second = cluster().request(Identity::kNode, "POST", kLeases, body);
  EXPECT_EQ(second.status, 409);
  auto status = nlohmann::json::parse(second.body);
  EXPECT_EQ(status.value("kind", ""), "Status");
  EXPECT_EQ(status.value("reason", ""), "AlreadyExists");
}

TEST_F(ControlPlaneTest, NodeIdentityListsLeasesButCannotWriteRanges) {
  auto list = cluster().request(Identity::kNode, "GET", kLeases);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(nlohmann::json::parse(list.body).value("kind", ""), "LeaseList");

  nlohmann::json range = {{"apiVersion", "ipam.plova.dev/v1"},
                          {"kind", "Range"},
                          {"metadata", {{"name", "node-made"}}},
                          {"spec", {{"type", "IPv4"}, {"network", "198.51.100.0/24"}}}};
  // The Range itself is well formed, so the 403 can only concern the identity's rights.
  auto write = cluster().request(Identity::kNode, "POST", kRanges, range.dump());
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(nlohmann::json::parse(write.body).value("reason", ""), "Forbidden");
}

TEST_F(ControlPlaneTest, RangeWithABadNetworkIsStillStorable) {
  nlohmann::json range = {{"apiVersion", "ipam.plova.dev/v1"},
                          {"kind", "Range"},
                          {"metadata", {{"name", "node-made"}}},
                          {"spec",
                           {{"type", "IPv4"},
                            {"network", "not-a-network"},
                            {"ranges", nlohmann::json::array({nullptr, {{"from", "x"}}})}}}};
  // The server stores a bad network, a null entry and an entry without "to". A reader of Ranges
  // therefore can't rely on the server for validation and has to check them itself.
  auto write = cluster().request(Identity::kAdmin, "POST", kRanges, range.dump());
  EXPECT_EQ(write.status, 201) << write.body;
}

}  // namespace
}  // namespace plova::testing
