#include "cmd/plova-ipam-agent/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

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
      server->serve([this] { return ready.load(); }, handle, [](auto, auto) {});
    });
  }
  Result<ipam::AgentAnswer> ask(const std::string& container,
                                std::chrono::milliseconds first = 1s) {
    ipam::AgentRequest r{"ADD", {}};
    r.args.container_id = container;
    r.args.stdin_data = "{\"cniVersion\":\"1.0.0\"}\n\xff";  // byte for byte, not UTF-8
    return ipam::askAgent(path, r, first, 10s);
  }

  std::string dir;
  std::string path;
  std::atomic<bool> ready{true};
  std::unique_ptr<Server> server;
  std::thread thread;
};

TEST_F(ServerTest, OwnerOnlySocketAndTheAnswerComesBack) {
  start([](const ipam::AgentRequest& r) {
    return ipam::AgentAnswer{"printed for " + r.args.container_id + " " + r.args.stdin_data,
                             cni::PluginError{999, "plova-ipam/add: x", "y"}};
  });
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto got = ask("c1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->out, "printed for c1 {\"cniVersion\":\"1.0.0\"}\n\xff");
  EXPECT_EQ(got->error, (cni::PluginError{999, "plova-ipam/add: x", "y"}));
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

}  // namespace
}  // namespace plova::agent
