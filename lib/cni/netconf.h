// The standard CNI network configuration object, as far as an IPAM plugin
// reads it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/cni/json.h"

namespace plova::cni {

struct Dns {
  std::vector<std::string> nameservers;
  std::string domain;
  std::vector<std::string> search;
  std::vector<std::string> options;

  bool empty() const {
    return nameservers.empty() && domain.empty() && search.empty() && options.empty();
  }
  friend bool operator==(const Dns&, const Dns&) = default;
};

struct IPAMConf {
  std::string type;
  friend bool operator==(const IPAMConf&, const IPAMConf&) = default;
};

struct NetConf {
  std::string cni_version;
  std::string name;
  std::string type;
  std::map<std::string, bool> capabilities;
  IPAMConf ipam;
  Dns dns;
  Json prev_result;        // null when absent
  Json valid_attachments;  // "cni.dev/valid-attachments"; null when absent
  // Addresses asked for: by the runtime through the "ips" capability
  // ("runtimeConfig": {"ips": [...]}), and in the configuration itself
  // ("args": {"cni": {"ips": [...]}}).
  std::vector<std::string> runtime_ips;
  std::vector<std::string> args_ips;
};

// Keys match without regard to letter case, unknown keys are ignored, missing
// or null ones leave their field empty; a value of the wrong type fails.
[[nodiscard]] Result<NetConf> decodeNetConf(std::string_view text);

}  // namespace plova::cni
