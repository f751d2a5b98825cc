// Runs the real plova-ipam binary for the reliability tests and reads what
// it leaves behind: the CNI error object on standard output and the Leases
// in the cluster.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/cluster.h"
#include "tests/support/process.h"

namespace plova::testing {

inline const std::string kPluginPath = PLOVA_BINARY_DIR "/cmd/plova-ipam/plova-ipam";

// The CNI environment of one invocation; the namespace check is off.
std::map<std::string, std::string> cniEnv(const std::string& command, const std::string& container,
                                          const std::string& kubeconfig);

struct TimedRun {
  ProcessResult result;
  std::chrono::milliseconds elapsed{0};
};

// Runs the plugin to the end and measures how long it took.
TimedRun runPlugin(std::map<std::string, std::string> env, std::string stdin_data,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Ended by itself with status 0 or 1, not by a signal.
::testing::AssertionResult endedCleanly(const ProcessResult& r);

struct ErrorObject {
  unsigned code = 0;
  std::string msg;
  std::string details;
};

// The printed CNI error object: one compact JSON object, valid UTF-8, keys
// "code" (unsigned), "msg" (not empty) and "details" (only when not empty)
// in that order, nothing else and no line break. Adds a test failure and
// gives nothing when `out` is not that.
std::optional<ErrorObject> errorObject(const std::string& out);

struct LeaseView {
  std::string name;
  std::string ip;
  std::string container;  // spec.for
  std::string resource_version;
};

// Every Lease in the cluster, read as the admin.
std::vector<LeaseView> allLeases();

// No address held by two Leases, no container holding two, every Lease named
// after its address.
void expectLeaseInvariants(const std::vector<LeaseView>& leases);

// The Lease name of a dotted IPv4 address.
std::string leaseName(const std::string& ip);

}  // namespace plova::testing
