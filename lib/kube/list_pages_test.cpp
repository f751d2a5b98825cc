/*
 * Checks listPages against a scripted server: FakePages plays prepared answers in order and
 * records which tokens were asked for and what was handed on. Comparing the two records shows both
 * the paging and the restarts.
 */
#include "lib/kube/list_pages.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lib/kube/status_error.h"

namespace plova::kube {
namespace {

const Error kExpired = statusErrorFrom(
    410, R"({"kind":"Status","code":410,"reason":"Expired","message":"continue too old"})");

// A server of pages: each request's continue token is recorded, and the
// answers are played in order ("p<n>:<next token>" or an error).
struct FakePages {
  std::deque<Result<RawAnswer>> answers;
  std::vector<std::string> asked;  // each request's continue token
  std::vector<std::string> seen;   // "start" and each page's body, in order

  PagedList list() {
    return {.fetch = [this](const ListOptions& o) -> Result<RawAnswer> {
              // The caller's limit and selector have to reach every request, continued pages and
              // restarts included; only the token changes.
              EXPECT_EQ(o.limit, 2);
              EXPECT_EQ(o.field_selector, "spec.nodeName=n");
              asked.push_back(o.continue_token);
              auto next = std::move(answers.front());
              answers.pop_front();
              return next;
            },
            .start = [this] { seen.emplace_back("start"); },
            .page = [this](RawAnswer a) -> Result<std::string> {
              if (a.body == "bad") return failf("undecodable page");
              seen.push_back(a.body);
              // The text after the colon is the next token: "p1:t1" gives "t1", and "p3:" gives an
              // empty one, which ends the list.
              return a.body.substr(a.body.find(':') + 1);
            }};
  }
};

Result<RawAnswer> page(std::string body) { return RawAnswer{"/x", std::move(body)}; }

TEST(ListPagesTest, EachPageWithTheTokenBeforeIt) {
  FakePages fake;
  fake.answers = {page("p1:t1"), page("p2:t2"), page("p3:")};
  ASSERT_TRUE(listPages(fake.list(), {.field_selector = "spec.nodeName=n", .limit = 2}));
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"", "t1", "t2"}));
  EXPECT_EQ(fake.seen, (std::vector<std::string>{"start", "p1:t1", "p2:t2", "p3:"}));
}

TEST(ListPagesTest, AnExpiredTokenStartsTheListAgain) {
  FakePages fake;
  fake.answers = {page("p1:t1"), fail(kExpired), page("q1:u1"), page("q2:")};
  ASSERT_TRUE(listPages(fake.list(), {.field_selector = "spec.nodeName=n", .limit = 2}));
  // The third request has an empty token again, since the restart drops "t1". Page p1 stays in
  // seen because this fake's start only records the call; discarding earlier items is the taker's
  // part.
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"", "t1", "", "u1"}));
  EXPECT_EQ(fake.seen, (std::vector<std::string>{"start", "p1:t1", "start", "q1:u1", "q2:"}));
}

TEST(ListPagesTest, FailuresEndTheList) {
  const struct {
    const char* name;
    std::deque<Result<RawAnswer>> answers;
    std::size_t asked;
  } cases[] = {
      {"a first page's 410 is no expired token", {fail(kExpired)}, 1},
      {"expired at every start",
       {page("a:t"), fail(kExpired), page("b:t"), fail(kExpired), page("c:t"), fail(kExpired)},
       6},
      {"another error on a continued page", {page("a:t"), fail(statusErrorFrom(500, ""))}, 2},
      {"a page its taker cannot decode", {page("a:t"), page("bad")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePages fake;
    // A copy, as the table is const and the fake empties its queue.
    fake.answers = c.answers;
    EXPECT_FALSE(listPages(fake.list(), {.field_selector = "spec.nodeName=n", .limit = 2}));
    // For the case expired at every start, 3 starts of 2 requests each make 6, and no fourth start
    // follows.
    EXPECT_EQ(fake.asked.size(), c.asked);
    EXPECT_TRUE(fake.answers.empty());
  }
}

}  // namespace
}  // namespace plova::kube
