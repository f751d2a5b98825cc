// Version 1 of the exchange with the agent, byte for byte, as that
// version's encoders wrote it (af4c728's encodeRequest and encodeAnswer):
// for the tests that a newer side still meets plugins and agents of that
// version. Frozen: a new version adds fixtures of its own and leaves these
// as they are.
#pragma once

#include <string_view>

namespace plova::ipam::testing {

// A version-1 plugin's ADD: the JSON line, then the configuration.
inline constexpr std::string_view kV1RequestLine =
    R"({"args":"K8S_POD_NAMESPACE=web;K8S_POD_NAME=web-0","command":"ADD",)"
    R"("containerID":"c1","ifName":"eth0","netns":"/var/run/netns/cni-1",)"
    R"("netnsOverride":"","path":"/opt/cni/bin","stdinLength":39})";
inline constexpr std::string_view kV1Config = R"({"cniVersion":"1.0.0","name":"plova"})"
                                              "\n\xff";

// A version-1 agent's answer after its kAccepted and the plugin's kGo: the
// JSON line (error and log records), then what the handler printed.
inline constexpr std::string_view kV1Answer =
    R"({"error":{"code":11,"details":"try again","msg":"plova-ipam/add: busy"},)"
    R"("log":"time=t level=info msg=x\n"})"
    "\n"
    R"({"cniVersion":"1.0.0"})";

}  // namespace plova::ipam::testing
