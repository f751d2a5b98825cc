#include "cmd/plova-ipam/agent_link.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cmd/plova-ipam/agent_link_v1.h"

namespace plova::ipam {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One agent's side of one exchange, scripted: it reads the request as every
// version frames it (a JSON line whose "stdinLength" gives the length of
// the rest), sends `first` (each part by itself, 20 ms apart), then waits
// for kGo or the plugin's close and, on kGo, sends `answer`. Without
// `first` it closes at once, as an agent does with a request it cannot read.
class ScriptedAgent {
 public:
  ScriptedAgent(std::vector<std::string> first, std::string answer) {
    char tmpl[] = "/tmp/agent-link-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path = dir_ + "/agent.sock";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    thread_ = std::thread([this, first = std::move(first), answer = std::move(answer)] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      for (;;) {
        const size_t nl = request.find('\n');
        if (nl != std::string::npos) {
          const json line = json::parse(request.substr(0, nl));
          if (request.size() >= nl + 1 + line["stdinLength"].get<size_t>()) break;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (first.empty()) {
        ::close(fd);
        return;
      }
      for (const std::string& part : first) {
        if (::write(fd, part.data(), part.size()) < 0) break;  // the plugin has gone
        std::this_thread::sleep_for(20ms);
      }
      char c = 0;
      went_on = ::read(fd, &c, 1) == 1 && c == kGo;
      if (went_on) {
        const ssize_t sent = ::write(fd, answer.data(), answer.size());
        (void)sent;  // a plugin that has gone shows in what it got
      }
      ::close(fd);
    });
  }
  ~ScriptedAgent() {
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
    std::filesystem::remove_all(dir_);
  }
  // Waits for the exchange to end.
  void join() { thread_.join(); }

  std::string path;
  std::string request;   // what the plugin sent
  bool went_on = false;  // whether it sent kGo

 private:
  std::string dir_;
  int listen_;
  std::thread thread_;
};

AgentRequest v1Request() {
  AgentRequest r{"ADD", {}};
  r.args.container_id = "c1";
  r.args.netns = "/var/run/netns/cni-1";
  r.args.if_name = "eth0";
  r.args.args = "K8S_POD_NAMESPACE=web;K8S_POD_NAME=web-0";
  r.args.path = "/opt/cni/bin";
  r.args.stdin_data = std::string(testing::kV1Config);
  return r;
}

// A version-1 agent reads the request's length and the fields it knows and
// ignores the rest: what it finds in a request of this version is what a
// version-1 plugin sent it, and it serves the plugin at once.
TEST(AgentLink, AVersionOneAgentServesTheRequest) {
  const std::string encoded = encodeRequest(v1Request());
  json line = json::parse(encoded.substr(0, encoded.find('\n')));
  EXPECT_EQ(line["link"], kLinkVersion);
  line.erase("link");
  EXPECT_EQ(line.dump(), testing::kV1RequestLine);
  EXPECT_EQ(encoded.substr(encoded.find('\n') + 1), testing::kV1Config);

  ScriptedAgent agent({std::string(1, kAccepted)}, std::string(testing::kV1Answer));
  // A first-byte limit far above the plugin's: an agent still waiting for
  // the request's end would fail this by it, not by its time.
  auto got = askAgent(agent.path, v1Request(), 60s, 60s);
  ASSERT_TRUE(got) << got.error().message();
  agent.join();
  EXPECT_TRUE(agent.went_on);
  EXPECT_EQ(agent.request, encoded);
  EXPECT_EQ(got->link, 1);
  EXPECT_EQ(got->error, (cni::PluginError{11, "plova-ipam/add: busy", "try again"}));
  EXPECT_EQ(got->log, "time=t level=info msg=x\n");
  EXPECT_EQ(got->out, R"({"cniVersion":"1.0.0"})");
}

// What the agent answers first decides at once whether the plugin goes on:
// it never waits for more than the agent has said.
TEST(AgentLink, TheAgentsFirstAnswer) {
  const std::string answer = "{}\nprinted";
  struct Case {
    std::vector<std::string> first;
    int link;           // 0: the plugin does not go on
    const char* error;  // when it does not
  } cases[] = {
      {{std::string{kSpeaks, 2}}, 2, ""},
      {{std::string(1, kSpeaks), std::string(1, 2)}, 2, ""},  // the version byte late
      {{std::string{kSpeaks, 1}}, 0, "answers in link version 1"},
      {{std::string{kSpeaks, 9}}, 0, "answers in link version 9"},
      {{std::string(1, kNotReady)}, 0, "is not ready"},
      {{"?"}, 0, "unexpected answer"},
      {{}, 0, "closed before answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.first));
    ScriptedAgent agent(c.first, answer);
    auto got = askAgent(agent.path, v1Request(), 60s, 60s);
    agent.join();
    EXPECT_EQ(agent.went_on, c.link != 0);
    if (c.link == 0) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->link, c.link);
    EXPECT_EQ(got->out, "printed");
  }
}

// What an agent answers first, by the version the plugin's request names.
TEST(AgentLink, Acceptance) {
  struct Case {
    const char* line;
    std::string want;  // empty: the request is refused
  } cases[] = {
      {R"({"command":"ADD","stdinLength":0})", "A"},
      {R"({"command":"ADD"})", "A"},  // a plugin before version 1
      {R"({"command":"ADD","stdinLength":0,"link":1})", "A"},
      {R"({"command":"ADD","stdinLength":0,"link":2})", std::string{kSpeaks, 2}},
      {R"({"command":"ADD","stdinLength":0,"link":700,"more":[1]})", std::string{kSpeaks, 2}},
      {R"({"command":"ADD","stdinLength":0,"link":0})", ""},
      {R"({"command":"ADD","stdinLength":0,"link":-2})", ""},
      {R"({"command":"ADD","stdinLength":0,"link":"2"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = decodeRequest(std::string(c.line) + "\n");
    if (c.want.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(acceptance(*r), c.want);
  }
}

}  // namespace
}  // namespace plova::ipam
