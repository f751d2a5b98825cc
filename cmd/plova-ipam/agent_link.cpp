/*
 * Turns a CNI request and the agent's answer into bytes and back, and runs the plugin's end of the
 * exchange over a Unix stream socket. Both messages are one JSON line followed by raw bytes, so
 * the decoders split at the first '\n'; JSON escapes line breaks inside its strings, which keeps
 * that split sound. askAgent takes the whole path: encodeRequest, send, the acceptance bytes, kGo,
 * then reading until the peer closes, and decodeAnswer. For the other end, requestSize finds where
 * a request stops, decodeRequest reads it and acceptance forms the reply.
 */
#include "cmd/plova-ipam/agent_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace plova::ipam {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, so that each early return in askAgent closes the socket, which is
// also how the plugin gives up.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` until `deadline`; false on time-out.
Result<bool> waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so a signal does not extend the wait. The cast drops
    // fractions: with less than 1 ms left, the time is up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also counts as ready; the caller's recv then tells which it is.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return fail(errnoError("poll", "", errno));
  }
}

// A missing field and one of another type both read as "", so neither makes the JSON library
// throw.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string encodeRequest(const AgentRequest& r) {
  const cni::CmdArgs& a = r.args;
  // Invalid UTF-8 in a field is replaced, where dump would otherwise throw. The configuration
  // stays outside the JSON, so its bytes arrive unchanged.
  return json{{"command", r.command},
              {"containerID", a.container_id},
              {"netns", a.netns},
              {"ifName", a.if_name},
              {"args", a.args},
              {"path", a.path},
              {"netnsOverride", a.netns_override},
              {"stdinLength", a.stdin_data.size()},
              {"link", r.link}}
             .dump(-1, ' ', false, json::error_handler_t::replace) +
         "\n" + a.stdin_data;
}

std::optional<std::size_t> requestSize(std::string_view t) {
  const size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  json j = json::parse(t.substr(0, nl), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto length = j.find("stdinLength");
  if (length == j.end() || !length->is_number_unsigned()) return std::nullopt;
  // With the '\n' at index 30 and a stdinLength of 39, the request takes 30 + 1 + 39 = 70 bytes.
  return nl + 1 + length->get<std::size_t>();
}

Result<AgentRequest> decodeRequest(std::string_view t) {
  const size_t nl = t.find('\n');
  // Without a '\n', substr takes the whole text as the JSON line and the configuration stays
  // empty.
  json j = json::parse(t.substr(0, nl), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return failf("agent request: not a JSON object");
  AgentRequest r;
  r.command = text(j, "command");
  r.args.container_id = text(j, "containerID");
  r.args.netns = text(j, "netns");
  r.args.if_name = text(j, "ifName");
  r.args.args = text(j, "args");
  r.args.path = text(j, "path");
  r.args.netns_override = text(j, "netnsOverride");
  if (nl != std::string_view::npos) r.args.stdin_data = std::string(t.substr(nl + 1));
  auto length = j.find("stdinLength");
  r.waits_for_go = length != j.end();
  // The sizes must be equal: surplus bytes are refused just as a cut-off configuration is.
  if (r.waits_for_go &&
      (!length->is_number_unsigned() || length->get<std::size_t>() != r.args.stdin_data.size())) {
    return failf("agent request: the configuration is not the length announced");
  }
  // Overrides the struct's default of kLinkVersion, since a request that names no version must not
  // be answered with kSpeaks.
  r.link = 1;
  if (auto link = j.find("link"); link != j.end()) {
    if (!link->is_number_unsigned() || link->get<std::uint64_t>() == 0) {
      return failf("agent request: link {} is not a version", link->dump());
    }
    // Capped before narrowing to int: 700 becomes 255, which acceptance then lowers to
    // kLinkVersion.
    r.link = static_cast<int>(std::min<std::uint64_t>(link->get<std::uint64_t>(), 255));
  }
  return r;
}

std::string acceptance(const AgentRequest& r) {
  if (r.link < 2) return std::string(1, kAccepted);
  return {kSpeaks, static_cast<char>(std::min(r.link, kLinkVersion))};
}

std::string encodeAnswer(const AgentAnswer& a) {
  json j = json::object();
  if (a.error) {
    j["error"] =
        json{{"code", a.error->code}, {"msg", a.error->msg}, {"details", a.error->details}};
  }
  // With neither error nor log the line is just "{}", which decodeAnswer reads as success.
  if (!a.log.empty()) j["log"] = a.log;
  return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" + a.out;
}

Result<AgentAnswer> decodeAnswer(std::string_view t) {
  const size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return failf("agent answer: incomplete");
  json j = json::parse(t.substr(0, nl), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return failf("agent answer: not a JSON object");
  AgentAnswer a;
  a.out = std::string(t.substr(nl + 1));
  a.log = text(j, "log");
  // An error object without a usable code still counts as an error, with code 0.
  if (auto e = j.find("error"); e != j.end() && e->is_object()) {
    auto code = e->find("code");
    a.error = cni::PluginError{
        code != e->end() && code->is_number_unsigned() ? code->get<std::uint32_t>() : 0,
        text(*e, "msg"), text(*e, "details")};
  }
  return a;
}

Result<AgentAnswer> askAgent(const std::string& socket_path, const AgentRequest& request,
                             std::chrono::milliseconds first_byte,
                             std::chrono::milliseconds answer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly shorter than the field, so that the zeroed addr keeps a terminating null after the
  // copy.
  if (socket_path.size() >= sizeof addr.sun_path) {
    return failf("agent socket path {} is too long", socket_path);
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errnoError("socket", "", errno));
  // Taken before connect, so that time spent connecting counts against the first-byte limit.
  const auto start = Clock::now();
  // A Unix socket connects at once or not at all, unless the agent's
  // backlog is full: then it waits, bounded by the first-byte limit.
  timeval tv{static_cast<time_t>(first_byte.count() / 1000),
             static_cast<suseconds_t>(first_byte.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The send timeout set above covers connect and each later send; 1500 ms splits into 1 s and
  // 500000 us.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(errnoError("connect", socket_path, errno));
  }
  const std::string sent = encodeRequest(request);
  // send may take only part of the request, hence the offset. MSG_NOSIGNAL turns a vanished peer
  // into an error instead of a SIGPIPE that would end the process.
  for (size_t off = 0; off < sent.size();) {
    const ssize_t n = ::send(fd.get(), sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoError("send", socket_path, errno));
    off += static_cast<size_t>(n);
  }

  // Until kGo is sent, giving up (closing) leaves the request undone: the
  // agent acts only on kGo.
  std::string got;
  int link = 0;  // known once the agent has taken the request
  Clock::time_point deadline = start + first_byte;
  Clock::time_point taken;
  char buf[16 << 10];
  for (;;) {
    if (!PLOVA_TRY(waitFor(fd.get(), POLLIN, deadline))) {
      return failf("agent at {}: no {} in time", socket_path, link == 0 ? "first byte" : "answer");
    }
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("recv", socket_path, errno));
    // The answer carries no length of its own: the peer's close marks its end.
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (link != 0) continue;
    if (got[0] == kNotReady) return failf("agent at {} is not ready", socket_path);
    if (got[0] == kAccepted) {
      link = 1;
      got.erase(0, 1);
    } else if (got[0] == kSpeaks) {
      // The version byte can arrive in a later recv; the wait for it stays under the first-byte
      // deadline.
      if (got.size() < 2) continue;
      link = static_cast<unsigned char>(got[1]);
      // Version 1 is refused here because it is announced by kAccepted alone.
      if (link < 2 || link > kLinkVersion) {
        return failf("agent at {} answers in link version {}", socket_path, link);
      }
      got.erase(0, 2);
    } else {
      return failf("agent at {}: unexpected answer", socket_path);
    }
    // Read before kGo goes out, so that `waited` leaves out the handler's work.
    taken = Clock::now();
    const char go = kGo;
    if (::send(fd.get(), &go, 1, MSG_NOSIGNAL) != 1) {
      return fail(errnoError("send", socket_path, errno));
    }
    // The answer gets a full limit of its own, whatever the first byte used up.
    deadline = Clock::now() + answer;
  }
  // Past this check `link` is nonzero, so `taken` has been set.
  if (link == 0 || got.empty()) {
    return failf("agent at {} closed before answering", socket_path);
  }
  AgentAnswer done = PLOVA_TRY(decodeAnswer(got));
  done.link = link;
  done.waited = std::chrono::duration_cast<std::chrono::microseconds>(taken - start);
  return done;
}

}  // namespace plova::ipam
