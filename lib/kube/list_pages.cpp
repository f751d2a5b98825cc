/*
 * Walks a list page by page in an inner loop, while an outer loop begins it anew after an expired
 * token; the PagedList's functions do the sending and decoding, and pageFetcher makes the sending
 * one from a KubeClient.
 */
#include "lib/kube/list_pages.h"

#include <fmt/core.h>

#include "lib/kube/status_error.h"

namespace plova::kube {

Status listPages(const PagedList& list, ListOptions options) {
  if (options.limit <= 0) options.limit = kDefaultPageSize;
  for (int start = 1;; ++start) {
    options.continue_token.clear();
    list.start();
    std::size_t pages = 0;
    for (;;) {
      auto answer = list.fetch(options);
      if (!answer) {
        // Only a continued page can expire; a first page's 410 is an error.
        if (!options.continue_token.empty() && codeOf(answer.error()) == 410 &&
            start < kMaxListStarts) {
          break;
        }
        // The last start's expired token ends here too: with start at 3, 3 < 3 is false.
        return fail(std::move(answer).error().context(fmt::format(
            "listing page {} (start {} of at most {})", pages + 1, start, kMaxListStarts)));
      }
      ++pages;
      options.continue_token = PLOVA_TRY(list.page(std::move(*answer)));
      if (options.continue_token.empty()) return {};
    }
  }
}

std::function<Result<RawAnswer>(const ListOptions&)> pageFetcher(
    KubeClient& client, const GroupVersionKind& gvk, std::chrono::seconds page_timeout) {
  // The client is held by reference and must outlive the returned function; gvk is copied.
  return [&client, gvk, page_timeout](const ListOptions& options) {
    return client.listRaw(Context::background().withTimeout(page_timeout), gvk, options);
  };
}

}  // namespace plova::kube
