// The framework seen from the outside: real binaries (plova-ipam and two
// small applications on the framework) run with controlled arguments,
// environment and configuration files.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace plova::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// PLOVA_BINARY_DIR has to be a string literal supplied by the build, since it is joined to the
// path by literal concatenation. The binaries must be built before these tests run.
const std::string kPlugin = PLOVA_BINARY_DIR "/cmd/plova-ipam/plova-ipam";
const std::string kTool = PLOVA_BINARY_DIR "/tests/tool-app";
const std::string kService = PLOVA_BINARY_DIR "/tests/service-app";

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa". The callers count newlines and log messages, where overlap cannot arise.
int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The JSON records of a run with --log-format=json.
std::vector<nlohmann::json> records(const std::string& err) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  // A last line without a newline is still read: end becomes err.size(), start then moves past it
  // and the loop stops.
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    // With exceptions off, a line that is not JSON yields a discarded value, which is_object()
    // rejects. Plain text mixed into the error output is therefore skipped and does not abort the
    // test.
    auto j = nlohmann::json::parse(err.substr(start, end - start), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
    start = end + 1;
  }
  return out;
}

// GoogleTest constructs the fixture anew for each test, so home_ and whatever a test writes there
// are not shared between tests. Within one test, successive runs do see the same home.
class FrameworkTest : public ::testing::Test {
 protected:
  // The binary becomes argv[0] and the run is waited for, so this suits commands that end by
  // themselves. Tests that send signals construct a Process and use env() directly.
  ProcessResult runIn(const std::string& binary, std::vector<std::string> args,
                      std::map<std::string, std::string> extra_env = {}) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options{.env = env(std::move(extra_env))};
    return run(std::move(argv), std::move(options));
  }
  // Extra entries replace base entries of the same name. A variable can be set to an empty string
  // this way but not removed, and the layering tests show that the two can differ.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    auto e = baseEnv(home_.path());
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  TempDir home_;
};

TEST_F(FrameworkTest, VersionForms) {
  // This output is the reference for the forms below. The assertions stop the test early because
  // line.out.size() - 1 further down needs a non-empty string.
  auto line = runIn(kPlugin, {"--version"});
  ASSERT_EQ(line.exit_code, 0) << line.err;
  ASSERT_THAT(line.out, ::testing::MatchesRegex("plova-ipam version [^ \n]+\n"));
  // The first element names its type so that the list's element type can be deduced; the others
  // convert to it. The last case carries a log level that the tool refuses elsewhere, so exit code
  // 0 shows that version does not act on it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-v"}, {"version"},
                                        {"version", "extra", "words"}, {"version", "--log-level=bogus"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto r = runIn(kPlugin, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, line.out);
    EXPECT_EQ(r.err, "") << "version writes no record";
  }
  auto verbose = runIn(kPlugin, {"version", "-b", "-v"});
  EXPECT_EQ(verbose.exit_code, 0);
  // The final newline is cut off and put back before "builder: ", so the verbose form must repeat
  // the short line exactly and go straight on with the builder line. Four newlines in all leave
  // three lines after the version.
  EXPECT_THAT(verbose.out, ::testing::StartsWith(line.out.substr(0, line.out.size() - 1) + "\nbuilder: "));
  EXPECT_EQ(countOf(verbose.out, "\n"), 4);

  auto record = runIn(kPlugin, {"version", "--buildinfo"});
  EXPECT_EQ(record.exit_code, 0);
  EXPECT_THAT(record.out, HasSubstr("dep\t"));
}

TEST_F(FrameworkTest, FrameworkCommandsNeverSetUpLogging) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"config", "show", "json"}, {"completion", "bash"},
        {"generate", "config", "yaml"}, {"__complete", "con"}, {"help", "config"}}) {
    SCOPED_TRACE(args[0]);
    // LOG_LEVEL=bogus would fail any command that sets up its logger, as "--log-level=bogus" does
    // in LoggerSetupErrors. Success with some output therefore shows that the setup was not
    // reached.
    auto r = runIn(kPlugin, args, {{"LOG_LEVEL", "bogus"}, {"TMPDIR", home_.path()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_THAT(r.err, Not(HasSubstr("unknown log level")));
  }
}

// Standard output on a device that refuses every write.
TEST_F(FrameworkTest, WriteErrorsKeepTheSystemsReason) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"}, {"version", "-v"}, {"completion", "bash"}, {"generate", "config", "usage", "json"},
      {"generate", "config", "yaml"}, {"help", "config"}};
  for (const auto& args : cases) {
    // The redirection needs a shell. The word after the script becomes $0 and the rest "$@", so
    // arguments pass through without being split again; exec replaces the shell, so the exit code
    // is the binary's own.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kPlugin};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(argv.back());
    auto r = run(argv, {.env = env()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("write /dev/stdout: No space left on device"));
    // Only the "generate config yaml" case ends in this word; the usage case ends in "json". That
    // command must add its own context to the write error.
    if (args.back() == "yaml") {
      EXPECT_THAT(r.err, HasSubstr("unable to output print"));
    }
  }
}

TEST_F(FrameworkTest, HelpCommand) {
  auto by_flag = runIn(kPlugin, {"config", "--help"});
  auto by_command = runIn(kPlugin, {"help", "config"});
  ASSERT_EQ(by_command.exit_code, 0) << by_command.err;
  EXPECT_EQ(by_command.out, by_flag.out);
  EXPECT_THAT(by_command.out, HasSubstr("Available Commands:\n  show"));

  auto root = runIn(kPlugin, {"help"});
  EXPECT_EQ(root.exit_code, 0);
  EXPECT_EQ(root.out, runIn(kPlugin, {"--help"}).out);
  EXPECT_THAT(root.out, ::testing::ContainsRegex("\n  help +Help about any command\n"));

  // An unknown topic is not a failure: the exit code stays 0, but the message and the usage go to
  // standard error and standard output stays empty.
  auto unknown = runIn(kPlugin, {"help", "bogus"});
  EXPECT_EQ(unknown.exit_code, 0);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, ::testing::StartsWith("Unknown help topic [\"bogus\"]\nUsage:\n"));
}

TEST_F(FrameworkTest, ArgumentRules) {
  auto two = runIn(kPlugin, {"a", "b"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_EQ(two.out, "");
  EXPECT_THAT(two.err, HasSubstr("Usage:"));
  EXPECT_THAT(two.err, HasSubstr("Command execution failed"));
  EXPECT_THAT(two.err, HasSubstr("accepts at most 1 arg(s), received 2"));

  // One argument passes the check and reaches the action.
  auto plugin_one = runIn(kPlugin, {"one"});
  // The run still fails, but inside the action: the kubeconfig record is there and the usage text
  // is not, which sets it apart from the rejected argument count above.
  EXPECT_EQ(plugin_one.exit_code, 1);
  EXPECT_THAT(plugin_one.out, HasSubstr("\"msg\":\"kubeconfig\""));
  EXPECT_THAT(plugin_one.err, Not(HasSubstr("Usage:")));

  auto one = runIn(kTool, {"one"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "done\n");

  auto unknown = runIn(kTool, {"--no-such-option"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("Usage:"));
  EXPECT_THAT(unknown.err, HasSubstr("unknown flag: --no-such-option"));
}

TEST_F(FrameworkTest, LoggerSetupErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases with two bad flags fix the order of the checks: level before target, and target
  // before format. Each expects only the first error.
  const std::vector<Case> cases = {
      {{"--log-level=bogus"}, "unknown log level: bogus"},
      {{"--log-level=fatal"}, "unknown log level: fatal"},
      {{"--log-level=bogus", "--log-target=bogus"}, "unknown log level: bogus"},
      {{"--log-target=bogus", "--log-format=bogus"}, "unknown log target defined"},
      {{"--log-target=STDERR"}, "unknown log target defined"},
      {{"--log-target=file"}, "log file path required, but was: \""},
      {{"--log-format=yaml"}, "unknown log format: yaml"},
      {{"--log-format=JSON"}, "unknown log format: JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = runIn(kTool, c.args);
    EXPECT_EQ(r.exit_code, 1);
    // The expected text is anchored at the opening quote of the error field but may continue after
    // c.error. In the file case c.error ends in a quote, which closes the field and so shows that
    // the path was empty.
    EXPECT_THAT(r.err, HasSubstr("Command execution failed error=\"" + c.error));
    EXPECT_EQ(r.out, "");
  }
  // Upper case is accepted for the level, while STDERR and JSON are refused above for target and
  // format.
  auto accepted = runIn(kTool, {"--log-level=DEBUG", "--log-format=text"});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_THAT(accepted.err, HasSubstr("level=WARN"));
  EXPECT_THAT(accepted.err, HasSubstr("msg=working"));
}

TEST_F(FrameworkTest, LogFileIsAppendedAndCreatedWithItsMode) {
  const std::string log = home_.path() + "/app.log";
  // The existing line is what tells appending from truncating: it must still come first, with the
  // tool's record second. Only that second line is parsed as JSON.
  home_.write("app.log", "earlier line\n");
  auto r = runIn(kTool, {"--log-target=file", "--log-file-path=" + log, "--log-format=json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(log);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "earlier line");
  EXPECT_EQ(nlohmann::json::parse(second).value("msg", ""), "working");

  const std::string fresh = home_.path() + "/fresh.log";
  auto created = runIn(kTool, {"--log-target=file", "--log-file-path=" + fresh});
  EXPECT_EQ(created.exit_code, 0);
  // Group bits are left open. Modes 0600 and 0640 both pass, while 0644 fails because others could
  // read the file.
  const auto perms = std::filesystem::status(fresh).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
  EXPECT_NE(perms & std::filesystem::perms::owner_read, std::filesystem::perms::none);
}

// The effective log-level, as the tool's action reports it.
TEST_F(FrameworkTest, LogLevelLayering) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // relative to HOME
    std::string level;                         // empty: the run must fail
  };
  const std::string home_file = ".local/tool-app/tool-app.yaml";
  // An empty LOG_LEVEL still counts as set, so it hides the file and the run fails on an empty
  // level, whereas an empty CONFIG falls back to the search. Where several sources are given,
  // their values differ, so the result shows which one won.
  const std::vector<Case> cases = {
      {"default", {}, {}, {}, "warning"},
      {"file", {}, {}, {{home_file, "log-level: info\n"}}, "info"},
      {"env beats file", {}, {{"LOG_LEVEL", "debug"}}, {{home_file, "log-level: info\n"}}, "debug"},
      {"flag beats env", {"--log-level=trace"}, {{"LOG_LEVEL", "debug"}}, {}, "trace"},
      {"empty env hides file", {}, {{"LOG_LEVEL", ""}}, {{home_file, "log-level: info\n"}}, ""},
      {"flat beats nested", {}, {}, {{home_file, "log:\n  level: trace\nlog-level: info\n"}}, "info"},
      {"nested", {}, {}, {{home_file, "log:\n  level: debug\n"}}, "debug"},
      {"first extension wins",
       {},
       {},
       {{".local/tool-app/tool-app.json", R"({"log-level": "debug"})"}, {home_file, "log-level: info\n"}},
       "debug"},
      {"malformed searched file is skipped", {}, {}, {{home_file, "log-level: [unclosed\n"}}, "warning"},
      {"CONFIG names the file", {}, {{"CONFIG", "@/explicit.toml"}}, {{"explicit.toml", "log-level = 'info'\n"}}, "info"},
      {"empty CONFIG searches", {}, {{"CONFIG", ""}}, {{home_file, "log-level: info\n"}}, "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home instead of home_, otherwise a file written for one case would be
    // found by the next.
    TempDir home;
    for (const auto& [path, text] : c.files) home.write(path, text);
    auto e = baseEnv(home.path());
    for (auto [k, v] : c.env) {
      // A leading "@" stands for the case's home, whose path is unknown when the table is built:
      // "@/explicit.toml" becomes that path plus "/explicit.toml". The pair is taken by value so
      // that v can be changed.
      if (v.starts_with("@")) v = home.path() + v.substr(1);
      e[k] = v;
    }
    std::vector<std::string> argv{kTool, "--log-format=json"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, {.env = e});
    if (c.level.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, HasSubstr("unknown log level: \""));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto recs = records(r.err);
    // Other records may surround the action's, so it is found by its message. Its "setting" field
    // is compared, not the record's own level.
    auto it = std::find_if(recs.begin(), recs.end(),
                           [](const auto& j) { return j.value("msg", "") == "working"; });
    ASSERT_NE(it, recs.end()) << r.err;
    EXPECT_EQ(it->value("setting", "?"), c.level);
  }
}

TEST_F(FrameworkTest, HomeFolderIsSearchedBeforeEtc) {
  const std::filesystem::path etc = "/etc/tool-app";
  std::error_code ec;
  // The error_code overload keeps a missing permission from throwing, so an unprivileged run is
  // skipped and not failed.
  std::filesystem::create_directories(etc, ec);
  if (ec || access(etc.c_str(), W_OK) != 0) GTEST_SKIP() << "needs a writable /etc";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool starts.
  std::ofstream(etc / "tool-app.json") << R"({"log-level": "debug"})";
  auto level = [&] {
    auto r = runIn(kTool, {"--log-format=json"});
    auto recs = records(r.err);
    auto it = std::find_if(recs.begin(), recs.end(),
                           [](const auto& j) { return j.value("msg", "") == "working"; });
    return it == recs.end() ? std::string("none") : it->value("setting", "?");
  };
  EXPECT_EQ(level(), "debug");
  home_.write(".local/tool-app/tool-app.yaml", "log-level: info\n");
  // JSON beats YAML within one folder, yet here the YAML file in the home wins over the JSON file
  // in /etc: the folder order outranks the extension order.
  EXPECT_EQ(level(), "info");
  // The checks above are EXPECTs so that a failure still reaches this removal. A file left behind
  // would change the result of cases that rely on the built-in default.
  std::filesystem::remove_all(etc, ec);
}

TEST_F(FrameworkTest, ExplicitConfigFileFailuresAreFatal) {
  home_.write("settings.YAML", "log-level: info\n");
  home_.write("broken.json", "{");
  struct Case {
    std::string path;
    std::string error;
  };
  // The backslashes in the first error are part of the output, because the quoted error field
  // escapes its inner quotes. The type is matched by case, so "YAML" is refused although "yaml"
  // works.
  const std::vector<Case> cases = {
      {home_.path() + "/settings.YAML", "Unsupported Config Type \\\"YAML\\\""},
      {home_.path() + "/missing.yaml", "missing.yaml"},
      {home_.path() + "/broken.json", "While parsing config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = runIn(kTool, {"--config", c.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("unable to read config"));
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_EQ(r.out, "") << "the action never runs";
  }
}

// The kubeconfig setting, as the root pre-run's trace record shows it.
TEST_F(FrameworkTest, KubeconfigLayering) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"default", {}, {}, "", ""},
      {"file", {}, {}, "kubeconfig: /from/file\n", "/from/file"},
      {"env", {}, {{"KUBECONFIG", "/from/env"}}, "kubeconfig: /from/file\n", "/from/env"},
      {"flag", {"-k", "/from/flag"}, {{"KUBECONFIG", "/from/env"}}, "kubeconfig: /from/file\n", "/from/flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // The configuration folder is named cni-plova-ipam, unlike the binary and the file in it. An
    // empty text means that no file is written.
    if (!c.file.empty()) home.write(".local/cni-plova-ipam/plova-ipam.yaml", c.file);
    auto e = baseEnv(home.path());
    for (const auto& [k, v] : c.env) e[k] = v;
    std::vector<std::string> argv{kPlugin, "--log-level=trace", "--log-format=json"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, {.env = e});
    // Records other than "settings" are skipped, so without this flag a run that never logged the
    // settings would pass unchecked. The trace level on the command line is needed for that record
    // to appear.
    bool seen = false;
    for (const auto& rec : records(r.err)) {
      if (rec.value("msg", "") != "settings") continue;
      seen = true;
      EXPECT_EQ(rec["settings"].value("kubeconfig", "?"), c.expected);
      EXPECT_EQ(rec.value("level", ""), "TRACE");
    }
    EXPECT_TRUE(seen) << r.err;
  }
}

TEST_F(FrameworkTest, TerminationEndsAToolAtOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Process p({kTool, "--work=20000", "--log-level=info"}, {.env = env()});
    // The signal must arrive while the action is running; sent earlier, it could hit the process
    // before its handler is in place and kill it.
    ASSERT_TRUE(p.waitForErr("working", 10s));
    p.signal(sig);
    auto r = p.wait();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "") << "the action never finished";
    EXPECT_EQ(countOf(r.err, "received signal"), 1) << r.err;
  }
}

TEST_F(FrameworkTest, SecondUserSignalIsLoggedAndTheToolGoesOn) {
  // The work has to last until the signal arrives and still end by itself, as nothing else stops
  // this run. The default action of SIGUSR2 is to terminate, so "done" also shows that it was
  // handled.
  Process p({kTool, "--work=1500", "--log-level=info", "--log-format=keyvalue"}, {.env = env()});
  ASSERT_TRUE(p.waitForErr("working", 10s));
  p.signal(SIGUSR2);
  auto r = p.wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(countOf(r.err, "msg=\"received signal\" signal=\"user defined signal 2\""), 1) << r.err;
}

TEST_F(FrameworkTest, ServiceHooks) {
  auto r = runIn(kService, {"--serve=10"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto starting = r.err.find("starting daemon");
  auto serving = r.err.find("serving");
  auto stopping = r.err.find("stopping daemon");
  ASSERT_NE(starting, std::string::npos) << r.err;
  ASSERT_NE(stopping, std::string::npos) << r.err;
  // Only the outer two offsets are asserted above. A missing "serving" gives npos, the largest
  // value, which makes the next comparison fail.
  EXPECT_LT(starting, serving);
  EXPECT_LT(serving, stopping);
  EXPECT_THAT(r.err, HasSubstr("cleaned up"));

  Process ok({kService, "--serve=20000"}, {.env = env()});
  ASSERT_TRUE(ok.waitForErr("serving", 10s));
  ok.signal(SIGTERM);
  auto graceful = ok.wait();
  EXPECT_EQ(graceful.exit_code, 0);
  EXPECT_THAT(graceful.err, HasSubstr("stopping daemon"));
  EXPECT_THAT(graceful.err, HasSubstr("cleaned up"));

  // The same stop with a post-run hook that fails: the exit code turns to 1 and the hook's error
  // is reported with the command's name. The escape sequence expected there is the terminal colour
  // reset after the key.
  Process failing({kService, "--serve=20000"}, {.env = env({{"FAIL_POST_RUN", "1"}})});
  ASSERT_TRUE(failing.waitForErr("serving", 10s));
  failing.signal(SIGINT);
  auto refused = failing.wait();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("unable to stop command"));
  EXPECT_THAT(refused.err, HasSubstr("command=\x1b[0mservice-app"));
  EXPECT_THAT(refused.err, HasSubstr("post-run refused"));
}

TEST_F(FrameworkTest, NonOperationalCommandsHaveNoSignalTask) {
  Process p({kTool, "version", "wait", "20000"}, {.env = env()});
  ASSERT_TRUE(p.waitForErr("waiting", 10s));
  p.signal(SIGUSR2);  // ignored
  // The pause lets SIGUSR2 take effect before SIGTERM is sent. Had it not been ignored, the
  // process would have ended by it and r.signal would differ.
  std::this_thread::sleep_for(200ms);
  p.signal(SIGTERM);  // the default action
  auto r = p.wait();
  // The process is killed by the signal itself, in contrast to the tool's main action, which
  // catches SIGTERM, logs it and exits with 0.
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_THAT(r.err, Not(HasSubstr("received signal")));
}

}  // namespace
}  // namespace plova::testing
