// The plugin's side of the node agent: one CNI request handed over a Unix
// socket, and the agent's answer.
//
// The plugin writes the request: a JSON line with the command, the CNI
// arguments, "stdinLength" (the length of the network configuration) and
// "link" (the newest version of this exchange the plugin speaks), then the
// configuration byte for byte. The agent answers at once: kNotReady before
// its first full list, else kSpeaks and one byte, the version the exchange
// is held in (the lower of the plugin's and its own). A plugin still
// waiting, and able to go on in that version, then sends kGo and is bound
// to the agent's answer; one that has given up closes instead, and the
// agent does nothing for it. Once done, the agent sends the answer (a JSON
// line with the error object, if any, and its log records for the call,
// then the printed output byte for byte) and closes.
//
// Versions: 1 is the exchange without "link", whose agents answer
// kAccepted in place of kSpeaks: a request without "link" is of version 1,
// and an agent answering kAccepted speaks version 1. 2 adds "link" and
// kSpeaks. Every version keeps the frame (the request's first line a JSON
// object giving the length of the rest, one byte or kSpeaks' two, kGo,
// then the answer's JSON line and output), so that an agent of any version
// finds the end of a newer plugin's request and answers at once, and each
// side learns the other's version before anything is done: neither waits
// on the other whichever of them is upgraded first. What a later version
// adds, it adds in fields an earlier one ignores, or only once the other
// side has said it speaks that version. An agent serves every version up
// to its own. A request line without the length (from a plugin before
// version 1) ends at the plugin's end of sending and is carried out once
// accepted.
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

// The newest version of the exchange this side speaks.
inline constexpr int kLinkVersion = 2;

inline constexpr char kAccepted = 'A';  // version 1's only answer to a request it takes
inline constexpr char kSpeaks = 'L';    // then the exchange's version, one byte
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
  bool waits_for_go = true;  // false: the request of a plugin before version 1
  int link = kLinkVersion;   // the newest version the plugin speaks
};

struct AgentAnswer {
  std::string out;  // what the handler printed
  std::optional<cni::PluginError> error;
  std::string log;  // the handler's log lines, for the plugin's own log
  // Filled in by askAgent: the version the exchange was held in, and how
  // long the agent took to take the request (connect to its first answer).
  int link = kLinkVersion;
  std::chrono::microseconds waited{};
};

std::string encodeRequest(const AgentRequest& request);
[[nodiscard]] Result<AgentRequest> decodeRequest(std::string_view text);
// How many bytes the request that `text` starts with takes: none while its
// first line is incomplete or has no length (an older plugin's, which ends
// where the plugin stops sending).
std::optional<std::size_t> requestSize(std::string_view text);
// The agent's first answer to a request it takes.
std::string acceptance(const AgentRequest& request);
std::string encodeAnswer(const AgentAnswer& answer);
[[nodiscard]] Result<AgentAnswer> decodeAnswer(std::string_view text);

// The agent's answer; an error when it cannot be had: no socket, nobody
// listening, not ready, no first byte within `first_byte`, a version this
// plugin does not speak, or the agent gone before a whole answer. Nothing
// has been done for an error the answer was never accepted with; the
// handlers are safe to run again anyway.
[[nodiscard]] Result<AgentAnswer> askAgent(const std::string& socket_path,
                                           const AgentRequest& request,
                                           std::chrono::milliseconds first_byte,
                                           std::chrono::milliseconds answer);

}  // namespace plova::ipam
