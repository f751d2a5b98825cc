// The calls a plugin carried out alone because the agent did not answer,
// counted in a small file beside the agent's socket until the agent takes
// them into its metrics. The file holds one line per command and outcome
// ("ADD error 2"); a lock on it keeps plugins and the agent in turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace plova::ipam {

struct AloneCalls {
  std::string command;  // "ADD", "CHECK", "DEL", "STATUS" or "GC"
  bool ok = false;
  std::uint64_t calls = 0;
  friend bool operator==(const AloneCalls&, const AloneCalls&) = default;
};

// The tally's path for the agent socket `socket`: "calls-alone" in the
// socket's folder.
std::string aloneTallyPath(std::string_view socket);

// Adds one call. Does nothing when the folder does not exist (no agent was
// ever started on this node to count it).
[[nodiscard]] Status tallyAlone(const std::string& path, std::string_view command, bool ok);

// The counts so far, in command order; the file is emptied. None when it
// does not exist.
[[nodiscard]] Result<std::vector<AloneCalls>> takeAloneTally(const std::string& path);

}  // namespace plova::ipam
