// A list taken in pages, so that no answer holds more than one page of
// items: each page is asked for with the continue token of the one before
// and handed on as it arrives. The pages form one snapshot (the token keeps
// the first page's version); when the server has compacted that version
// away (410 on a continue), the list starts again from a first page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/base/error.h"
#include "lib/kube/client.h"

namespace plova::kube {

// A page of 500 items: a page's answer and its decoded objects stay in the
// tens to hundreds of KiB, while a list of 1,000,000 items takes 2,000
// requests, a few seconds of round trips on a server's loopback or LAN.
inline constexpr std::int64_t kDefaultPageSize = 500;

// How often a list starts afresh after expired continue tokens before it
// fails: each start takes a new snapshot, so only a list slower than the
// server's compaction interval (5 minutes by default) keeps failing.
inline constexpr int kMaxListStarts = 3;

struct PagedList {
  // Sends one request with these options (limit and continue set).
  std::function<Result<RawAnswer>(const ListOptions& options)> fetch{};
  // A list begins, or begins again after an expired token: what earlier
  // pages gave belongs to a snapshot that is gone.
  std::function<void()> start{};
  // Takes one page's answer; returns its continue token (empty: the last).
  std::function<Result<std::string>(RawAnswer answer)> page{};
};

// `options.limit` 0 takes kDefaultPageSize.
Status listPages(const PagedList& list, ListOptions options);

// The client's listRaw as a PagedList's fetch, each page with its own
// deadline of `page_timeout` from when it is asked for.
std::function<Result<RawAnswer>(const ListOptions&)> pageFetcher(KubeClient& client,
                                                                 const GroupVersionKind& gvk,
                                                                 std::chrono::seconds page_timeout);

}  // namespace plova::kube
