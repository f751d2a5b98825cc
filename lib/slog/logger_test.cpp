/*
 * Exercises the path from call arguments through Logger to finished JSON lines held in a
 * MemoryWriter. It also checks how loose arguments pair up into attributes and how the default
 * logger is swapped and restored.
 */
#include "lib/slog/logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/slog/json_handler.h"
#include "lib/slog/writer.h"

namespace plova::slog {
namespace {

struct Point {
  int x, y;
};

}  // namespace
}  // namespace plova::slog

// The specialisation has to stand outside plova::slog, and before the first use of Point as a log
// value.
template <>
struct fmt::formatter<plova::slog::Point> : fmt::formatter<std::string_view> {
  auto format(const plova::slog::Point& p, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", p.x, p.y);
  }
};

namespace plova::slog {
namespace {

TEST(LoggerTest, ArgumentsFollowTheKeyValueRule) {
  Attrs attrs;
  std::string key = "owned";
  // Nine arguments make six attributes: a string takes the next argument as its value, an Attr
  // stands alone, and 42 and the last string, having no partner, get the key !BADKEY.
  appendArgs(attrs, "k", 1, Attr("ready", true), 42, key, std::string_view("v"), "p", Point{1, 2},
             "trailing");
  ASSERT_EQ(attrs.size(), 6u);
  EXPECT_EQ(attrText(attrs[0]), "k=1");
  EXPECT_EQ(attrText(attrs[1]), "ready=true");
  EXPECT_EQ(attrText(attrs[2]), "!BADKEY=42");
  EXPECT_EQ(attrText(attrs[3]), "owned=v");
  EXPECT_EQ(attrText(attrs[4]), "p=(1, 2)");
  EXPECT_EQ(attrText(attrs[5]), "!BADKEY=trailing");
}

TEST(LoggerTest, RecordCarriesCallerPositionAndArguments) {
  auto out = std::make_shared<MemoryWriter>();
  Logger logger(makeJsonHandler(out, HandlerOptions{.level = kLevelDebug, .add_source = true, .replace_attr = {}}));
  // The logging call must stay on the very next line, or the expected position is wrong.
  const int line = __LINE__ + 1;
  logger.debug("checked", "n", 3, "d", std::chrono::milliseconds(2));
  // Level -5 is just below the minimum of -4, so a single line is expected.
  logger.log(Level{-5}, "dropped");
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["source"]["line"], line);
  EXPECT_EQ(j["source"]["file"], __FILE__);
  // GoogleTest places the test's code in a member function called TestBody.
  EXPECT_NE(j["source"]["function"].get<std::string>().find("TestBody"), std::string::npos);
  EXPECT_EQ(j["level"], "DEBUG");
  EXPECT_EQ(j["n"], 3);
  // Two milliseconds are 2000000 nanoseconds.
  EXPECT_EQ(j["d"], 2000000);
}

TEST(LoggerTest, DefaultIsReplacedAtomically) {
  const std::shared_ptr<Logger> before = defaultLogger();
  ASSERT_NE(before, nullptr);
  auto out = std::make_shared<MemoryWriter>();
  auto mine = std::make_shared<Logger>(makeJsonHandler(out, HandlerOptions{}));
  setDefault(mine);
  EXPECT_EQ(defaultLogger(), mine);
  defaultLogger()->info("through default");
  // The default is shared by the whole process, so the earlier logger goes back for the tests that
  // follow.
  setDefault(before);
  EXPECT_EQ(defaultLogger(), before);
  EXPECT_EQ(out->lines().size(), 1u);
}

}  // namespace
}  // namespace plova::slog
