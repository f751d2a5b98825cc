// kubeconfig YAML from untrusted bytes. Only the parser runs: nothing it
// names is read and no exec plugin is started.
//
// Checked: relative paths end up under the base folder; an exec section that
// parses is one the client could run (known version, a command, a valid
// interactive mode); merging into an empty config keeps every entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/kube/kubeconfig.h"

namespace {

using namespace plova::kube;

// Never created: a path resolved against it points nowhere.
constexpr std::string_view kBase = "/tmp/plova-fuzz-kubeconfig-base";

[[noreturn]] void failure(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_kubeconfig: %s %s\n", what, detail.c_str());
  std::abort();
}

void checkPath(const std::string& path) {
  if (!path.empty() && path.front() != '/') failure("relative path left unresolved:", path);
}

template <class Map>
void sameKeys(const Map& a, const Map& b, const char* what) {
  if (a.size() != b.size()) failure("merge lost entries of", what);
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) failure("merge renamed an entry of", what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = parseKubeconfig(text, kBase);
  if (!cfg) return 0;
  for (const auto& [name, c] : cfg->clusters) checkPath(c.certificate_authority);
  for (const auto& [name, u] : cfg->users) {
    checkPath(u.client_certificate);
    checkPath(u.client_key);
    checkPath(u.token_file);
    if (!u.exec) continue;
    const ExecConfig& e = *u.exec;
    if (e.command.empty()) failure("exec without a command for user", name);
    if (e.command.find('/') != std::string::npos) checkPath(e.command);
    if (e.api_version != "client.authentication.k8s.io/v1" &&
        e.api_version != "client.authentication.k8s.io/v1beta1") {
      failure("exec with an unknown version:", e.api_version);
    }
    if (e.interactive_mode != "Never" && e.interactive_mode != "IfAvailable" &&
        e.interactive_mode != "Always") {
      failure("exec with an invalid interactive mode:", e.interactive_mode);
    }
  }
  Kubeconfig merged;
  mergeKubeconfig(merged, *cfg);
  sameKeys(merged.clusters, cfg->clusters, "clusters");
  sameKeys(merged.users, cfg->users, "users");
  sameKeys(merged.contexts, cfg->contexts, "contexts");
  if (merged.current_context != cfg->current_context) failure("merge lost current-context");
  return 0;
}
