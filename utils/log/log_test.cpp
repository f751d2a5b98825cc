/*
 * Tests the framework's levels and its Trace and Fatal helpers: level filtering, the choice of
 * logger, exit status, attributes and source location. Trace cases read records from memory. Fatal
 * ends its process, so those cases run in death-test children that log to files, or to standard
 * error, for the parent to check. The fixtures restore the default logger after each test.
 */
#include "utils/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/slog/initial_handler.h"
#include "utils/log/handler.h"
#include "utils/log/test_support.h"

namespace plova::log {
namespace {

using nlohmann::json;

TEST(LevelNamesTest, HoldsExactlyTraceAndFatal) {
  ASSERT_EQ(LevelNames.size(), 2u);
  EXPECT_EQ(slog::levelDisplayName(LevelTrace, LevelNames), "TRACE");
  EXPECT_EQ(slog::levelDisplayName(LevelFatal, LevelNames), "FATAL");
  EXPECT_EQ(std::to_underlying(LevelTrace), -8);
  EXPECT_EQ(std::to_underlying(LevelFatal), 12);
}

class TraceTest : public testing::DefaultLoggerTest {};

TEST_F(TraceTest, SuppressedAtDebugWrittenAtTrace) {
  auto out = std::make_shared<slog::MemoryWriter>();
  slog::setDefault(jsonLogger(out, slog::kLevelDebug));
  // LevelTrace is -8, below the debug minimum, so nothing is written.
  Trace("hidden", "k", 1);
  EXPECT_TRUE(out->text().empty());

  slog::setDefault(jsonLogger(out, LevelTrace));
  // Has to stay directly above the Trace call, whose own line the record must report rather than
  // one inside the helper.
  const int line = __LINE__ + 1;
  Trace("shown", "k", 1);
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 1u);
  const json j = json::parse(lines[0]);
  EXPECT_EQ(j["level"], "TRACE");
  EXPECT_EQ(j["msg"], "shown");
  EXPECT_EQ(j["k"], 1);
  EXPECT_EQ(j["source"]["line"], line);
  EXPECT_EQ(j["source"]["file"], __FILE__);
}

TEST_F(TraceTest, LoggerArgumentChoosesTheLogger) {
  auto def = std::make_shared<slog::MemoryWriter>();
  auto own = std::make_shared<slog::MemoryWriter>();
  slog::setDefault(jsonLogger(def));
  const auto mine = jsonLogger(own);
  // The pointer type matters: a bare nullptr is not a LoggerArg and would be taken as a key/value
  // argument.
  const slog::Logger* none = nullptr;

  Trace("by pointer", mine.get(), "k", 1);
  Trace("by reference", *mine);
  Trace("by shared_ptr", mine);
  Trace("null means default", none, "k", 2);
  // The logger argument is honoured here too, but the deferred logger forwards to the default, so
  // the record lands in `def`.
  Trace("deferred", DeferredLogger());

  const auto a = own->lines();
  const auto b = def->lines();
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(json::parse(a[0])["k"], 1);
  EXPECT_EQ(json::parse(b[0])["k"], 2);
  EXPECT_EQ(json::parse(b[1])["msg"], "deferred");
}

// Fatal runs in a death-test child that logs json to a file; the parent
// reads the records back.
class FatalTest : public testing::DefaultLoggerTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/plova-fatal-XXXXXX";
    // mkstemp reserves a unique name; the descriptor is closed because the child opens the file
    // itself.
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    own_path_ = path_ + ".own";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    std::remove(own_path_.c_str());
    // The override hides the base version, so it must be called for the default logger to be
    // restored.
    DefaultLoggerTest::TearDown();
  }

  static std::shared_ptr<slog::Logger> fileLogger(const std::string& path) {
    // O_CREAT brings back a file removed after the previous case, and O_APPEND keeps earlier
    // records in place.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    return jsonLogger(slog::fdWriter(fd));
  }
  // In the child: the default logger writes to path_; returns a second
  // logger writing to own_path_.
  std::shared_ptr<slog::Logger> install() const {
    slog::setDefault(fileLogger(path_));
    return fileLogger(own_path_);
  }

  static std::vector<json> records(const std::string& path) {
    std::vector<json> out;
    // A file that does not exist gives no records; a line that is not JSON throws.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  std::string path_;
  std::string own_path_;
};

TEST_F(FatalTest, ExitStatusAndArguments) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<slog::Logger>& own)> run;
    int status;
    bool through_own;  // written through the logger argument
    json attrs;        // the record's attributes
  };
  // Each row gives a call, its exit status, the logger that should receive the record, and the
  // attributes left over. An integer counts as the status only when it comes first: 3 exits with
  // 3, while 0 and -2 become 1. A bool is an ordinary argument, and a value without a key is
  // stored under "!BADKEY".
  const Case kCases[] = {
      {"no arguments", [](const auto&) { Fatal("boom"); }, 1, false, json::object()},
      {"exit code and pair", [](const auto&) { Fatal("boom", 3, "k", "v"); }, 3, false,
       {{"k", "v"}}},
      {"zero", [](const auto&) { Fatal("boom", 0); }, 1, false, json::object()},
      {"negative", [](const auto&) { Fatal("boom", -2L); }, 1, false, json::object()},
      {"bool is no exit code", [](const auto&) { Fatal("boom", true); }, 1, false,
       {{"!BADKEY", true}}},
      {"trailing key", [](const auto&) { Fatal("boom", 4, "k"); }, 4, false,
       {{"!BADKEY", "k"}}},
      {"logger and error",
       [](const std::shared_ptr<slog::Logger>& own) {
         Fatal("boom", own, "error", Error("disk full"));
       },
       1, true, {{"error", "disk full"}}},
      {"logger before exit code",
       [](const std::shared_ptr<slog::Logger>& own) {
         // The logger comes first, so 3 is no longer an exit status: the process ends with 1 and 3
         // becomes a value without a key.
         Fatal("boom", *own, 3);
       },
       1, true, {{"!BADKEY", 3}}},
      {"exit code then logger",
       [](const std::shared_ptr<slog::Logger>& own) {
         // The leading 5 is taken as the status, and the next argument may then still choose the
         // logger.
         Fatal("boom", 5, own.get(), "k", 1);
       },
       5, true, {{"k", 1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The statement runs in the child, so install() changes the default logger there and not in
    // the parent.
    EXPECT_EXIT(
        {
          auto own = install();
          c.run(own);
        },
        ::testing::ExitedWithCode(c.status), "");
    // Fatal exits without any later flush, so a record found here was written before the exit.
    const auto own = records(own_path_);
    const auto def = records(path_);
    const auto& written = c.through_own ? own : def;
    // The other file must be empty, which shows that the record went to one logger only.
    EXPECT_EQ((c.through_own ? def : own).size(), 0u);
    ASSERT_EQ(written.size(), 1u);
    json attrs = written[0];
    EXPECT_EQ(attrs["level"], "FATAL");
    EXPECT_EQ(attrs["msg"], "boom");
    // Removes the built-in fields, so the comparison also catches unexpected attributes.
    for (const char* k : {"time", "level", "source", "msg"}) attrs.erase(k);
    EXPECT_EQ(attrs, c.attrs);
    // The loggers append, so without this the next case would also read this one's record.
    std::remove(path_.c_str());
    std::remove(own_path_.c_str());
  }
}

TEST_F(FatalTest, SourceIsTheCallersLine) {
  // Keeps the Fatal call outside the EXPECT_EXIT macro, on a source line of its own.
  auto body = [this] {
    install();
    Fatal("boom");
  };
  // The offset ties this line to the Fatal call two lines up; code added between them breaks the
  // check.
  const int line = __LINE__ - 2;
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), "");
  const auto r = records(path_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["source"]["line"], line);
}

TEST_F(FatalTest, InitialDefaultShowsStandardLevelName) {
  // The initial handler gets no level-name rewriting, so LevelFatal prints relative to the
  // standard error level: 12 is 8 + 4, hence "ERROR+4" and not "FATAL".
  slog::setDefault(
      std::make_shared<slog::Logger>(slog::makeInitialHandler(slog::fdWriter(STDERR_FILENO))));
  EXPECT_EXIT(Fatal("unable to read config", DeferredLogger(), "error", Error("no such file")),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR\\+4 unable to read config "
              "error=\"no such file\"\n$");
}

}  // namespace
}  // namespace plova::log
