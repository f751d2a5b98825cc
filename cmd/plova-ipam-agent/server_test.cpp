#include "cmd/plova-ipam-agent/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/plova-ipam/agent_link_v1.h"

namespace plova::agent {
namespace {

using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-server-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/run/agent.sock";
  }
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
    std::filesystem::remove_all(dir);
  }
  void start(Handle handle) {
    auto s = Server::listen(path);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    thread = std::thread([this, handle] {
      server->serve(
          [this] {
            std::this_thread::sleep_for(ready_delay);
            return ready.load();
          },
          handle,
          [this](std::string_view msg, std::string_view) {
            std::lock_guard lock(warned_mu);
            warned.emplace_back(msg);
          });
    });
  }
  Result<ipam::AgentAnswer> ask(const std::string& container,
                                std::chrono::milliseconds first = 1s) {
    ipam::AgentRequest r{"ADD", {}};
    r.args.container_id = container;
    r.args.stdin_data = "{\"cniVersion\":\"1.0.0\"}\n\xff";  // byte for byte, not UTF-8
    return ipam::askAgent(path, r, first, 10s);
  }
  // A connection as a plugin of another version makes it.
  int connectRaw() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  // Up to `n` bytes, fewer when the agent closes first.
  static std::string readSome(int fd, size_t n = SIZE_MAX) {
    std::string got;
    char buf[256];
    while (got.size() < n) {
      const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  size_t warnings() {
    std::lock_guard lock(warned_mu);
    return warned.size();
  }

  std::string dir;
  std::string path;
  std::atomic<bool> ready{true};
  std::chrono::milliseconds ready_delay{0};  // a stalled agent
  std::mutex warned_mu;
  std::vector<std::string> warned;
  std::unique_ptr<Server> server;
  std::thread thread;
};

TEST_F(ServerTest, OwnerOnlySocketAndTheAnswerComesBack) {
  start([](const ipam::AgentRequest& r) {
    return ipam::AgentAnswer{"printed for " + r.args.container_id + " " + r.args.stdin_data,
                             cni::PluginError{999, "plova-ipam/add: x", "y"},
                             "time=t level=info msg=x\n"};
  });
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto got = ask("c1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->link, ipam::kLinkVersion);
  EXPECT_EQ(got->out, "printed for c1 {\"cniVersion\":\"1.0.0\"}\n\xff");
  EXPECT_EQ(got->error, (cni::PluginError{999, "plova-ipam/add: x", "y"}));
  EXPECT_EQ(got->log, "time=t level=info msg=x\n");
  EXPECT_TRUE(Server::allowed(0));
  EXPECT_TRUE(Server::allowed(::geteuid()));
}

TEST_F(ServerTest, WhenTheAgentCannotTakeTheRequest) {
  EXPECT_FALSE(ask("c1"));  // no socket
  ready = false;
  start([](const ipam::AgentRequest&) { return ipam::AgentAnswer{}; });
  auto not_ready = ask("c1");
  ASSERT_FALSE(not_ready);
  EXPECT_NE(not_ready.error().message().find("not ready"), std::string::npos);
  server->stop();
  thread.join();
  EXPECT_FALSE(ask("c1"));  // gone: the file is removed
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ServerTest, OneContainerAtATimeOthersBesideIt) {
  std::atomic<int> inside_c1{0};
  std::atomic<int> most_c1{0};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  start([&](const ipam::AgentRequest& r) {
    const bool c1 = r.args.container_id == "c1";
    const int n = ++inside;
    most = std::max(most.load(), n);
    if (c1) most_c1 = std::max(most_c1.load(), ++inside_c1);
    std::this_thread::sleep_for(50ms);
    if (c1) --inside_c1;
    --inside;
    return ipam::AgentAnswer{};
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back(
        [this, i] { EXPECT_TRUE(ask(i % 2 == 0 ? "c1" : "c" + std::to_string(i))); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(most_c1.load(), 1);
  EXPECT_GT(most.load(), 1);
}

// A plugin that got no first byte in time (a stalled agent) has gone on
// alone: the agent, once it takes the request, must not carry it out too.
TEST_F(ServerTest, NothingDoneForAPluginThatGaveUp) {
  std::atomic<int> handled{0};
  ready_delay = 300ms;
  start([&](const ipam::AgentRequest&) {
    ++handled;
    return ipam::AgentAnswer{};
  });
  auto gave_up = ask("c1", 50ms);
  ASSERT_FALSE(gave_up);
  EXPECT_NE(gave_up.error().message().find("no first byte in time"), std::string::npos);
  bool told = false;
  for (int i = 0; i < 100 && !told; ++i) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(warned_mu);
    told = !warned.empty();
  }
  ASSERT_TRUE(told);
  EXPECT_EQ(warned[0], "the plugin gave up before its request started, left undone");
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(ask("c2", 5s));  // one that waits is served
  EXPECT_EQ(handled.load(), 1);
}

// A plugin of version 1 sends no version and reads one byte before its go:
// it is answered byte for byte as that version's agent answered it.
TEST_F(ServerTest, AVersionOnePluginIsServedAsBefore) {
  ipam::AgentRequest seen;
  start([&](const ipam::AgentRequest& r) {
    seen = r;
    return ipam::AgentAnswer{R"({"cniVersion":"1.0.0"})",
                             cni::PluginError{11, "plova-ipam/add: busy", "try again"},
                             "time=t level=info msg=x\n"};
  });
  const int fd = connectRaw();
  const std::string req =
      std::string(ipam::testing::kV1RequestLine) + "\n" + std::string(ipam::testing::kV1Config);
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(readSome(fd, 1), "A");
  ASSERT_EQ(::write(fd, &ipam::kGo, 1), 1);
  EXPECT_EQ(readSome(fd), ipam::testing::kV1Answer);
  ::close(fd);
  EXPECT_EQ(seen.link, 1);
  EXPECT_EQ(seen.args.container_id, "c1");
  EXPECT_EQ(seen.args.stdin_data, ipam::testing::kV1Config);
}

// A plugin naming a version learns the agent's before anything is done, and
// goes on or not; a version that is none is refused without a byte.
TEST_F(ServerTest, TheVersionIsSaidBeforeAnythingIsDone) {
  std::atomic<int> handled{0};
  start([&](const ipam::AgentRequest& r) {
    ++handled;
    return ipam::AgentAnswer{"link " + std::to_string(r.link), std::nullopt, ""};
  });
  struct Case {
    const char* line;
    std::string first;   // what the agent says at once
    const char* answer;  // after the plugin's go; none: it does not go on
  } cases[] = {
      {R"({"command":"ADD","containerID":"a","stdinLength":2,"link":2})",
       {ipam::kSpeaks, 2},
       "{}\nlink 2"},
      {R"({"command":"ADD","containerID":"b","stdinLength":2,"link":7,"more":{}})",
       {ipam::kSpeaks, 2},
       "{}\nlink 7"},
      // A newer plugin that needs its own version closes: nothing is done.
      {R"({"command":"ADD","containerID":"c","stdinLength":2,"link":7})",
       {ipam::kSpeaks, 2},
       nullptr},
      {R"({"command":"ADD","containerID":"d","stdinLength":2,"link":0})", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const int fd = connectRaw();
    const std::string req = std::string(c.line) + "\n{}";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_EQ(readSome(fd, 2), c.first);
    if (c.answer != nullptr) {
      ASSERT_EQ(::write(fd, &ipam::kGo, 1), 1);
      EXPECT_EQ(readSome(fd), c.answer);
    }
    ::close(fd);
  }
  for (int i = 0; i < 100 && warnings() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(warnings(), 2u);  // the plugin that closed, the unreadable request
  EXPECT_EQ(handled.load(), 2);
}

// A plugin of the version before ends its request by closing its sending
// side and sends no go byte: it is served as before.
TEST_F(ServerTest, AnOlderPluginIsServed) {
  start([](const ipam::AgentRequest& r) {
    return ipam::AgentAnswer{r.args.container_id + " " + r.args.stdin_data, std::nullopt, ""};
  });
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "{\"command\":\"ADD\",\"containerID\":\"old\"}\n{}";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(got, "A{}\nold {}");
}

}  // namespace
}  // namespace plova::agent
