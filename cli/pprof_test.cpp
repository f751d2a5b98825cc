/*
 * Tests the profiling server at three levels: HTTP requests to a live ProfilingServer, direct
 * calls to parseSeconds and TraceBuilder, and the start, stop and toggle functions as seen through
 * captured log records. ServerTest runs serve() on a second task while the test body acts as the
 * client, and its TearDown closes the server and checks what serve() returned. PProfControlTest
 * works on process-wide state, the config store and the default logger, so its SetUp and TearDown
 * set and restore what the tests change. The profile and trace tests keep a Burner alive so that
 * there is CPU work to record.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/cli.h"
#include "cli/pprof.h"
#include "cli/pprof_cpu.h"
#include "cli/pprof_endpoints.h"
#include "cli/pprof_server.h"
#include "cli/pprof_trace.h"
#include "lib/slog/logger.h"
#include "tests/support/ports.h"

namespace plova::cli {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using plova::testing::connectTo;
using plova::testing::HeldPort;
using plova::testing::portOpen;
using plova::testing::waitPortOpen;

// noinline keeps this a function with a symbol and frames of its own, which the symbol and profile
// tests look up by name. The volatile counter keeps the loop from being optimized away.
[[gnu::noinline]] void burnCpu(const std::atomic<bool>& stop) {
  volatile std::uint64_t x = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 100000; ++i) x = x + i;
  }
}

// Keeps one named thread busy on a CPU while it lives.
class Burner {
 public:
  // The thread names itself because the trace test finds it by "pprof-burn"; Linux allows 15
  // characters for such a name.
  Burner()
      : thread_([this] {
          pthread_setname_np(pthread_self(), "pprof-burn");
          burnCpu(stop_);
        }) {}
  // The flag must be set before the join, or burnCpu would never return and the join would hang.
  ~Burner() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ so that it is initialized before the thread starts to read it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// True when the peer closes `fd` within `timeout` (after any data it sends).
bool closedByPeer(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is checked again even when nothing arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    // Data before that is read and thrown away.
    if (n <= 0) return true;
  }
  return false;
}

// True when `fd` has an answer (or its end) waiting.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Reads until everything received so far ends with `end`, so `end` must be the last bytes of the
// answer. A close, an error or 5 seconds without data returns what has arrived, and the caller's
// check then fails on the partial text.
std::string readUntil(int fd, std::string_view end) {
  std::string got;
  char buf[4096];
  while (!std::string_view(got).ends_with(end)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The result of a shell command; status is -1 when it could not be started or did not exit
// normally.
struct Command {
  int status;
  std::string output;
};

// Standard error is joined to the output so that a failed check can print the reason. The pipe is
// read to its end before pclose, which waits for the command to exit.
Command run(const std::string& command) {
  Command out{-1, ""};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.output.append(buf, n);
  const int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool havePprof() { return std::filesystem::exists("/usr/bin/google-pprof"); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server on a kernel-chosen loopback port, served on a task of its own.
class ServerTest : public ::testing::Test {
 protected:
  // listen() is checked before the task starts, so a test can use port() at once without waiting
  // for serve() to begin.
  void SetUp() override {
    ASSERT_TRUE(server_.listen());
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }
  // One test has already closed the server when it gets here, so close() must also succeed a
  // second time. The wait is bounded so that a serve() that doesn't end is reported before get(),
  // which would block.
  void TearDown() override {
    EXPECT_TRUE(server_.close());
    ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
    const Status served = serving_.get();
    EXPECT_TRUE(served) << served.error().message();
  }
  // The read timeout must be longer than the seconds a test asks for, because a profile or trace
  // is answered only after it has been recorded.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(60);
    return c;
  }

  // Declared before serving_, so it is destroyed after it: the future from std::async waits for
  // its task, which still uses the server.
  ProfilingServer server_{"127.0.0.1:0"};
  std::future<Status> serving_;
};

TEST_F(ServerTest, IndexListsTheProfilesAndRejectsOtherNames) {
  auto c = client();
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  for (const char* name : {"cmdline", "profile", "symbol", "trace"}) {
    // The pattern leaves out the closing quote, so a link may carry more text after the name, such
    // as a query.
    EXPECT_THAT(index->body, HasSubstr(fmt::format("href=\"{}", name)));
  }
  // Names below the index path that are not among the endpoints must give 404, not the index page.
  for (const char* path : {"/debug/pprof/heap", "/debug/pprof/goroutine"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
  auto outside = c.Get("/");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
}

// The kernel ends each argument with a NUL. The endpoint keeps those between arguments and drops
// the last, so "a\0b\0" is answered as "a\0b".
TEST_F(ServerTest, CmdlineIsTheProcessArguments) {
  auto res = client().Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string expected = readFile("/proc/self/cmdline");
  ASSERT_FALSE(expected.empty());
  expected.pop_back();  // the final NUL
  EXPECT_EQ(res->body, expected);
}

TEST_F(ServerTest, SymbolAnswersTheLookupProtocol) {
  auto c = client();
  auto count = c.Get("/debug/pprof/symbol");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "num_symbols: 1\n");

  // A static function (only in .symtab), a place inside it, an address
  // nothing covers and a word that is no address.
  const auto fn = reinterpret_cast<std::uintptr_t>(&burnCpu);
  const std::string name = "plova::cli::(anonymous namespace)::burnCpu(std::atomic<bool> const&)";
  // fn + 5 gets the same name as fn because a symbol covers its whole size, not just its first
  // byte. The other two words must leave no line at all.
  const std::string expected = fmt::format("{:#x} {}\n{:#x} {}\n", fn, name, fn + 5, name);
  auto res = c.Post("/debug/pprof/symbol", fmt::format("{:#x}+{:#x}+0x1+zz", fn, fn + 5),
                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, expected);

  // A function of a shared library, asked through the query of a GET.
  const auto libc = reinterpret_cast<std::uintptr_t>(&::getpid);
  auto get = c.Get(fmt::format("/debug/pprof/symbol?{:#x}", libc));
  ASSERT_TRUE(get);
  // The GET answer has the count line before the names, while the POST answer above has only the
  // names. The pattern allows a prefix because the C library can have several names for one
  // address, such as __getpid.
  EXPECT_THAT(get->body, ::testing::MatchesRegex(fmt::format("num_symbols: 1\n{:#x} .*getpid\n", libc)));
}

// Checks the raw bytes first, then lets google-pprof fetch and read a profile if it is installed.
// The burner gives the profiler a thread to sample and pprof a name to print.
TEST_F(ServerTest, CpuProfileIsAGperftoolsProfile) {
  Burner burner;
  auto res = client().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // Header words: count 0, 3 more words, version 0, period in microseconds, 0.
  ASSERT_GE(res->body.size(), 5 * sizeof(std::uintptr_t));
  // Copied out because the bytes of the body need not be aligned for a uintptr_t.
  std::uintptr_t words[5];
  std::memcpy(words, res->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
  EXPECT_THAT(res->body, HasSubstr("r-xp"));  // the memory map after the samples

  // The checks above have already run by now, so without the tool only the round through it is
  // left out.
  if (!havePprof()) GTEST_SKIP() << "google-pprof is not installed";
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "pprof-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // The whole remote round: profile, program name and symbols over HTTP
  // (local symbolization with nm would take long on this binary).
  const Command text = run(fmt::format(
      "PPROF_TMPDIR={} google-pprof --text --seconds=1 http://127.0.0.1:{}/debug/pprof/profile", dir,
      server_.port()));
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("burnCpu")) << text.output;
  std::filesystem::remove_all(dir);
}

// Takes two passes over the events: json() writes the thread names after the spans, so the
// burner's tid must be known before its spans can be picked out.
TEST_F(ServerTest, TraceIsTraceEventJsonOfTheThreads) {
  Burner burner;
  auto res = client().Get("/debug/pprof/trace?seconds=0.3");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // With exceptions off, bad JSON gives a discarded value, which the next line turns into a test
  // failure.
  const auto trace = nlohmann::json::parse(res->body, nullptr, false);
  ASSERT_FALSE(trace.is_discarded());
  ASSERT_TRUE(trace["traceEvents"].is_array());
  // No thread has id 0, so 0 stands for not found.
  int burn_tid = 0;
  for (const auto& e : trace["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name" && e["args"]["name"] == "pprof-burn") {
      burn_tid = e["tid"].get<int>();
    }
  }
  ASSERT_NE(burn_tid, 0) << res->body;
  std::int64_t covered = 0;
  double cpu_ms = 0;
  for (const auto& e : trace["traceEvents"]) {
    if (e["ph"] != "X" || e["tid"] != burn_tid) continue;
    // Adds up spans of every state, because the burner may also wait for a CPU or be seen in
    // another state. The bound is 250,000 of the 300,000 microseconds asked for, which leaves room
    // for late samples.
    covered += e["dur"].get<std::int64_t>();
    if (e["name"] == "running") cpu_ms += e["args"]["cpu_ms"].get<double>();
  }
  EXPECT_GE(covered, 250'000);  // the thread lived through the whole trace
  EXPECT_GT(cpu_ms, 0);
}

// Covers text that is no number, nan, and numbers outside the range, with 3601 just above the
// limit. Both endpoints must refuse them with 400.
TEST_F(ServerTest, BadSecondsAreRejectedAtOnce) {
  auto c = client();
  for (const char* path : {"/debug/pprof/profile", "/debug/pprof/trace"}) {
    for (const char* seconds : {"-1", "0", "abc", "1e9", "nan", "3601"}) {
      auto res = c.Get(fmt::format("{}?seconds={}", path, seconds));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << path << " " << seconds;
    }
  }
}

TEST(ParseSeconds, DefaultsAndBounds) {
  struct Case {
    std::optional<std::string_view> text;
    std::int64_t micros;  // -1: rejected
  };
  // "3600" shows that the upper bound is included, and "0.25" that fractions work: 0.25 s is
  // 250,000 microseconds. "1s", " 1", "0x10" and "1.5." are rejected because the whole text must
  // be a plain decimal number.
  const Case cases[] = {{std::nullopt, 30'000'000}, {"", 30'000'000}, {"1", 1'000'000},
                        {"0.25", 250'000},          {"3600", 3'600'000'000}, {"1s", -1},
                        {" 1", -1},                 {"inf", -1},        {"-0.5", -1},
                        {"0x10", -1},               {"1.5.", -1},       {".", -1}};
  for (const Case& c : cases) {
    // A missing value is printed as "<absent>" to tell it from the empty one, which has the same
    // result.
    SCOPED_TRACE(c.text.value_or("<absent>"));
    auto got = parseSeconds(c.text, 30s);
    if (c.micros < 0) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(kBadSeconds));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->count(), c.micros);
    }
  }
}

TEST_F(ServerTest, CloseCutsOffRequestsAndConnectionsAtOnce) {
  // An idle keep-alive connection after one answer.
  const int idle = connectTo(server_.port());
  ASSERT_GE(idle, 0);
  const std::string req = "GET /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(idle, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Reading the answer to its end leaves the connection between two requests, which is the idle
  // state this test needs.
  ASSERT_THAT(readUntil(idle, "num_symbols: 1\n"), HasSubstr("200 OK"));

  // A 30-second profile in progress: a second one is refused while it runs.
  // The short probes race the long request for the profiler; when a probe
  // wins, the long one is answered at once and is sent again.
  const std::string slow = "GET /debug/pprof/profile?seconds=30 HTTP/1.1\r\nHost: x\r\n\r\n";
  int busy = -1;
  auto c = client();
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    // Data on the long request's connection means it has been answered already, so it isn't
    // holding the profiler. It is then replaced by a new connection with a new request.
    if (busy < 0 || readable(busy)) {
      if (busy >= 0) ::close(busy);
      busy = connectTo(server_.port());
      ASSERT_GE(busy, 0);
      ASSERT_EQ(::send(busy, slow.data(), slow.size(), 0), static_cast<ssize_t>(slow.size()));
    }
    // The probe asks for only 10 ms so that one that wins the profiler gives it back quickly.
    auto res = c.Get("/debug/pprof/profile?seconds=0.01");
    // 409 says that the profiler is taken, so the long request is now in progress.
    refused = res && res->status == 409;
  }
  ASSERT_TRUE(refused);

  ASSERT_TRUE(server_.close());
  // Well inside the 5-second keep-alive wait and the 30-second profile.
  EXPECT_TRUE(closedByPeer(idle, 3s));
  EXPECT_TRUE(closedByPeer(busy, 3s));
  EXPECT_EQ(serving_.wait_for(3s), std::future_status::ready);
  // The listening socket must be gone as well, not just the open connections.
  EXPECT_FALSE(portOpen(server_.port()));
  ::close(idle);
  ::close(busy);

  // The profiler was released.
  Cancellation fresh;
  // A cancellation of its own is needed here, since closing the server ends its requests through
  // another one.
  EXPECT_TRUE(cpuProfile(10ms, fresh));
}

// A close that comes before serve() must be remembered: serve() then returns success at once,
// where otherwise it would go on serving and the test would hang.
TEST(ProfilingServer, CloseBeforeServeEndsServingSilently) {
  ProfilingServer server("127.0.0.1:0");
  ASSERT_TRUE(server.close());
  const Status served = server.serve();
  EXPECT_TRUE(served);
}

// serve() is called without listen(), so it must report address and bind errors itself. The cases
// are a port in use, three malformed addresses and an unknown service name.
TEST(ProfilingServer, UnusableAddresses) {
  // Keeps its port taken for the whole test, which makes the first case fail to bind.
  HeldPort held;
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(held.port()), "Address already in use"},
      {"localhost", "missing port in address"},
      {"[::1", "missing ']' in address"},
      {"a:b:1", "too many colons in address"},
      {"127.0.0.1:http-nope", "lookup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ProfilingServer server(c.address);
    const Status served = server.serve();
    ASSERT_FALSE(served);
    EXPECT_THAT(served.error().message(), HasSubstr(c.error));
  }
}

TEST(TraceBuilder, MergesStatesIntoSpansWithTheirCpuTime) {
  // One second past the clock's epoch, so that times not taken relative to the start would show up
  // in the spans.
  const auto t0 = TraceBuilder::Clock::time_point{} + 1s;
  TraceBuilder b(t0);
  // Thread 7 sleeps, runs for two samples, sleeps; thread 9 exits early.
  b.add(t0, {{7, 'S', 100, "main"}, {9, 'R', 0, "worker"}});
  // Thread 7's running span opens here with a count of 100 ns and closes at 30 ms with 20,000,100,
  // which makes 20,000 microseconds long and 20 ms of CPU.
  b.add(t0 + 10ms, {{7, 'R', 100, "main"}, {9, 'R', 4'000'000, "worker"}});
  // Thread 9 is missing from here on, so its span ends at 20 ms with the last count seen,
  // 4,000,000 ns or 4 ms.
  b.add(t0 + 20ms, {{7, 'R', 6'000'100, "main"}});
  b.add(t0 + 30ms, {{7, 'S', 20'000'100, "main"}});
  b.add(t0 + 40ms, {{7, 'S', 20'000'100, "main"}});
  const auto trace = nlohmann::json::parse(b.json(10ms));
  std::vector<std::string> spans;
  std::map<int, std::string> names;
  for (const auto& e : trace["traceEvents"]) {
    if (e["ph"] == "X") {
      spans.push_back(fmt::format("{} {} {}+{} {}", e["tid"].get<int>(), e["name"].get<std::string>(),
                                  e["ts"].get<std::int64_t>(), e["dur"].get<std::int64_t>(),
                                  e["args"]["cpu_ms"].get<double>()));
    } else if (e["name"] == "thread_name") {
      names[e["tid"].get<int>()] = e["args"]["name"];
    }
  }
  // Spans are written in the order they close; sorting them as text makes the comparison
  // independent of that.
  std::sort(spans.begin(), spans.end());
  EXPECT_THAT(spans, ::testing::ElementsAre("7 running 10000+20000 20", "7 sleeping 0+10000 0",
                                            "7 sleeping 30000+10000 0", "9 running 0+20000 4"));
  EXPECT_EQ(names, (std::map<int, std::string>{{7, "main"}, {9, "worker"}}));
}

// Records of the framework's logger, for the start and stop tests.
class Capture : public slog::Handler {
 public:
  bool enabled(slog::Level) const override { return true; }
  // Locked because the server's records can arrive while the test thread is polling in waitFor.
  Status handle(const slog::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  std::shared_ptr<slog::Handler> withAttrs(slog::Attrs) const override { return nullptr; }
  std::shared_ptr<slog::Handler> withGroup(std::string) const override { return nullptr; }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  // Returns the field of the first record that has both this message and this key. The pointer
  // leads into records_, so it may be used only until the next record is added.
  const slog::Value* field(const std::string& message, const std::string& key) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message != message) continue;
      for (const auto& a : r.attrs) {
        if (a.key == key) return &a.value;
      }
    }
    return nullptr;
  }
  // Polls up to 500 times, 10 ms apart, so it gives up after about 5 seconds.
  bool waitFor(const std::string& message) const {
    for (int i = 0; i < 500; ++i) {
      const auto m = messages();
      if (std::find(m.begin(), m.end(), message) != m.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<slog::Record> records_;
};

class PProfControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initPProf(); }
  // The config store outlives each test, so autostart is switched off again in case an earlier
  // test turned it on.
  void SetUp() override {
    slog::setDefault(std::make_shared<slog::Logger>(capture_));
    configStore().set("debug-autostart", false);
  }
  // Stops the server before the logger is put back, so that the stop record still goes to this
  // test's capture.
  void TearDown() override {
    stopPProf();
    slog::setDefault(saved_);
  }
  void useAddress(const std::string& address) { configStore().set("debug-address", address); }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  // Set when the fixture is built, before SetUp replaces the default logger.
  std::shared_ptr<slog::Logger> saved_ = slog::defaultLogger();
};

TEST_F(PProfControlTest, OptionsOnTheRoot) {
  const cmd::Flag* address = rootCommand().persistentFlags().lookup("debug-address");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->type(), cmd::FlagType::kString);
  EXPECT_EQ(address->defValue(), "localhost:10001");
  EXPECT_THAT(address->usage(), HasSubstr("USR2"));
  const cmd::Flag* autostart = rootCommand().persistentFlags().lookup("debug-autostart");
  ASSERT_NE(autostart, nullptr);
  EXPECT_EQ(autostart->type(), cmd::FlagType::kBool);
  EXPECT_EQ(autostart->defValue(), "false");
  // '\0' means that the option has no one-letter form.
  EXPECT_EQ(address->shorthand(), '\0');
  EXPECT_EQ(autostart->shorthand(), '\0');
}

TEST_F(PProfControlTest, ToggleStartsAndStopsAFreshServer) {
  // Taking a port and releasing it gives a number that was free a moment ago, for the server to
  // bind.
  HeldPort free;
  free.release();
  const int port = free.port();
  useAddress("127.0.0.1:" + std::to_string(port));

  // The second round shows that a toggle after a stop starts a new server that works as the first
  // did.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    togglePProf();
    ASSERT_TRUE(waitPortOpen(port));
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/debug/pprof/symbol");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "num_symbols: 1\n");
    togglePProf();
    // Checked without waiting: the port must be closed by the time togglePProf returns.
    EXPECT_FALSE(portOpen(port));
  }
  EXPECT_EQ(capture_->messages(),
            (std::vector<std::string>{"starting pprof server", "stopped pprof server",
                                      "starting pprof server", "stopped pprof server"}));
  const slog::Value* address = capture_->field("starting pprof server", "address");
  ASSERT_NE(address, nullptr);
  ASSERT_NE(address->get<std::string>(), nullptr);
  EXPECT_EQ(*address->get<std::string>(), "127.0.0.1:" + std::to_string(port));
}

TEST_F(PProfControlTest, AddressInUseIsLoggedAndTheServerStaysRecorded) {
  HeldPort held;
  useAddress("127.0.0.1:" + std::to_string(held.port()));
  startPProf();
  // Waits for the record because the failure may be logged after startPProf has returned.
  ASSERT_TRUE(capture_->waitFor("unable to start pprof server"));
  const slog::Value* error = capture_->field("unable to start pprof server", "error");
  ASSERT_NE(error, nullptr);
  ASSERT_NE(error->error(), nullptr);
  EXPECT_THAT(error->error()->message(), HasSubstr("Address already in use"));
  // The next toggle stops the recorded server; the one after starts anew.
  togglePProf();
  // Released between the two toggles, so that the server started by the second one can bind the
  // port.
  held.release();
  togglePProf();
  EXPECT_TRUE(waitPortOpen(held.port()));
  EXPECT_EQ(capture_->messages(),
            (std::vector<std::string>{"starting pprof server", "unable to start pprof server",
                                      "stopped pprof server", "starting pprof server"}));
}

TEST_F(PProfControlTest, AutostartFollowsTheSetting) {
  HeldPort free;
  free.release();
  useAddress("127.0.0.1:" + std::to_string(free.port()));
  autostartPProf();
  stopPProf();  // nothing recorded: no record
  EXPECT_TRUE(capture_->messages().empty());

  // Now the same call must start the server; TearDown stops it.
  configStore().set("debug-autostart", true);
  autostartPProf();
  EXPECT_TRUE(waitPortOpen(free.port()));
  EXPECT_EQ(capture_->messages(), (std::vector<std::string>{"starting pprof server"}));
}

}  // namespace
}  // namespace plova::cli
