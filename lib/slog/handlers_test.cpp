/*
 * Runs the JSON, key-value, pretty and initial handlers against in-memory writers and compares the
 * lines they produce. Most tests hand a fixed record straight to a handler; the derivation and
 * concurrency tests go through Logger instead. The shared attribute list and the two option sets
 * let several formats be checked against the same input. The last test shows that loggers derived
 * from one handler write whole lines from several threads.
 */
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/slog/initial_handler.h"
#include "lib/slog/json_handler.h"
#include "lib/slog/keyvalue_handler.h"
#include "lib/slog/logger.h"
#include "lib/slog/pretty_handler.h"
#include "lib/slog/rewrite.h"
#include "lib/slog/test_support.h"

namespace plova::slog {
namespace {

using namespace std::chrono_literals;
using testing::kTime;
using testing::makeRecord;

// A name applies only to its exact level. Others keep the nearest standard name with an offset, so
// -10 is "DEBUG-6" and 13 is "ERROR+5".
constexpr LevelName kNames[] = {{Level{-8}, "TRACE"}, {Level{12}, "FATAL"}};

// The very low default minimum keeps level filtering out of the layout tests; MinimumLevel passes
// its own value.
HandlerOptions optionsA(Level min = Level{-100}) {
  return HandlerOptions{.level = min, .add_source = true, .replace_attr = rewriteLevelNames(kNames)};
}
HandlerOptions optionsB(Level min = Level{-100}) {
  return HandlerOptions{.level = min, .add_source = true, .replace_attr = rewriteConsole()};
}

// Mixes plain, structured and nested values. Several contain a blank so that quoting shows up in
// the text format, and the map is given out of order so that sorting shows.
Attrs typedAttrs() {
  return {
      Attr("s", "a b"),
      Attr("i", -3),
      Attr("u", 7u),
      Attr("f", 2.5),
      Attr("b", true),
      Attr("d", 1500ms),
      Attr("t", kTime),
      Attr("err", Error("dial: refused")),
      Attr("sig", Signal{SIGINT}),
      Attr("m", Map{{"z", 1}, {"a", "x y"}}),
      Attr("any", AnyValue{"[1 2]", "[1,2]"}),
      group("g", "k", "v", group("h", "n", 1)),
  };
}

class HandlerTest : public testing::ZoneTest {
 protected:
  // The fixture is built anew for each test, so the writer starts empty.
  std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
};

TEST_F(HandlerTest, JsonLayout) {
  auto h = makeJsonHandler(out_, optionsA());
  ASSERT_TRUE(h->handle(makeRecord(kLevelInfo, "hello", typedAttrs())));
  const std::string text = out_->text();
  ASSERT_EQ(text.back(), '\n');
  // ordered_json keeps keys as they appear in the text. The plain json type sorts them, which
  // would hide a wrong field order.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "source", "msg", "s", "i", "u", "f",
                                            "b", "d", "t", "err", "sig", "m", "any", "g"}));
  EXPECT_EQ(j["time"], "2024-03-05T14:07:09.123456789Z");
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["source"], (nlohmann::ordered_json{
                             {"function", "void run()"}, {"file", "/src/lib/app/main.cpp"}, {"line", 42}}));
  EXPECT_EQ(j["msg"], "hello");
  EXPECT_EQ(j["s"], "a b");
  EXPECT_EQ(j["i"], -3);
  EXPECT_EQ(j["u"], 7);
  EXPECT_EQ(j["f"], 2.5);
  EXPECT_EQ(j["b"], true);
  // Durations come out as nanoseconds in JSON, while the key-value test expects "1.5s" for the
  // same attribute.
  EXPECT_EQ(j["d"], 1500000000);
  EXPECT_EQ(j["t"], "2024-03-05T14:07:09.123456789Z");
  EXPECT_EQ(j["err"], "dial: refused");
  EXPECT_EQ(j["sig"], SIGINT);
  EXPECT_EQ(j["m"].dump(), R"({"a":"x y","z":1})");
  // The second AnyValue member is used as real JSON here; the key-value format prints the first
  // one, "[1 2]".
  EXPECT_EQ(j["any"], nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(j["g"].dump(), R"({"k":"v","h":{"n":1}})");
}

TEST_F(HandlerTest, LevelNamesPerFormat) {
  struct Case {
    int level;
    const char* json;
    const char* pretty;
  };
  // The pretty names differ from the JSON ones at both ends: -10 and 13 show TRC and FTL with no
  // offset. In between the offset stays, so 5 is one above warn and gives WRN+1.
  const Case kCases[] = {
      {-10, "DEBUG-6", "\x1b[95mTRC\x1b[0m"}, {-8, "TRACE", "\x1b[95mTRC\x1b[0m"},
      {-6, "DEBUG-2", "DBG-2"},               {-4, "DEBUG", "DBG"},
      {2, "INFO+2", "\x1b[92mINF+2\x1b[0m"},  {5, "WARN+1", "\x1b[93mWRN+1\x1b[0m"},
      {8, "ERROR", "\x1b[91mERR\x1b[0m"},     {12, "FATAL", "\x1b[91mFTL\x1b[0m"},
      {13, "ERROR+5", "\x1b[91mFTL\x1b[0m"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    // Fresh writers for each case, so that a search cannot match a line left by an earlier one.
    auto json = std::make_shared<MemoryWriter>();
    auto kv = std::make_shared<MemoryWriter>();
    auto pretty = std::make_shared<MemoryWriter>();
    Record r = makeRecord(Level{c.level}, "m");
    ASSERT_TRUE(makeJsonHandler(json, optionsA())->handle(r));
    ASSERT_TRUE(makeKeyValueHandler(kv, optionsA())->handle(r));
    ASSERT_TRUE(makePrettyHandler(pretty, optionsB())->handle(r));
    EXPECT_EQ(nlohmann::json::parse(json->text())["level"], c.json);
    // The surrounding blanks make the match cover the whole value; without them "DEBUG" would also
    // be found in "DEBUG-2".
    EXPECT_NE(kv->text().find(std::string(" level=") + c.json + " "), std::string::npos) << kv->text();
    EXPECT_NE(pretty->text().find(std::string(" ") + c.pretty + " "), std::string::npos)
        << pretty->text();
  }
}

TEST_F(HandlerTest, KeyValueLayout) {
  auto h = makeKeyValueHandler(out_, optionsA());
  ASSERT_TRUE(h->handle(makeRecord(kLevelWarn, "hello world", typedAttrs())));
  // Groups flatten to dotted keys here, such as g.h.n, and times stop at milliseconds where JSON
  // has nanoseconds. The map is quoted as a whole because its text contains blanks.
  EXPECT_EQ(out_->text(),
            "time=2024-03-05T14:07:09.123Z level=WARN source=/src/lib/app/main.cpp:42 "
            "msg=\"hello world\" s=\"a b\" i=-3 u=7 f=2.5 b=true d=1.5s "
            "t=2024-03-05T14:07:09.123Z err=\"dial: refused\" sig=interrupt "
            "m=\"map[a:x y z:1]\" any=\"[1 2]\" g.k=v g.h.n=1\n");
}

TEST_F(HandlerTest, DerivedHandlersBindAttrsAndGroups) {
  Logger base(makeKeyValueHandler(out_, HandlerOptions{}));
  // Order matters: "a" is bound before the group opens and stays at the top level, while "id" and
  // later call arguments get the "req." prefix.
  Logger derived = base.with("a", 1).withGroup("req").with("id", "x");
  derived.info("one", "k", "v");
  derived.info("two");
  // Deriving returns a new logger, so base must show neither "a" nor the group.
  base.info("three", "k", "v");
  // A group that receives no attributes leaves no trace in the line.
  Logger empty = base.withGroup("g");
  empty.info("four");
  const auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with(" msg=one a=1 req.id=x req.k=v")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" msg=two a=1 req.id=x")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" msg=three k=v")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(" msg=four")) << lines[3];

  auto json = std::make_shared<MemoryWriter>();
  Logger jl(makeJsonHandler(json, HandlerOptions{}));
  // The second group opens after "id" is bound, so "inner" has to nest inside the already started
  // "req" object and both must be closed at the end of the line.
  jl.with("a", 1).withGroup("req").with("id", "x").withGroup("inner").info("m", "k", "v");
  jl.withGroup("g").info("m");
  const auto jlines = json->lines();
  ASSERT_EQ(jlines.size(), 2u);
  auto j = nlohmann::json::parse(jlines[0]);
  EXPECT_EQ(j["a"], 1);
  EXPECT_EQ(j["req"].dump(), R"({"id":"x","inner":{"k":"v"}})");
  EXPECT_FALSE(nlohmann::json::parse(jlines[1]).contains("g"));
}

TEST_F(HandlerTest, PrettyLayoutTintsErrorsOnly) {
  auto h = makePrettyHandler(out_, optionsB());
  // The two attributes share the key "error", which shows that the red tint follows the value's
  // type and not its name. The ESC inside "s" must come through unescaped even though the blank
  // forces quotes.
  ASSERT_TRUE(h->handle(makeRecord(kLevelInfo, "hello world",
                                   {Attr("error", Error("boom")), Attr("error", "boom"),
                                    Attr("s", "a \x1b[1mb"), group("g", "d", 2s)})));
  EXPECT_EQ(out_->text(),
            "\x1b[2m03-05|14:07:09.123\x1b[0m \x1b[92mINF\x1b[0m \x1b[2mapp/main.cpp:42\x1b[0m "
            "hello world \x1b[2;91merror=\x1b[22mboom\x1b[0m \x1b[2merror=\x1b[0mboom "
            "\x1b[2ms=\x1b[0m\"a \x1b[1mb\" \x1b[2mg.d=\x1b[0m2s\n");
}

TEST_F(HandlerTest, ReplaceAttrCanDropAndRewrite) {
  HandlerOptions o;
  o.replace_attr = [](const std::vector<std::string>& groups, Attr a) {
    // A default Attr has an empty key and value, which tells the handler to drop the attribute.
    if (a.key == "time" || a.key == "secret") return Attr();
    // Level and msg arrive with no groups and so stay unchanged; only "k" inside "g" gets the
    // prefix.
    if (!groups.empty()) a.value = groups.front() + ":" + valueText(a.value);
    return a;
  };
  auto h = makeKeyValueHandler(out_, o);
  ASSERT_TRUE(h->handle(makeRecord(kLevelInfo, "m", {Attr("secret", 1), group("g", "k", "v")})));
  EXPECT_EQ(out_->text(), "level=INFO msg=m g.k=g:v\n");
}

TEST_F(HandlerTest, MinimumLevel) {
  auto h = makeJsonHandler(out_, optionsA(kLevelWarn));
  // Level 3 is one below warn, the closest value that must be refused.
  EXPECT_FALSE(h->enabled(Level{3}));
  EXPECT_TRUE(h->enabled(kLevelWarn));
  // A derived handler keeps the minimum level of the one it came from.
  EXPECT_FALSE(h->withAttrs({Attr("a", 1)})->enabled(kLevelInfo));
}

TEST_F(HandlerTest, InitialHandlerPlainLines) {
  auto h = makeInitialHandler(out_);
  EXPECT_FALSE(h->enabled(kLevelDebug));
  EXPECT_FALSE(h->enabled(Level{-8}));
  EXPECT_TRUE(h->enabled(kLevelInfo));
  ASSERT_TRUE(h->handle(makeRecord(Level{12}, "fatal thing", {Attr("k", "v"), group("g", "x", "a b")})));
  // No level names are configured here, so 12 appears as 8 + 4, "ERROR+4". The message is written
  // without quotes despite its blank, while attribute values are still quoted.
  EXPECT_EQ(out_->text(), "2024/03/05 14:07:09 ERROR+4 fatal thing k=v g.x=\"a b\"\n");
}

// A writer without a lock of its own that writes byte by byte: lines
// interleave unless the handler serialises its writes.
class ByteWriter : public Writer {
 public:
  Status write(std::string_view data) override {
    for (char c : data) {
      text_ += c;
      // Yielding after each byte invites a switch to another thread in the middle of a line, so
      // missing serialisation is likely to show.
      std::this_thread::yield();
    }
    return {};
  }
  // Unguarded, so the test may read it only after the threads have been joined.
  std::string text_;
};

TEST_F(HandlerTest, ConcurrentLinesDoNotInterleave) {
  auto w = std::make_shared<ByteWriter>();
  Logger logger(makeKeyValueHandler(w, HandlerOptions{}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable is copied because it changes while the thread runs. The logger can be
    // shared by reference, since it outlives the joins below.
    threads.emplace_back([&logger, t] {
      Logger derived = logger.with("thread", t);  // derived handlers share the lock
      for (int i = 0; i < 50; ++i) derived.info("message", "i", i);
    });
  }
  for (auto& t : threads) t.join();
  std::size_t lines = 0;
  std::size_t start = 0;
  // A line must begin with "time=" and contain it nowhere else; two lines mixed together would
  // break one of these checks or the final count.
  while (start < w->text_.size()) {
    const std::size_t end = w->text_.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = w->text_.substr(start, end - start);
    ASSERT_TRUE(line.starts_with("time=")) << line;
    ASSERT_EQ(line.find("time=", 1), std::string::npos) << line;
    start = end + 1;
    ++lines;
  }
  // Four threads with fifty messages each, so no line was lost or split.
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace plova::slog
