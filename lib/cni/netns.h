// The identity of a network namespace file: its device and inode.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/base/error.h"

namespace plova::cni {

inline constexpr const char* kOwnNetnsPath = "/proc/self/ns/net";

struct NamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const NamespaceId&, const NamespaceId&) = default;
};

// Opens `path` and reads its identity.
[[nodiscard]] Result<NamespaceId> namespaceId(const std::string& path);

}  // namespace plova::cni
