/*
 * Drives dispatch() in-process with a fake environment, standard input, output streams and
 * namespace table, and checks which handler ran, the arguments it got and the error returned. The
 * fixture's constructor sets up a valid ADD; a test changes the maps, strings and flags it cares
 * about and calls run() or expectError(). The handlers lead to record(), which notes the call
 * before it succeeds or fails. State persists between runs inside one test, so a loop that expects
 * a fresh value has to clear it. The last test leaves the fakes and reads real namespace files.
 */
#include "lib/cni/dispatcher.h"

#include <gtest/gtest.h>

#include <map>

namespace plova::cni {
namespace {

// Has a supported version and a valid network name, so it passes the standard input checks. Tests
// that are not about the input leave stdin_ at this text.
constexpr const char* kConf = R"({"cniVersion":"1.0.0","name":"net1","type":"bridge"})";

// A process for one invocation: environment, standard streams and namespaces.
class DispatchTest : public ::testing::Test {
 protected:
  // The baseline sets what an ADD requires and leaves out CNI_ARGS and CNI_NETNS_OVERRIDE, so a
  // failure comes from what the test itself changed.
  DispatchTest() {
    env_ = {{"CNI_COMMAND", "ADD"},
            {"CNI_CONTAINERID", "c1"},
            {"CNI_NETNS", "/var/run/netns/c1"},
            {"CNI_IFNAME", "eth0"},
            {"CNI_PATH", "/opt/cni/bin"}};
    handlers_.add = [this](const CmdArgs& a) { return record("add", a); };
    handlers_.check = [this](const CmdArgs& a) { return record("check", a); };
    handlers_.del = [this](const CmdArgs& a) { return record("del", a); };
    handlers_.status = [this](const CmdArgs& a) { return record("status", a); };
    handlers_.gc = [this](const CmdArgs& a) { return record("gc", a); };
  }

  // Appends instead of assigning, so a second handler call within one dispatch would show up as
  // "adddel" or "addadd". The call is noted before the injected error is returned, which tells a
  // handler that failed from one that was not reached.
  Status record(const char* name, const CmdArgs& a) {
    called_ += name;
    args_ = a;
    if (handler_error_) return fail(*handler_error_);
    return {};
  }

  // The callbacks read the fixture's members when called, so env_, stdin_ and namespaces_ can be
  // changed between runs. out_, err_ and called_ are appended to and keep earlier text until a
  // test clears them.
  std::expected<void, PluginError> run(std::string_view about = "plova-ipam v0.1.0") {
    DispatchIo io;
    io.getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env_.find(n);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    io.read_stdin = [this]() -> Result<std::string> {
      // Set ahead of the error branch, so a failing read still counts as an attempt to read.
      stdin_read_ = true;
      if (stdin_error_) return failf("read /dev/stdin: input/output error");
      return stdin_;
    };
    io.out = [this](std::string_view s) -> Status {
      out_ += s;
      return {};
    };
    io.err = [this](std::string_view s) -> Status {
      err_ += s;
      return {};
    };
    io.namespace_id = [this](const std::string& path) -> Result<NamespaceId> {
      auto it = namespaces_.find(path);
      // A path outside the table fails with the wording of a failed open, which stands in for a
      // namespace file that is gone.
      if (it == namespaces_.end()) return failf("open {}: No such file or directory", path);
      return it->second;
    };
    return dispatch(handlers_, PluginInfo{}, about, io);
  }

  // A failed ASSERT_FALSE returns from this function only; the calling test goes on with its next
  // statement.
  void expectError(const PluginError& want) {
    auto r = run();
    ASSERT_FALSE(r) << "no error, called " << called_;
    EXPECT_EQ(r.error(), want);
  }

  std::map<std::string, std::string> env_;
  std::string stdin_ = kConf;
  bool stdin_error_ = false;
  bool stdin_read_ = false;
  // The ids share the first number and differ in the second, so by default the target is not the
  // plugin's own namespace.
  std::map<std::string, NamespaceId> namespaces_ = {{kOwnNetnsPath, {3, 4026531840}},
                                                    {"/var/run/netns/c1", {3, 4026532001}}};
  Handlers handlers_;
  // Once set, it makes the handlers fail after recording the call, and it stays set for later runs
  // of the same test.
  std::optional<Error> handler_error_;
  std::string called_;
  CmdArgs args_;
  std::string out_, err_;
};

TEST_F(DispatchTest, AddPassesEveryArgumentToTheHandler) {
  env_["CNI_ARGS"] = "K8S_POD_NAME=a";
  env_["CNI_NETNS_OVERRIDE"] = "0";
  ASSERT_TRUE(run());
  EXPECT_EQ(called_, "add");
  // The values follow the member order of CmdArgs, and its defaulted == compares all seven, the
  // raw configuration text included.
  EXPECT_EQ(args_, (CmdArgs{"c1", "/var/run/netns/c1", "eth0", "K8S_POD_NAME=a", "/opt/cni/bin",
                            "0", kConf}));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
}

// The changes to the fixture's ADD environment and the exact error they must give.
struct EnvCase {
  const char* name;
  std::map<std::string, std::string> set;  // empty value: unset
  PluginError want;
};

// The table pins three rules: missing variables are gathered into one error in a fixed order, a
// value is checked only if the command needs it, and an invalid value ends the scan at once. So GC
// ignores the container id "bad id" and reports just CNI_PATH, while ADD with the id "a/b" and no
// path reports the id.
TEST_F(DispatchTest, EnvironmentChecks) {
  // The text names the first refused length, 16; the longest accepted is 15.
  const std::string too_long = "interface name should be less than 16 characters";
  const std::vector<EnvCase> cases = {
      {"add without netns and ifname",
       {{"CNI_NETNS", ""}, {"CNI_IFNAME", ""}},
       {4, "required env variables [CNI_NETNS,CNI_IFNAME] missing", ""}},
      {"check without anything",
       {{"CNI_COMMAND", "CHECK"},
        {"CNI_CONTAINERID", ""},
        {"CNI_NETNS", ""},
        {"CNI_IFNAME", ""},
        {"CNI_PATH", ""}},
       {4, "required env variables [CNI_CONTAINERID,CNI_NETNS,CNI_IFNAME,CNI_PATH] missing", ""}},
      {"gc needs only the path",
       {{"CNI_COMMAND", "GC"}, {"CNI_CONTAINERID", "bad id"}, {"CNI_PATH", ""}},
       {4, "required env variables [CNI_PATH] missing", ""}},
      {"container id with a blank",
       {{"CNI_CONTAINERID", "bad id"}},
       {4, "invalid characters in containerID", "bad id"}},
      {"container id starting with a dot",
       {{"CNI_CONTAINERID", ".abc"}},
       {4, "invalid characters in containerID", ".abc"}},
      {"container id with a line feed",
       {{"CNI_CONTAINERID", "abc\n"}},
       {4, "invalid characters in containerID", "abc\n"}},
      {"invalid value wins over a later missing one",
       {{"CNI_CONTAINERID", "a/b"}, {"CNI_PATH", ""}},
       {4, "invalid characters in containerID", "a/b"}},
      {"ifname of 16 bytes",
       {{"CNI_IFNAME", "eth0123456789012"}},
       {4, "interface name is too long", too_long}},
      {"ifname dot", {{"CNI_IFNAME", "."}}, {4, "interface name is . or ..", ""}},
      {"ifname dot dot", {{"CNI_IFNAME", ".."}}, {4, "interface name is . or ..", ""}},
      {"ifname slash",
       {{"CNI_IFNAME", "a/b"}},
       {4, "interface name contains / or : or whitespace characters", ""}},
      {"ifname colon",
       {{"CNI_IFNAME", "eth0:1"}},
       {4, "interface name contains / or : or whitespace characters", ""}},
      {"ifname tab",
       {{"CNI_IFNAME", "eth\t0"}},
       {4, "interface name contains / or : or whitespace characters", ""}},
      {"ifname no-break space",
       {{"CNI_IFNAME", "eth\xc2\xa0"}},
       {4, "interface name contains / or : or whitespace characters", ""}},
      {"unknown command", {{"CNI_COMMAND", "FOO"}}, {4, "unknown CNI_COMMAND: FOO", ""}},
      {"lower-case command", {{"CNI_COMMAND", "add"}}, {4, "unknown CNI_COMMAND: add", ""}},
  };
  const auto base = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the constructor's environment, so erased or changed variables do not leak
    // into the next case.
    env_ = base;
    for (const auto& [k, v] : c.set) {
      // Erasing makes getenv return no value, so these cases cover an unset variable and not one
      // set to an empty string.
      if (v.empty()) {
        env_.erase(k);
      } else {
        env_[k] = v;
      }
    }
    expectError(c.want);
    // Needs no clearing in the loop: a handler call in one case would make this fail from then on.
    EXPECT_EQ(called_, "");
  }
}

TEST_F(DispatchTest, DelNeedsNoNetnsAndIfnameOfFifteenPasses) {
  env_["CNI_COMMAND"] = "DEL";
  env_.erase("CNI_NETNS");
  // The name has 3 + 12 = 15 bytes, one less than the "ifname of 16 bytes" case.
  env_["CNI_IFNAME"] = "eth012345678901";
  ASSERT_TRUE(run());
  EXPECT_EQ(called_, "del");
}

// Without a command, a non-empty about text turns the run into a success that prints to standard
// error, and an empty one makes it an error. The whole environment is empty, yet the error names
// CNI_COMMAND alone, because without a command no other variable is required.
TEST_F(DispatchTest, NoCommandPrintsTheAboutText) {
  env_.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(err_,
            "plova-ipam v0.1.0\n"
            "CNI protocol versions supported: 0.1.0, 0.2.0, 0.3.0, 0.3.1, 0.4.0, 1.0.0, 1.1.0\n");
  EXPECT_EQ(out_, "");
  EXPECT_FALSE(stdin_read_);

  // Drops the first run's text, since the second run is expected to print nothing.
  err_.clear();
  auto r = run("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (PluginError{4, "required env variables [CNI_COMMAND] missing", ""}));
  EXPECT_EQ(err_, "");
}

TEST_F(DispatchTest, VersionDoesNotReadStdin) {
  env_ = {{"CNI_COMMAND", "VERSION"}};
  // The read is set up to fail, so a VERSION that touched standard input would be noticed here as
  // well as through stdin_read_.
  stdin_error_ = true;
  ASSERT_TRUE(run());
  EXPECT_FALSE(stdin_read_);
  EXPECT_EQ(
      out_,
      R"({"cniVersion":"1.1.0","supportedVersions":["0.1.0","0.2.0","0.3.0","0.3.1","0.4.0","1.0.0","1.1.0"]})"
      "\n");
}

TEST_F(DispatchTest, StandardInputChecks) {
  // Code and details must match exactly but the message only at its start, which leaves the
  // parser's own wording open in the "empty" and "truncated" cases.
  struct Case {
    const char* name;
    std::string input;
    std::uint32_t code;
    std::string msg_prefix;
    std::string details;
  };
  // Code 6 stands for input that cannot be decoded into the expected types, code 7 for a decoded
  // configuration whose name is missing or invalid. In the non-UTF-8 name the byte ff has become
  // U+FFFD (ef bf bd) by the time the name is refused, so the details hold the replacement.
  const std::vector<Case> cases = {
      {"empty", "", 6, "error unmarshall network config: ", ""},
      {"truncated", R"({"name":"net1")", 6, "error unmarshall network config: ", ""},
      {"array", "[1,2]", 6, "error unmarshall network config: cannot decode array", ""},
      {"name of wrong type", R"({"name":5})", 6,
       "error unmarshall network config: cannot decode number into \"name\" of type string", ""},
      {"no name", R"({"cniVersion":"1.0.0"})", 7, "missing network name", ""},
      {"empty name", R"({"name":""})", 7, "missing network name", ""},
      {"bad name", R"({"name":"net 1"})", 7, "invalid characters found in network name", "net 1"},
      {"non-UTF-8 name", "{\"name\":\"net\xff\"}", 7, "invalid characters found in network name",
       "net\xef\xbf\xbd"},
      {"version of wrong type", R"({"name":"n","cniVersion":1})", 6,
       "decoding version from network config: cannot decode number into \"cniVersion\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdin_ = c.input;
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    // substr() clamps the length, so a message shorter than the prefix compares unequal and does
    // not throw.
    EXPECT_EQ(r.error().msg.substr(0, c.msg_prefix.size()), c.msg_prefix) << r.error().msg;
    EXPECT_EQ(r.error().details, c.details);
    EXPECT_EQ(called_, "");
  }
  // Comes after the loop because the flag stays set and would hide the decoding errors behind the
  // read error.
  stdin_error_ = true;
  expectError({5, "error reading from stdin: read /dev/stdin: input/output error", ""});
}

// Refused before anything copies or prints it recursively.
TEST_F(DispatchTest, DeeplyNestedInputIsRefused) {
  // A hundred times the limit named in the message. The first input is balanced and valid JSON,
  // the second is never closed; both must give the same error, so depth is judged before syntax.
  const int depth = 100000;
  for (const std::string& input : {R"({"name":"net1","cniVersion":"1.0.0","x":)" +
                                       std::string(depth, '[') + std::string(depth, ']') + "}",
                                   std::string(depth, '[')}) {
    stdin_ = input;
    expectError({6, "error unmarshall network config: nested deeper than 1000 levels", ""});
  }
}

TEST_F(DispatchTest, VersionKeyMatchesWithoutCase) {
  // If the upper-case key were ignored, the configuration would count as having no version and the
  // ADD would succeed, as the nullptr row of VersionGates shows.
  stdin_ = R"({"name":"net1","CNIVERSION":"2.0.0"})";
  expectError(
      {1, "incompatible CNI versions",
       R"(config is "2.0.0", plugin supports ["0.1.0" "0.2.0" "0.3.0" "0.3.1" "0.4.0" "1.0.0" "1.1.0"])"});
}

// One command against one configuration version, with the expected error and the handler that must
// have run, "" for none.
struct GateCase {
  const char* command;
  const char* version;  // nullptr: no "cniVersion"
  PluginError want;     // code 0: success
  const char* called;
};

TEST_F(DispatchTest, VersionGates) {
  const std::string supported =
      R"(plugin supports ["0.1.0" "0.2.0" "0.3.0" "0.3.1" "0.4.0" "1.0.0" "1.1.0"])";
  // ADD and DEL look for an exact entry in the supported list; for ADD a missing or empty version
  // passes too. CHECK, STATUS and GC first meet a range: below it the config version is blamed,
  // above it the plugin version. 1.0.5 lies inside the range for CHECK but is not in the list, so
  // it is incompatible. "abc" fails with code 6 for CHECK, which has to read it as numbers, but
  // with code 1 for ADD.
  const std::vector<GateCase> cases = {
      {"ADD", nullptr, {}, "add"},
      {"ADD", "", {}, "add"},
      {"ADD", "0.3.1", {}, "add"},
      {"ADD", "2.0.0", {1, "incompatible CNI versions", "config is \"2.0.0\", " + supported}, ""},
      {"DEL", "1.0.1", {1, "incompatible CNI versions", "config is \"1.0.1\", " + supported}, ""},
      {"ADD", "abc", {1, "incompatible CNI versions", "config is \"abc\", " + supported}, ""},
      {"CHECK", "0.4.0", {}, "check"},
      {"CHECK", "1.1.0", {}, "check"},
      {"CHECK", "0.3.1", {1, "config version does not allow CHECK", ""}, ""},
      {"CHECK", nullptr, {1, "config version does not allow CHECK", ""}, ""},
      {"CHECK", "2.0.0", {1, "plugin version does not allow CHECK", ""}, ""},
      {"CHECK", "1.0.5", {1, "incompatible CNI versions", "config is \"1.0.5\", " + supported}, ""},
      {"CHECK", "abc", {6, "invalid version \"abc\": part \"abc\" is not a number", ""}, ""},
      {"STATUS", "1.1.0", {}, "status"},
      {"STATUS", "1.0.0", {1, "config version does not allow STATUS", ""}, ""},
      {"GC", "1.1.0", {}, "gc"},
      {"GC", "0.4.0", {1, "config version does not allow GC", ""}, ""},
      {"GC", "1.2.0", {1, "plugin version does not allow GC", ""}, ""},
  };
  for (const auto& c : cases) {
    // A null char pointer cannot be formatted as a string, so a row without a version is shown as
    // "(none)".
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.version ? c.version : "(none)"));
    env_["CNI_COMMAND"] = c.command;
    // Doubled braces are fmt's escape for literal ones. A null version leaves the key out, which
    // is a different input from an empty version.
    stdin_ = c.version ? fmt::format(R"({{"name":"n","cniVersion":"{}"}})", c.version)
                       : std::string(R"({"name":"n"})");
    called_.clear();
    auto r = run();
    if (c.want.code == 0) {
      // The streamed r.error() is evaluated only when the expectation fails, that is when r really
      // holds an error.
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(called_, c.called);
    EXPECT_EQ(out_, "");
  }
}

TEST_F(DispatchTest, HandlerErrors) {
  // An error made from a PluginError keeps its code, message and details, and the added context
  // "load" does not show. The plain Error below becomes code 999, with its context in front of the
  // message.
  handler_error_ = PluginError{6, "stdin", "bad dns"}.toError().context("load");
  expectError({6, "stdin", "bad dns"});
  handler_error_ = Error("unable to parse gateway").context("plova-ipam/add");
  expectError({999, "plova-ipam/add: unable to parse gateway", ""});
}

TEST_F(DispatchTest, NamespaceCheck) {
  // Same namespace as the plugin's own: refused before the handler runs.
  namespaces_["/var/run/netns/c1"] = namespaces_[kOwnNetnsPath];
  expectError({8, "plugin's netns and netns from CNI_NETNS should not be the same", ""});
  EXPECT_EQ(called_, "");
  // These four spellings switch the check off. "yes" below does not, so an unrecognised value
  // counts as no override.
  for (const char* v : {"1", "true", "TRUE", "True"}) {
    SCOPED_TRACE(v);
    env_["CNI_NETNS_OVERRIDE"] = v;
    called_.clear();
    EXPECT_TRUE(run());
    EXPECT_EQ(called_, "add");
  }
  env_["CNI_NETNS_OVERRIDE"] = "yes";
  expectError({8, "plugin's netns and netns from CNI_NETNS should not be the same", ""});

  // A path that cannot be opened counts as a different namespace.
  env_.erase("CNI_NETNS_OVERRIDE");
  env_["CNI_NETNS"] = "/var/run/netns/gone";
  called_.clear();
  EXPECT_TRUE(run());
  EXPECT_EQ(called_, "add");

  // Failing to read the plugin's own namespace is an error, while the same failure on the target
  // path was accepted just above.
  namespaces_.erase(kOwnNetnsPath);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 8u);
  EXPECT_EQ(r.error().msg, "get plugin's netns failed");
}

// DEL releases first, then refuses the plugin's own namespace; a failing
// handler's error comes first.
TEST_F(DispatchTest, DelInThePluginsOwnNamespaceRunsTheHandlerFirst) {
  env_["CNI_COMMAND"] = "DEL";
  namespaces_["/var/run/netns/c1"] = namespaces_[kOwnNetnsPath];
  expectError({8, "plugin's netns and netns from CNI_NETNS should not be the same", ""});
  EXPECT_EQ(called_, "del");

  called_.clear();
  // The two namespaces are still equal, so both errors apply and the handler's has to win.
  handler_error_ = PluginError{999, "plova-ipam/del: loop attempts exhausted or timeout reached",
                               "connection refused"}
                       .toError();
  expectError(
      {999, "plova-ipam/del: loop attempts exhausted or timeout reached", "connection refused"});
  EXPECT_EQ(called_, "del");
}

// Needs a mounted /proc. The other two spellings lead to the same namespace file, so they must
// give the same id: it depends on what the path refers to and not on its text.
TEST(NamespaceIdTest, RealFiles) {
  auto own = namespaceId(kOwnNetnsPath);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(namespaceId("/proc/self/ns/net").value(), *own);
  EXPECT_EQ(namespaceId("/proc/1/../self/ns/net").value(), *own);
  auto missing = namespaceId("/nonexistent/netns");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/netns: No such file or directory");
}

}  // namespace
}  // namespace plova::cni
