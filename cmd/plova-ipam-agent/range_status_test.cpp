#include "cmd/plova-ipam-agent/range_status.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "alloc/testing.h"

namespace plova::agent {
namespace {

using alloc::testing::makeLease;
using alloc::testing::makeRange;
using Write = std::pair<std::string, std::optional<RangeCounts>>;

// Records the writes; fails those of the Ranges named in `failing`.
class FakeTarget : public RangeStatusTarget {
 public:
  Status write(const std::string& name, const std::optional<RangeCounts>& counts) override {
    if (failing.contains(name)) return failf("the server said no");
    writes.emplace_back(name, counts);
    return {};
  }
  // The writes since the last call.
  std::vector<Write> take() { return std::exchange(writes, {}); }

  std::vector<Write> writes;
  std::set<std::string> failing;
};

v1::Range withUid(v1::Range r, std::string uid) {
  r.metadata.uid = std::move(uid);
  return r;
}

class RangeStatusWriterTest : public ::testing::Test {
 protected:
  RangeStatusWriterTest() {
    auto fake = std::make_unique<FakeTarget>();
    target_ = fake.get();
    writer_ = std::make_unique<RangeStatusWriter>(
        index_, std::move(fake), [this] { return leading_; }, std::chrono::seconds(30));
  }

  // "small" hands out .2 to .6 (5 addresses) and holds .2 and .3; "bad" has
  // its gateway outside its network.
  void list() {
    index_.replaceRanges({withUid(makeRange("small", "192.0.2.0/29", "192.0.2.1"), "u1"),
                          withUid(makeRange("bad", "192.0.2.64/29", "198.51.100.1"), "u2")});
    index_.replaceLeases(
        {makeLease("192-0-2-2", "192.0.2.2", "c2"), makeLease("192-0-2-3", "192.0.2.3", "c3")});
  }

  Index index_;
  FakeTarget* target_ = nullptr;
  bool leading_ = true;
  std::unique_ptr<RangeStatusWriter> writer_;
};

const RangeCounts kTwoUsed{.size = 5, .used = 2, .free = 3};
const RangeCounts kThreeUsed{.size = 5, .used = 3, .free = 2};

TEST_F(RangeStatusWriterTest, WritesOnlyWhatChanged) {
  index_.replaceRanges({withUid(makeRange("small", "192.0.2.0/29", "192.0.2.1"), "u1")});
  EXPECT_FALSE(writer_->tick()) << "the Leases are not listed yet";
  EXPECT_TRUE(target_->take().empty());

  list();
  ASSERT_TRUE(writer_->tick());
  EXPECT_EQ(target_->take(), (std::vector<Write>{{"bad", std::nullopt}, {"small", kTwoUsed}}));
  ASSERT_TRUE(writer_->tick());
  EXPECT_TRUE(target_->take().empty());

  // A Lease outside every Range changes nothing; one inside "small" does.
  index_.watchedLease(makeLease("203-0-113-9", "203.0.113.9", "c9"));
  writer_->tick();
  EXPECT_TRUE(target_->take().empty());
  index_.watchedLease(makeLease("192-0-2-6", "192.0.2.6", "c6"));
  writer_->tick();
  EXPECT_EQ(target_->take(), (std::vector<Write>{{"small", kThreeUsed}}));

  // A failed write is tried again, even once the counts are back to those
  // last written.
  target_->failing = {"small"};
  index_.watchedLeaseGone(makeLease("192-0-2-6", "192.0.2.6", "c6"));
  writer_->tick();
  EXPECT_EQ(writer_->stats().failed, 1u);
  index_.watchedLease(makeLease("192-0-2-6", "192.0.2.6", "c6"));
  target_->failing.clear();
  writer_->tick();
  EXPECT_EQ(target_->take(), (std::vector<Write>{{"small", kThreeUsed}}));

  // A Range made anew under the same name gets its status, though its
  // counts are those written for the old one.
  index_.putRange(withUid(makeRange("small", "192.0.2.0/29", "192.0.2.1"), "u3"));
  writer_->tick();
  EXPECT_EQ(target_->take(), (std::vector<Write>{{"small", kThreeUsed}}));
  // A Range that turns invalid loses its counts.
  index_.putRange(withUid(makeRange("small", "192.0.2.0/29", "192.0.2.1", {}, "IPv6"), "u3"));
  writer_->tick();
  EXPECT_EQ(target_->take(), (std::vector<Write>{{"small", std::nullopt}}));
  EXPECT_EQ(writer_->stats().written, 6u);
}

TEST_F(RangeStatusWriterTest, ForgetsWhatItWroteWhenNotLeading) {
  list();
  leading_ = false;
  EXPECT_FALSE(writer_->tick());
  EXPECT_TRUE(target_->take().empty());

  leading_ = true;
  writer_->tick();
  EXPECT_EQ(target_->take().size(), 2u);
  // Another agent led in between and may have written other counts.
  leading_ = false;
  writer_->tick();
  leading_ = true;
  writer_->tick();
  EXPECT_EQ(target_->take(), (std::vector<Write>{{"bad", std::nullopt}, {"small", kTwoUsed}}));
}

}  // namespace
}  // namespace plova::agent
