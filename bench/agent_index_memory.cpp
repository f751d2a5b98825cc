// What the node agent's index costs in memory: a Lease list of N items in
// the API server's JSON form (with managed fields, as the server sends
// them) decoded and loaded into an index the way the agent's list does,
// then the heap in use and this process's resident set. Prints
// "leases heap-bytes bytes-per-lease rss-kib" lines, one per count.
//
//   bench_agent_index_memory [N...]   (default 0 10000 100000)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/plova-ipam-agent/index.h"
#include "cmd/plova-ipam/list_decode.h"

namespace {

using namespace plova;

// Lease i as the server lists it: the address 198.18.0.2 up, a container ID
// of 64 hex digits, a server-made UID and managed fields.
std::string listBody(std::size_t n) {
  std::string body = R"({"apiVersion":"ipam.plova.dev/v1","kind":"LeaseList",)"
                     R"("metadata":{"resourceVersion":"123456"},"items":[)";
  char item[1024];
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t a = i + 2;
    const unsigned b = 18 + static_cast<unsigned>(a / 65536);
    const unsigned c = static_cast<unsigned>(a / 256 % 256);
    const unsigned d = static_cast<unsigned>(a % 256);
    std::snprintf(
        item, sizeof item,
        R"(%s{"apiVersion":"ipam.plova.dev/v1","kind":"Lease","metadata":{"name":"198-%u-%u-%u",)"
        R"("uid":"%08zx-1c2d-4e5f-8a9b-0c1d2e3f4a5b","resourceVersion":"%zu","generation":1,)"
        R"("creationTimestamp":"2026-12-01T10:00:00Z","managedFields":[{"manager":"plova-ipam",)"
        R"("operation":"Update","apiVersion":"ipam.plova.dev/v1","time":"2026-12-01T10:00:00Z",)"
        R"("fieldsType":"FieldsV1","fieldsV1":{"f:spec":{".":{},"f:agent":{},"f:for":{},)"
        R"("f:ip":{},"f:lastAssigned":{}}}}]},"spec":{"ip":"198.%u.%u.%u",)"
        R"("for":"%016zx6f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccdd",)"
        R"("agent":"cni/plova-ipam/node-%zu","lastAssigned":"2026-12-01T10:00:00Z"}})",
        i == 0 ? "" : ",", b, c, d, i, 1000 + i, b, c, d, i, i % 50);
    body += item;
  }
  body += "]}";
  return body;
}

long rssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {0, 10000, 100000};
  for (std::size_t n : counts) {
    auto index = std::make_unique<agent::Index>();
    ::malloc_trim(0);
    const std::size_t before = ::mallinfo2().uordblks;
    {
      const std::string body = listBody(n);
      auto list = ipam::decodeLeaseList(body);
      if (!list) {
        std::fprintf(stderr, "decoding: %s\n", list.error().message().c_str());
        return 1;
      }
      index->replaceLeases(list->items ? std::move(*list->items) : std::vector<v1::Lease>{});
    }
    ::malloc_trim(0);  // as the agent does after a list
    const std::size_t heap = ::mallinfo2().uordblks - before;
    const long rss = rssKib();
    if (index->leases().size() != n) {
      std::fprintf(stderr, "the index holds %zu Leases, not %zu\n", index->leases().size(), n);
      return 1;
    }
    std::printf("%zu %zu %.0f %ld\n", n, heap, n ? static_cast<double>(heap) / n : 0.0, rss);
    std::fflush(stdout);
  }
  return 0;
}
