// The plugin's side of the node agent: one CNI request handed over a Unix
// socket, and the agent's answer. The plugin writes the request: a JSON
// line that gives the length of the network configuration, then the
// configuration byte for byte. The agent answers one byte at once
// (kAccepted, or kNotReady before its first full list). A plugin still
// waiting then sends kGo and is bound to the agent's answer; one that has
// given up closes instead, and the agent does nothing for it. Once done,
// the agent sends the answer (a JSON line with the error object, if any,
// and its log records for the call, then the printed output byte for byte)
// and closes. A request line without the length (an older plugin) ends at
// the plugin's end of sending and is carried out once accepted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/cni/environment.h"
#include "lib/cni/plugin_error.h"

namespace plova::ipam {

using namespace std::chrono_literals;

inline constexpr char kAccepted = 'A';
inline constexpr char kNotReady = 'N';
inline constexpr char kGo = 'G';

// How long the plugin waits for the agent to take a request (connect and
// first byte) before it does the work itself.
inline constexpr std::chrono::milliseconds kAgentFirstByteTimeout = 1500ms;
// The most an accepted request may take: ADD's deadline and some.
inline constexpr std::chrono::milliseconds kAgentAnswerTimeout = 330s;

struct AgentRequest {
  std::string command;  // "ADD", "CHECK", "DEL", "STATUS", or "INDEX" (what the agent holds)
  cni::CmdArgs args;
  bool waits_for_go = true;  // false: an older plugin's request
};

struct AgentAnswer {
  std::string out;  // what the handler printed
  std::optional<cni::PluginError> error;
  std::string log;  // the handler's log lines, for the plugin's own log
};

std::string encodeRequest(const AgentRequest& request);
[[nodiscard]] Result<AgentRequest> decodeRequest(std::string_view text);
// How many bytes the request that `text` starts with takes: none while its
// first line is incomplete or has no length (an older plugin's, which ends
// where the plugin stops sending).
std::optional<std::size_t> requestSize(std::string_view text);
std::string encodeAnswer(const AgentAnswer& answer);
[[nodiscard]] Result<AgentAnswer> decodeAnswer(std::string_view text);

// The agent's answer; an error when it cannot be had: no socket, nobody
// listening, not ready, no first byte within `first_byte`, or the agent
// gone before a whole answer. Nothing has been done for an error the
// answer was never accepted with; the handlers are safe to run again
// anyway.
[[nodiscard]] Result<AgentAnswer> askAgent(const std::string& socket_path,
                                           const AgentRequest& request,
                                           std::chrono::milliseconds first_byte,
                                           std::chrono::milliseconds answer);

}  // namespace plova::ipam
