#include "cmd/plova-ipam-agent/follow.h"

#include <algorithm>
#include <thread>

namespace plova::agent {
namespace {

constexpr auto kPageTimeout = std::chrono::seconds(60);
constexpr auto kMinBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(10000);

}  // namespace

std::string textAt(const nlohmann::json& object, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &object;
  for (std::string_view key : path) {
    if (!at->is_object()) return "";
    auto next = at->find(std::string(key));
    if (next == at->end()) return "";
    at = &*next;
  }
  return at->is_string() ? at->get<std::string>() : "";
}

void follow(kube::KubeClient& client, const Followed& kind, const std::atomic<bool>& stop,
            const std::function<void(std::string_view msg, std::string_view error)>& warn,
            std::chrono::seconds watch_timeout, std::int64_t page_size) {
  auto backoff = kMinBackoff;
  auto pause = [&] {
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
  };
  std::string version;
  bool listed = false;
  while (!stop) {
    if (!listed) {
      kube::ListOptions options = kind.options;
      options.limit = page_size;
      auto got = kube::listPages({.fetch = kube::pageFetcher(client, kind.gvk, kPageTimeout),
                                  .start = [&] { kind.start(); },
                                  .page = [&](kube::RawAnswer answer) -> Result<std::string> {
                                    nlohmann::json page =
                                        PLOVA_TRY(kube::decodeListAnswer(answer.path, answer.body));
                                    answer = {};
                                    // Every page carries the snapshot's version.
                                    version = versionOf(page);
                                    kind.listed(page["items"]);
                                    return textAt(page, "metadata", "continue");
                                  }},
                                 options);
      if (!got) {
        warn("unable to list " + kind.gvk.kind + "s", got.error().message());
        pause();
        continue;
      }
      kind.finish();
      listed = true;
      backoff = kMinBackoff;
    }
    const auto ctx =
        kube::Context::background().withTimeout(watch_timeout + std::chrono::seconds(30));
    auto watched = client.watch(ctx, kind.gvk, kind.options, version, watch_timeout,
                                [&](kube::WatchEvent event) -> Status {
                                  const std::string v = versionOf(event.object);
                                  if (event.type != "BOOKMARK") kind.apply(event);
                                  if (!v.empty()) version = v;
                                  backoff = kMinBackoff;
                                  return {};
                                });
    if (watched) continue;
    if (watched.error().is(kube::kWatchExpired)) {
      warn("watch of " + kind.gvk.kind + "s expired, listing afresh", watched.error().message());
      listed = false;
      continue;
    }
    warn("watch of " + kind.gvk.kind + "s ended", watched.error().message());
    pause();
  }
}

}  // namespace plova::agent
