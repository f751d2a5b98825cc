/*
 * Checks the logger by collecting its lines in a string and comparing them byte for byte. A fixed
 * clock and a chosen TZ make the plain lines repeatable; the coloured form counts seconds from
 * creation and needs neither. The fixture puts TZ back after each test because the variable
 * belongs to the whole process.
 */
#include "lib/cni/plugin_logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace plova::cni {
namespace {

TEST(LogValueTest, BareOrQuoted) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Spaces, ":" and "=" are enough to force quotes, which is why a timestamp is quoted and an
  // address with dots is not. Inside quotes, an invalid byte and an ASCII control become \x
  // escapes, while printable UTF-8 stays readable.
  constexpr Case kCases[] = {
      {"success", "success"},
      {"cni/plova-ipam/node-1.example@x^y+z_", "cni/plova-ipam/node-1.example@x^y+z_"},
      {"", ""},
      {"10.0.0.5", "10.0.0.5"},
      {"unable to find lease", "\"unable to find lease\""},
      {"2026-12-15T02:25:35Z", "\"2026-12-15T02:25:35Z\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\there\nnl\x01\x7f", R"("tab\there\nnl\x01\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},   // printable non-ASCII kept
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},  // no-break space escaped
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(logValue(c.in), c.out);
  }
}

class PluginLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because a later setenv may overwrite the text that getenv points to. An unset TZ is
    // kept apart from an empty one, which TearDown would have to set again.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void setTz(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ at once; changing the variable alone need not affect
    // later conversions.
    tzset();
  }
  // 2026-12-15T02:25:35Z
  static std::chrono::system_clock::time_point fixedTime() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1797301535));
  }
  // The sink writes to this fixture's out_, so the logger must not be used after the test ends.
  PluginLogger plain() {
    return PluginLogger([this](std::string_view l) { out_ += l; }, PluginLogger::Style::kPlain,
                        [] { return fixedTime(); });
  }
  std::string out_;
  std::optional<std::string> saved_tz_;
};

TEST_F(PluginLoggerTest, Rfc3339WithOffset) {
  setTz("UTC");
  EXPECT_EQ(rfc3339Local(fixedTime()), "2026-12-15T02:25:35Z");
  // In a POSIX TZ string the number is what to add to local time to get UTC, so its sign is the
  // reverse of the printed one: "EST5" prints -05:00 and falls on the previous day, and "IST-5:30"
  // prints +05:30.
  setTz("EST5");
  EXPECT_EQ(rfc3339Local(fixedTime()), "2026-12-14T21:25:35-05:00");
  setTz("IST-5:30");
  EXPECT_EQ(rfc3339Local(fixedTime()), "2026-12-15T07:55:35+05:30");
}

TEST_F(PluginLoggerTest, PlainLineSortedFieldsAndClashPrefix) {
  setTz("UTC");
  const PluginLogger log = plain()
                               .with({"netns", "/var/run/netns/c 1"})
                               .with({"containerid", "c1"})
                               .with({"ifname", "eth0"})
                               .with({"level", "high"})
                               .with({"cmd", "add"});
  // "cmd" is given twice, and the value from the call replaces "add". The integer 3 goes through
  // the formatting constructor of LogField.
  log.error("loop attempts exhausted or timeout reached",
            {{"error", "unable to find free IP"}, {"cmd", "del"}, {"count", 3}});
  // Fields come in key order, not in the order they were added; the renamed "fields.level" is
  // sorted under its new name, between "error" and "ifname".
  EXPECT_EQ(out_,
            "time=\"2026-12-15T02:25:35Z\" level=error "
            "msg=\"loop attempts exhausted or timeout reached\" cmd=del containerid=c1 count=3 "
            "error=\"unable to find free IP\" fields.level=high ifname=eth0 "
            "netns=\"/var/run/netns/c 1\"\n");
}

TEST_F(PluginLoggerTest, InfoThresholdAndLevelNames) {
  setTz("UTC");
  const PluginLogger log = plain();
  log.debug("load", {{"stdin", "{}"}});
  // Checked before the other calls, so an unwanted debug line cannot hide among theirs.
  EXPECT_EQ(out_, "");
  log.warning("agent mismatch");
  log.info("success");
  EXPECT_EQ(out_,
            "time=\"2026-12-15T02:25:35Z\" level=warning msg=\"agent mismatch\"\n"
            "time=\"2026-12-15T02:25:35Z\" level=info msg=success\n");
}

TEST_F(PluginLoggerTest, ExtraFieldsBelongToOneRecord) {
  setTz("UTC");
  const PluginLogger log = plain().with({"cmd", "check"});
  log.info("a", {{"x", "1"}});
  // The second record must not show x=1: extra fields are never stored in the logger.
  log.info("b");
  EXPECT_EQ(out_,
            "time=\"2026-12-15T02:25:35Z\" level=info msg=a cmd=check x=1\n"
            "time=\"2026-12-15T02:25:35Z\" level=info msg=b cmd=check\n");
}

// A second reader of each record (the node agent's own log) gets what the
// line says, fields and all, and the line is written as before.
TEST_F(PluginLoggerTest, RecordsReachTheRecordSinkBesideTheLine) {
  setTz("UTC");
  // Owns its strings, since the sink gets a view and a reference that it may not keep past the
  // call.
  struct Seen {
    LogLevel level;
    std::string msg;
    std::map<std::string, std::string> fields;
  };
  std::vector<Seen> seen;
  const PluginLogger log =
      PluginLogger([this](std::string_view l) { out_ += l; }, PluginLogger::Style::kPlain,
                   [&seen](LogLevel level, std::string_view msg,
                           const std::map<std::string, std::string>& fields) {
                     seen.push_back({level, std::string(msg), fields});
                   },
                   [] { return fixedTime(); })
          .with({"cmd", "add"})
          .with({"msg", "clash"});
  log.debug("dropped");
  log.warning("agent mismatch", {{"ip", "203.0.113.7"}});
  EXPECT_EQ(out_,
            "time=\"2026-12-15T02:25:35Z\" level=warning msg=\"agent mismatch\" cmd=add "
            "fields.msg=clash ip=203.0.113.7\n");
  // The debug record reached neither sink, as the threshold comes before both.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].level, LogLevel::kWarning);
  EXPECT_EQ(seen[0].msg, "agent mismatch");
  // The record sink sees the renamed key, "fields.msg", just as the line shows it; its message
  // stays a separate argument and is not in the map.
  EXPECT_EQ(seen[0].fields, (std::map<std::string, std::string>{
                                {"cmd", "add"}, {"fields.msg", "clash"}, {"ip", "203.0.113.7"}}));
}

TEST_F(PluginLoggerTest, ColoredLine) {
  // Expects [0000] below, so the records must be written within a second of this line.
  PluginLogger log([this](std::string_view l) { out_ += l; }, PluginLogger::Style::kColored);
  // The fields go to temporary copies; `log` itself stays without any, so the "w" line ends after
  // its padding.
  log.with({"cmd", "add"}).with({"empty", ""}).error("failed", {{"error", "no lease found"}});
  log.debug("dropped");
  log.warning("w");
  // "failed" has 6 characters, and 38 blanks bring it to the column width of 44; "w" takes 43. Two
  // more blanks come before the first field, one closing the message and one opening the field.
  const std::string pad44 = "failed" + std::string(38, ' ');
  EXPECT_EQ(out_, "\x1b[31mERRO\x1b[0m[0000] " + pad44 +
                      "  \x1b[31mcmd\x1b[0m=add \x1b[31mempty\x1b[0m= " +
                      "\x1b[31merror\x1b[0m=\"no lease found\"\n" + "\x1b[33mWARN\x1b[0m[0000] w" +
                      std::string(43, ' ') + " \n");
}

}  // namespace
}  // namespace plova::cni
