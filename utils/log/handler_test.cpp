/*
 * Checks that the deferred logger follows changes of the default while loggers derived from it
 * keep the handler they started with. Two in-memory writers stand for the old and the new default,
 * and the records each receives show where a call went.
 */
#include "utils/log/handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/log/test_support.h"

namespace plova::log {
namespace {

class DeferredHandlerTest : public testing::DefaultLoggerTest {};

TEST_F(DeferredHandlerTest, FollowsTheDefaultWhileDerivedLoggersStayBound) {
  auto first = std::make_shared<slog::MemoryWriter>();
  auto second = std::make_shared<slog::MemoryWriter>();
  slog::setDefault(jsonLogger(first, slog::kLevelWarn));

  // Derived while `first` is the default, so it stays tied to that writer.
  const slog::Logger bound = DeferredLogger()->with("component", "cli");
  EXPECT_FALSE(DeferredLogger()->enabled(slog::kLevelInfo));
  DeferredLogger()->warn("before");

  slog::setDefault(jsonLogger(second, slog::kLevelDebug));
  EXPECT_TRUE(DeferredLogger()->enabled(slog::kLevelDebug));
  DeferredLogger()->debug("after");
  bound.warn("bound");
  // The group is derived after the switch, so this record goes to `second`.
  DeferredLogger()->withGroup("g").info("grouped", "k", 1);

  const auto a = first->lines();
  const auto b = second->lines();
  // `first` holds "before" and "bound", `second` holds "after" and "grouped".
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(a[0])["msg"], "before");
  const auto boundRecord = nlohmann::json::parse(a[1]);
  EXPECT_EQ(boundRecord["msg"], "bound");
  EXPECT_EQ(boundRecord["component"], "cli");
  EXPECT_EQ(nlohmann::json::parse(b[0])["msg"], "after");
  EXPECT_EQ(nlohmann::json::parse(b[1])["g"]["k"], 1);
}

TEST_F(DeferredHandlerTest, IsOneProcessWideLogger) {
  EXPECT_EQ(DeferredLogger().get(), DeferredLogger().get());
}

}  // namespace
}  // namespace plova::log
