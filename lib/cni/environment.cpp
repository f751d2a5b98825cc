/*
 * Collects the CNI variables into a command and a CmdArgs and refuses values that break the naming
 * rules. readEnvironment() walks a table that ties a variable to its field and to the commands
 * that need it, held as a bit mask. Values of needed variables go through the validators on the
 * way, and missing names are reported after the walk. The lookup is passed in, so only
 * processGetenv() touches the process environment.
 */
#include "lib/cni/environment.h"

#include <cstdlib>
#include <vector>

#include <fmt/core.h>

namespace plova::cni {

namespace {

// In bytes: Linux's IFNAMSIZ of 16 less the terminating zero.
constexpr std::size_t kMaxInterfaceName = 15;

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// White space of Unicode at s[i] (UTF-8); its length in `len`.
bool spaceAt(std::string_view s, std::size_t i, std::size_t& len) {
  // Past the end this gives 0, which matches none of the tested bytes, so a sequence cut off by
  // the end is not white space.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  len = 1;
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  // U+0085 and the no-break space U+00A0.
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) {
    len = 2;
    return true;
  }
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) {  // U+1680
    len = 3;
    return true;
  }
  if (c == 0xE2 && b(i + 1) == 0x80) {  // U+2000-200A, 2028, 2029, 202F
    const unsigned char d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) {
      len = 3;
      return true;
    }
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) {  // U+205F
    len = 3;
    return true;
  }
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) {  // U+3000
    len = 3;
    return true;
  }
  return false;
}

// One bit per command, so a mask can hold a set: kAdd | kCheck | kDel is 7.
enum Need : unsigned { kAdd = 1, kCheck = 2, kDel = 4, kGc = 8, kStatus = 16 };

unsigned commandBit(std::string_view cmd) {
  if (cmd == "ADD") return kAdd;
  if (cmd == "CHECK") return kCheck;
  if (cmd == "DEL") return kDel;
  if (cmd == "GC") return kGc;
  if (cmd == "STATUS") return kStatus;
  // A missing or unknown command shares no bit with any mask, so only CNI_COMMAND itself is then
  // required.
  return 0;
}

}  // namespace

Getenv processGetenv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

bool validName(std::string_view name) {
  if (name.empty() || !alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::expected<void, PluginError> validateContainerID(std::string_view id) {
  if (!validName(id)) {
    return std::unexpected(
        PluginError{kErrInvalidEnvironment, "invalid characters in containerID", std::string(id)});
  }
  return {};
}

// An empty name passes here; readEnvironment() reports it as missing before it would call this.
std::expected<void, PluginError> validateInterfaceName(std::string_view name) {
  if (name.size() > kMaxInterfaceName) {
    return std::unexpected(PluginError{
        kErrInvalidEnvironment, "interface name is too long",
        fmt::format("interface name should be less than {} characters", kMaxInterfaceName + 1)});
  }
  if (name == "." || name == "..") {
    return std::unexpected(PluginError{kErrInvalidEnvironment, "interface name is . or ..", ""});
  }
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 1;
    if (name[i] == '/' || name[i] == ':' || spaceAt(name, i, len)) {
      return std::unexpected(PluginError{kErrInvalidEnvironment,
                                         "interface name contains / or : or whitespace characters",
                                         ""});
    }
    i += len;
  }
  return {};
}

std::expected<Environment, PluginError> readEnvironment(const Getenv& getenv) {
  struct Var {
    const char* name;
    std::string CmdArgs::*field;  // null for CNI_COMMAND
    unsigned required;
  };
  constexpr unsigned kAll = kAdd | kCheck | kDel | kGc | kStatus;
  // The order of the rows is the order of names in the error. It also decides which problem is
  // reported: an invalid container id returns before a missing CNI_PATH is seen.
  const Var vars[] = {
      {"CNI_COMMAND", nullptr, 0},
      {"CNI_CONTAINERID", &CmdArgs::container_id, kAdd | kCheck | kDel},
      {"CNI_NETNS", &CmdArgs::netns, kAdd | kCheck},
      {"CNI_IFNAME", &CmdArgs::if_name, kAdd | kCheck | kDel},
      {"CNI_ARGS", &CmdArgs::args, 0},
      {"CNI_PATH", &CmdArgs::path, kAll},
      {"CNI_NETNS_OVERRIDE", &CmdArgs::netns_override, 0},
  };
  Environment env;
  env.command = getenv("CNI_COMMAND").value_or("");
  const unsigned bit = commandBit(env.command);
  std::vector<std::string> missing;
  for (const Var& v : vars) {
    const std::string value = getenv(v.name).value_or("");
    // CNI_COMMAND has mask 0 and is required by its null field, since without a command there is
    // no bit to match.
    const bool required = v.field == nullptr || (v.required & bit) != 0;
    if (value.empty()) {
      if (required) missing.emplace_back(v.name);
      continue;
    }
    if (v.field == nullptr) continue;
    // Stored even when the command does not need it, but then unchecked: GC keeps a container id
    // of "bad id".
    env.args.*v.field = value;
    if (!required) continue;
    if (v.field == &CmdArgs::container_id) {
      if (auto ok = validateContainerID(value); !ok) return std::unexpected(ok.error());
    } else if (v.field == &CmdArgs::if_name) {
      if (auto ok = validateInterfaceName(value); !ok) return std::unexpected(ok.error());
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ",") + n;
    return std::unexpected(PluginError{
        kErrInvalidEnvironment, fmt::format("required env variables [{}] missing", names), ""});
  }
  return env;
}

}  // namespace plova::cni
