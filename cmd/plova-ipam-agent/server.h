// The agent's Unix socket: one CNI request per connection (agent_link.h, in
// any version of the exchange up to ipam::kLinkVersion), from peers running
// as the agent's own user or root only. Requests for one container run one
// after another; others run side by side.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cmd/plova-ipam/agent_link.h"
#include "lib/base/error.h"

namespace plova::agent {

using Handle = std::function<ipam::AgentAnswer(const ipam::AgentRequest&)>;

class Server {
 public:
  // Creates the socket's folder (0700, when missing) and the socket (0600),
  // replacing a stale socket file.
  static Result<std::unique_ptr<Server>> listen(const std::string& path);
  ~Server();

  // Serves until stop(); `ready` false answers kNotReady.
  void serve(const std::function<bool()>& ready, const Handle& handle,
             const std::function<void(std::string_view msg, std::string_view detail)>& warn);
  // Stops accepting and removes the socket file.
  void stop();

  // Whether a peer with this user may ask.
  static bool allowed(uid_t peer);

 private:
  explicit Server(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void connection(int fd, const std::function<bool()>& ready, const Handle& handle,
                  const std::function<void(std::string_view, std::string_view)>& warn);
  std::shared_ptr<std::mutex> lockFor(const std::string& container);
  void unlockFor(const std::string& container, std::shared_ptr<std::mutex> held);

  std::string path_;
  int fd_;
  std::atomic<bool> stopping_{false};
  std::mutex containers_mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> containers_;
};

}  // namespace plova::agent
