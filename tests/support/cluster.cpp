/*
 * Connects integration tests to a local control plane: the port and bearer tokens are read once
 * from the env file in the state folder, then used for HTTPS requests through libcurl. The helpers
 * that create and remove Ranges act as the admin through the shared Cluster::get() instance. An
 * HTTP error status comes back in the reply for the test to judge, while a transport failure
 * throws.
 */
#include "tests/support/cluster.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace plova::testing {
namespace {

// Splits each line at its first '=', so "A=b=c" gives A the value "b=c"; lines without one are
// skipped and a repeated key keeps its last value. An unreadable file gives an empty map, which
// get() reports through the absent API_PORT.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// libcurl may call this several times for one response, so it appends. Returning any count other
// than size * n would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::string clusterDir() {
  const char* dir = std::getenv("PLOVA_CLUSTER_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp/plova-ipam-cluster";
}

const Cluster& Cluster::get() {
  // Initialised once, even with concurrent first callers. If the lambda throws, the static stays
  // uninitialised and the next call reads the file again.
  static const Cluster cluster = [] {
    Cluster c;
    c.dir_ = clusterDir();
    auto env = readEnvFile(c.dir_ + "/env");
    if (env["API_PORT"].empty()) {
      throw std::runtime_error("the local control plane is not up (scripts/cluster.sh up)");
    }
    c.server_ = "https://127.0.0.1:" + env["API_PORT"];
    c.admin_token_ = env["ADMIN_TOKEN"];
    c.node_token_ = env["NODE_TOKEN"];
    c.agent_token_ = env["AGENT_TOKEN"];
    return c;
  }();
  return cluster;
}

std::string Cluster::kubeconfig(Identity who) const {
  switch (who) {
    case Identity::kAdmin:
      return dir_ + "/admin.kubeconfig";
    case Identity::kNode:
      return dir_ + "/node.kubeconfig";
    case Identity::kCert:
      return dir_ + "/cert.kubeconfig";
    case Identity::kAgent:
      return dir_ + "/agent.kubeconfig";
  }
  return "";
}

HttpReply Cluster::request(Identity who, const std::string& method, const std::string& path,
                           const std::string& body) const {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  const std::string url = server_ + path;
  // A certificate identity has no bearer token; without this check the selection below would give
  // it the node token.
  if (who == Identity::kCert) throw std::runtime_error("raw requests use token identities");
  const std::string& token = who == Identity::kAdmin   ? admin_token_
                             : who == Identity::kAgent ? agent_token_
                                                       : node_token_;
  const std::string auth = "Authorization: Bearer " + token;
  const std::string ca = dir_ + "/certs/apiserver.crt";
  curl_slist* headers = nullptr;
  // curl_slist_append copies each string, but the list itself must live until the transfer ends,
  // so it is freed only after curl_easy_perform.
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // CURLOPT_POSTFIELDS alone would imply POST; CURLOPT_CUSTOMREQUEST keeps the caller's method.
  // libcurl does not copy the body, which must outlive the transfer.
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  // A 404 or 409 is still CURLE_OK here and lands in the status.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("request ") + method + " " + url + ": " +
                             curl_easy_strerror(rc));
  }
  return reply;
}

HttpReply createRange(const std::string& name, const std::string& network,
                      const std::string& gateway, const std::string& from,
                      const std::string& to) {
  nlohmann::json spec = {{"type", "IPv4"}, {"network", network}, {"gateway", gateway}};
  // The extra braces make an array of one object: [{"from": ..., "to": ...}]. With an empty
  // `from`, `to` is ignored and the spec has no "ranges" key.
  if (!from.empty()) spec["ranges"] = {{{"from", from}, {"to", to}}};
  const nlohmann::json range = {{"apiVersion", "ipam.plova.dev/v1"},
                                {"kind", "Range"},
                                {"metadata", {{"name", name}}},
                                {"spec", spec}};
  return Cluster::get().request(Identity::kAdmin, "POST", kRangesPath, range.dump());
}

void removeRange(const std::string& name, const std::function<bool(const std::string&)>& owned) {
  const Cluster& cluster = Cluster::get();
  // With exceptions off, a body that is not JSON parses to a discarded value, is_object() is
  // false, and only the Range is deleted.
  const auto listed = nlohmann::json::parse(cluster.request(Identity::kAdmin, "GET", kLeasesPath).body,
                                            nullptr, /*allow_exceptions=*/false);
  if (listed.is_object() && listed.contains("items") && listed["items"].is_array()) {
    for (const auto& item : listed["items"]) {
      const auto spec = item.value("spec", nlohmann::json::object());
      const auto meta = item.value("metadata", nlohmann::json::object());
      if (!owned(spec.value("for", ""))) continue;
      // Reply statuses are not looked at, so deleting an object that is already gone does not
      // throw.
      cluster.request(Identity::kAdmin, "DELETE", std::string(kLeasesPath) + "/" + meta.value("name", ""));
    }
  }
  cluster.request(Identity::kAdmin, "DELETE", std::string(kRangesPath) + "/" + name);
}

}  // namespace plova::testing
