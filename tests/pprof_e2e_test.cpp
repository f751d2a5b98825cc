// The profiling server of a service, driven by signals from the outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/ports.h"
#include "tests/support/process.h"

namespace plova::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the service as a child process with its debug address on a local port, switches the
// profiling server on and off with signals or environment variables, and probes the port over
// HTTP. The tests go step by step: send a signal, wait for the matching record on standard error,
// then look at the port. Once the process has ended, pprofMessages reduces its whole log to the
// records of interest, so that their exact order can be compared. That order is what tells the
// different kinds of shutdown apart.
const std::string kService = PLOVA_BINARY_DIR "/tests/service-app";

// The messages of the JSON records on standard error that concern the
// profiling server or the shutdown, in order.
std::vector<std::string> pprofMessages(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    // Parsing does not throw: a line that is not JSON gives a discarded value, which the is_object
    // check below skips.
    const auto j = nlohmann::json::parse(err.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!j.is_object() || !j.contains("msg")) continue;
    const std::string msg = j["msg"];
    // Any message that mentions pprof is kept, so an unexpected extra record about the server
    // breaks the ElementsAre checks.
    if (msg.find("pprof") != std::string::npos || msg == "cleaned up" || msg == "unable to stop command") {
      out.push_back(msg);
    }
  }
  return out;
}

class PProfE2ETest : public ::testing::Test {
 protected:
  // Gives the port up so that the service can bind it, while port() goes on returning its number.
  PProfE2ETest() { free_.release(); }

  // Returns only after the service has logged "serving". A SIGUSR2 sent before its handler is in
  // place would end the process, which is the default action of that signal.
  std::unique_ptr<Process> startService(std::map<std::string, std::string> extra = {}) {
    auto env = baseEnv(home_.path());
    env["DEBUG_ADDRESS"] = "127.0.0.1:" + std::to_string(port());
    // Applied last, so a test can replace the debug address set above, as
    // AddressInUseLeavesTheServiceRunning does.
    for (auto& [k, v] : extra) env[k] = v;
    auto p = std::make_unique<Process>(
        std::vector<std::string>{kService, "--serve=60000", "--log-level=info", "--log-format=json"},
        ProcessOptions{.env = std::move(env)});
    EXPECT_TRUE(p->waitForErr("serving", 10s));
    return p;
  }
  int port() const { return free_.port(); }

  TempDir home_;
  HeldPort free_;
};

TEST_F(PProfE2ETest, SecondUserSignalTogglesTheServer) {
  auto p = startService();
  EXPECT_FALSE(portOpen(port()));  // off until asked for

  p->signal(SIGUSR2);
  ASSERT_TRUE(p->waitForErr("starting pprof server", 10s));
  // The record alone does not prove that the port is open: it is also written when the bind then
  // fails, as the address-in-use test shows.
  ASSERT_TRUE(waitPortOpen(port()));
  httplib::Client c("127.0.0.1", port());
  c.set_read_timeout(30);
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  auto cmdline = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // The arguments are separated by NUL bytes, with none at the end. The explicit length 14 + 17 +
  // 18 = 49 is needed because the string would otherwise stop at the first NUL; it must change
  // along with the flags in startService.
  EXPECT_EQ(cmdline->body, kService + std::string("\0--serve=60000\0--log-level=info\0--log-format=json", 49));
  auto symbol = c.Get("/debug/pprof/symbol");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->body, "num_symbols: 1\n");
  auto trace = c.Get("/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->status, 200);
  const auto events = nlohmann::json::parse(trace->body, nullptr, false);
  ASSERT_FALSE(events.is_discarded());
  EXPECT_FALSE(events["traceEvents"].empty());
  {
    TempDir profiles;
    // popen captures standard output only, so 2>&1 is what brings the messages of the tool into
    // `output`. The temporary directory keeps the fetched profile out of the home directory.
    const std::string command = fmt::format(
        "PPROF_TMPDIR={} google-pprof --text --seconds=1 http://127.0.0.1:{}/debug/pprof/profile 2>&1",
        profiles.path(), port());
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    // Reads until the command closes its end, so it cannot block on a full pipe while pclose waits
    // for it.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    const int status = ::pclose(pipe);
    // The idle service gives few or no samples; a profile google-pprof
    // cannot read fails the command.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_THAT(output, HasSubstr("Wrote profile to")) << output;
  }

  p->signal(SIGUSR2);
  ASSERT_TRUE(p->waitForErr("stopped pprof server", 10s));
  // Checked without waiting: the port must already be closed when the stop is logged.
  EXPECT_FALSE(portOpen(port()));

  p->signal(SIGTERM);
  const auto r = p->wait();
  EXPECT_EQ(r.exit_code, 0);
  // No server at the shutdown: no record about one.
  EXPECT_THAT(pprofMessages(r.err), ElementsAre("starting pprof server", "stopped pprof server", "cleaned up"));
  EXPECT_THAT(r.err, HasSubstr(fmt::format("\"address\":\"127.0.0.1:{}\"", port())));
}

// The environment variable alone starts the server here; no SIGUSR2 is sent. The server outlives
// the cleanup, so its stop is logged after "cleaned up", the reverse of the order in the test
// above.
TEST_F(PProfE2ETest, AutostartAndTheStopAfterAGracefulShutdown) {
  auto p = startService({{"DEBUG_AUTOSTART", "true"}});
  ASSERT_TRUE(waitPortOpen(port()));
  p->signal(SIGTERM);
  const auto r = p->wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(pprofMessages(r.err), ElementsAre("starting pprof server", "cleaned up", "stopped pprof server"));
}

TEST_F(PProfE2ETest, AddressInUseLeavesTheServiceRunning) {
  // Stays bound until the test ends, so the service cannot get this port at any time.
  HeldPort held;
  auto env = std::map<std::string, std::string>{{"DEBUG_ADDRESS", "127.0.0.1:" + std::to_string(held.port())}};
  auto p = startService(env);
  p->signal(SIGUSR2);
  ASSERT_TRUE(p->waitForErr("unable to start pprof server", 10s));
  // The failed start still counts as switched on, so the second signal logs a stop and not another
  // attempt to start.
  p->signal(SIGUSR2);  // stops the recorded server
  ASSERT_TRUE(p->waitForErr("stopped pprof server", 10s));
  p->signal(SIGTERM);
  const auto r = p->wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(pprofMessages(r.err), ElementsAre("starting pprof server", "unable to start pprof server",
                                                "stopped pprof server", "cleaned up"));
  EXPECT_THAT(r.err, HasSubstr("Address already in use"));
}

// FAIL_POST_RUN makes the shutdown itself fail. The exit code is then 1, and neither the cleanup
// nor a stop of the server is logged.
TEST_F(PProfE2ETest, FailingShutdownLeavesTheServerAlone) {
  auto p = startService({{"DEBUG_AUTOSTART", "true"}, {"FAIL_POST_RUN", "1"}});
  ASSERT_TRUE(waitPortOpen(port()));
  p->signal(SIGINT);
  const auto r = p->wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(pprofMessages(r.err), ElementsAre("starting pprof server", "unable to stop command"));
}

}  // namespace
}  // namespace plova::testing
