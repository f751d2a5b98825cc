/*
 * Runs a loop that turns a paged list and a series of watches into calls on the caller's copy.
 * decodeListPage drops unwanted item fields during the parse, and each page's items go to the copy
 * at once. `version` ties the phases together: pages set it, watch events move it on, and the next
 * watch starts from it. `listed` decides which phase a round takes.
 */
#include "cmd/plova-ipam-agent/follow.h"

#include <algorithm>
#include <thread>

namespace plova::agent {
namespace {

constexpr auto kPageTimeout = std::chrono::seconds(60);
constexpr auto kMinBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(10000);

}  // namespace

Result<nlohmann::json> decodeListPage(std::string_view path, std::string_view body,
                                      const ItemFields& fields) {
  // An empty map would make the callback below reject every item key, so "no filter" takes the
  // plain decoder instead.
  if (fields.empty()) return kube::decodeListAnswer(path, body);
  // Depth 1 holds the list's keys, 2 the items, 3 an item's keys and 4
  // the keys within them. Keys elsewhere (the list's own metadata) stay.
  bool in_items = false;
  const std::set<std::string>* within = nullptr;  // the item key's kept keys
  auto keep = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event != nlohmann::json::parse_event_t::key || !parsed.is_string()) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == 1) {
      in_items = key == "items";
      return true;
    }
    if (!in_items) return true;
    if (depth == 3) {
      auto it = fields.find(key);
      within = it == fields.end() ? nullptr : &it->second;
      return within != nullptr;
    }
    // An empty set keeps the whole section. Deeper keys always pass: with "annotations" kept in
    // metadata, its entries come along.
    if (depth == 4 && within != nullptr && !within->empty()) return within->contains(key);
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(body, keep, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return failf("unable to decode the answer to GET {}", path);
  }
  auto items = doc.find("items");
  if (items == doc.end() || items->is_null()) {
    doc["items"] = nlohmann::json::array();
  } else if (!items->is_array()) {
    return failf("unable to decode the answer to GET {}: items is not a list", path);
  }
  return doc;
}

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
  // Sleeps before it doubles: 100, 200, 400 ... 6400 ms, then 10000, since 12800 is over the cap.
  // `stop` is not looked at during the sleep.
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
      auto got = kube::listPages(
          {.fetch = kube::pageFetcher(client, kind.gvk, kPageTimeout),
           .start = [&] { kind.start(); },
           .page = [&](kube::RawAnswer answer) -> Result<std::string> {
             nlohmann::json page = PLOVA_TRY(decodeListPage(answer.path, answer.body, kind.fields));
             answer = {};
             // Every page carries the snapshot's version.
             version = versionOf(page);
             kind.listed(page["items"]);
             return textAt(page, "metadata", "continue");
           }},
          options);
      // Pages taken so far stay with the caller's copy without a `finish`; `listed` is still
      // false, so the next round lists from the beginning.
      if (!got) {
        warn("unable to list " + kind.gvk.kind + "s", got.error().message());
        pause();
        continue;
      }
      kind.finish();
      // Told after `finish`, so a list's version is not announced before the copy is whole.
      if (kind.reached) kind.reached(version);
      listed = true;
      backoff = kMinBackoff;
    }
    // The deadline lies 30 s past the watch's own timeout (330 s for the default 300), so a watch
    // that ends on time does not meet it.
    const auto ctx =
        kube::Context::background().withTimeout(watch_timeout + std::chrono::seconds(30));
    auto watched = client.watch(ctx, kind.gvk, kind.options, version, watch_timeout,
                                [&](kube::WatchEvent event) -> Status {
                                  const std::string v = versionOf(event.object);
                                  if (event.type != "BOOKMARK") kind.apply(event);
                                  if (!v.empty()) {
                                    // Moved on after `apply`, so a later watch resumes after the
                                    // events the copy has taken. An event without a version leaves
                                    // it where it was.
                                    version = v;
                                    if (kind.reached) kind.reached(v);
                                  }
                                  // An event shows that the server answers, so the next failure
                                  // waits 100 ms again.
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
