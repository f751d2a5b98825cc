/*
 * Turns kubeconfig YAML into a Kubeconfig and resolves its current context to a RestConfig. The
 * parsing helpers throw on a bad field, and parseKubeconfig turns that and YAML errors into failed
 * Results. Relative paths are resolved during parsing, while the file's own directory is known, so
 * configs from different directories can be merged afterwards. References between contexts,
 * clusters and users are checked only in restConfigFromKubeconfig, which is also where
 * certificate, key and token files are read.
 */
#include "lib/kube/kubeconfig.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "lib/kube/base64.h"
#include "lib/kube/file_util.h"

namespace plova::kube {
namespace {

// A field of the wrong shape; caught at the edge of parseKubeconfig.
struct FieldError {
  // Starts with the path of the field, such as `users["u"].user.exec.command: missing`, and
  // becomes the Error text unchanged.
  std::string text;
};

// Absent, null and empty all give "", so callers cannot tell them apart. An unquoted number is a
// scalar too: `token: 12345` reads as "12345". A list or mapping is an error.
std::string str(const YAML::Node& map, const char* key, const std::string& where) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return "";
  if (!n.IsScalar()) throw FieldError{fmt::format("{}.{}: expected a string", where, key)};
  return n.as<std::string>();
}

bool flag(const YAML::Node& map, const char* key, const std::string& where) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return false;
  bool v = false;
  // decode reports failure by its return value, where as<bool>() would throw a YAML exception that
  // does not name the field.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) {
    throw FieldError{fmt::format("{}.{}: expected true or false", where, key)};
  }
  return v;
}

std::string data(const YAML::Node& map, const char* key, const std::string& where) {
  std::string raw = str(map, key, where);
  if (raw.empty()) return raw;
  auto decoded = base64Decode(raw);
  if (!decoded) throw FieldError{fmt::format("{}.{}: {}", where, key, decoded.error().message())};
  return *decoded;
}

// Calls fn(name, body, where) for each {name, <body_key>} entry of a list.
template <class Fn>
void eachNamed(const YAML::Node& root, const char* list, const char* body_key, Fn fn) {
  YAML::Node items = root[list];
  if (!items || items.IsNull()) return;
  if (!items.IsSequence()) throw FieldError{fmt::format("{}: expected a list", list)};
  // The index identifies an entry until its name is known; after that the name does. The same
  // entry is `users[0]` while its name is missing and `users["u"].user` in later errors.
  for (size_t i = 0; i < items.size(); ++i) {
    YAML::Node item = items[i];
    std::string where = fmt::format("{}[{}]", list, i);
    if (!item.IsMap()) throw FieldError{fmt::format("{}: expected a mapping", where)};
    std::string name = str(item, "name", where);
    if (name.empty()) throw FieldError{fmt::format("{}: missing name", where)};
    where = fmt::format("{}[\"{}\"].{}", list, name, body_key);
    YAML::Node body = item[body_key];
    if (body && !body.IsNull() && !body.IsMap()) {
      throw FieldError{fmt::format("{}: expected a mapping", where)};
    }
    // A missing body is passed as an empty mapping, so an entry with just `name: u` gives a user
    // without credentials and not an error.
    fn(name, body ? body : YAML::Node(YAML::NodeType::Map), where);
  }
}

ExecConfig parseExec(const YAML::Node& n, const std::string& where, std::string_view dir) {
  ExecConfig e;
  e.api_version = str(n, "apiVersion", where);
  if (e.api_version != "client.authentication.k8s.io/v1" &&
      e.api_version != "client.authentication.k8s.io/v1beta1") {
    throw FieldError{
        fmt::format("{}.apiVersion: unsupported exec plugin version \"{}\" (use "
                    "client.authentication.k8s.io/v1 or v1beta1)",
                    where, e.api_version)};
  }
  e.command = str(n, "command", where);
  if (e.command.empty()) throw FieldError{fmt::format("{}.command: missing", where)};
  // A command given as a relative path is relative to the kubeconfig; a bare
  // name is looked up in PATH.
  if (e.command.find('/') != std::string::npos) e.command = resolvePath(e.command, dir);
  if (YAML::Node args = n["args"]; args && !args.IsNull()) {
    if (!args.IsSequence()) throw FieldError{fmt::format("{}.args: expected a list", where)};
    for (const auto& a : args) {
      // Numbers and booleans pass as their text, so `- 5` becomes "5"; a null item is not a scalar
      // and is refused.
      if (!a.IsScalar()) throw FieldError{fmt::format("{}.args: expected strings", where)};
      e.args.push_back(a.as<std::string>());
    }
  }
  if (YAML::Node env = n["env"]; env && !env.IsNull()) {
    if (!env.IsSequence()) throw FieldError{fmt::format("{}.env: expected a list", where)};
    for (size_t i = 0; i < env.size(); ++i) {
      std::string w = fmt::format("{}.env[{}]", where, i);
      if (!env[i].IsMap()) throw FieldError{fmt::format("{}: expected a mapping", w)};
      std::string name = str(env[i], "name", w);
      if (name.empty()) throw FieldError{fmt::format("{}: missing name", w)};
      // A missing value gives an empty string, and the order and any repeated names are kept.
      e.env.emplace_back(name, str(env[i], "value", w));
    }
  }
  e.install_hint = str(n, "installHint", where);
  e.provide_cluster_info = flag(n, "provideClusterInfo", where);
  e.interactive_mode = str(n, "interactiveMode", where);
  if (e.interactive_mode.empty()) {
    // v1 requires the field; v1beta1 defaults to IfAvailable.
    if (e.api_version == "client.authentication.k8s.io/v1") {
      throw FieldError{fmt::format("{}.interactiveMode: must be set for {}", where, e.api_version)};
    }
    e.interactive_mode = "IfAvailable";
  }
  // Runs after the default is filled in, so one check covers both the given and the defaulted
  // value.
  if (e.interactive_mode != "Never" && e.interactive_mode != "IfAvailable" &&
      e.interactive_mode != "Always") {
    throw FieldError{
        fmt::format("{}.interactiveMode: invalid value \"{}\"", where, e.interactive_mode)};
  }
  return e;
}

Kubeconfig parseRoot(const YAML::Node& root, std::string_view dir) {
  Kubeconfig cfg;
  if (!root || root.IsNull()) return cfg;  // an empty file is an empty config
  if (!root.IsMap()) throw FieldError{"expected a mapping at the top level"};
  cfg.current_context = str(root, "current-context", "config");
  eachNamed(root, "clusters", "cluster",
            [&](const std::string& name, const YAML::Node& n, const std::string& where) {
              KubeCluster c;
              c.server = str(n, "server", where);
              c.certificate_authority = resolvePath(str(n, "certificate-authority", where), dir);
              c.certificate_authority_data = data(n, "certificate-authority-data", where);
              c.insecure_skip_tls_verify = flag(n, "insecure-skip-tls-verify", where);
              c.tls_server_name = str(n, "tls-server-name", where);
              c.proxy_url = str(n, "proxy-url", where);
              // With two entries of the same name the first stays and the later one is dropped
              // without an error, the same rule that mergeKubeconfig applies between files.
              cfg.clusters.try_emplace(name, std::move(c));
            });
  eachNamed(root, "users", "user",
            [&](const std::string& name, const YAML::Node& n, const std::string& where) {
              KubeUser u;
              u.client_certificate = resolvePath(str(n, "client-certificate", where), dir);
              u.client_certificate_data = data(n, "client-certificate-data", where);
              u.client_key = resolvePath(str(n, "client-key", where), dir);
              u.client_key_data = data(n, "client-key-data", where);
              u.token = str(n, "token", where);
              u.token_file = resolvePath(str(n, "tokenFile", where), dir);
              u.username = str(n, "username", where);
              u.password = str(n, "password", where);
              if (YAML::Node e = n["exec"]; e && !e.IsNull()) {
                if (!e.IsMap()) throw FieldError{fmt::format("{}.exec: expected a mapping", where)};
                u.exec = parseExec(e, where + ".exec", dir);
              }
              cfg.users.try_emplace(name, std::move(u));
            });
  // The cluster and user names are not looked up here, because a context may refer to entries that
  // another merged file supplies.
  eachNamed(root, "contexts", "context",
            [&](const std::string& name, const YAML::Node& n, const std::string& where) {
              cfg.contexts.try_emplace(
                  name, KubeContext{str(n, "cluster", where), str(n, "user", where)});
            });
  return cfg;
}

// Data wins over the file it could have been read from.
Result<std::string> dataOrFile(const std::string& data, const std::string& file) {
  // With neither given the result is a successful empty string, which callers read as "not
  // configured".
  if (!data.empty() || file.empty()) return data;
  return readFile(file);
}

}  // namespace

Result<Kubeconfig> parseKubeconfig(std::string_view yaml, std::string_view dir) {
  try {
    return parseRoot(YAML::Load(std::string(yaml)), dir);
  } catch (const FieldError& e) {
    return fail(Error(e.text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return failf("yaml: {}", e.msg);
    return failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
}

Result<Kubeconfig> loadKubeconfigFile(const std::string& path) {
  std::string text = PLOVA_TRY(readFile(path));
  std::error_code ec;
  // An absolute directory keeps the resolved paths valid if the process later changes its working
  // directory. If absolute() fails, the directory is taken from the path as given.
  std::string dir = dirOf(std::filesystem::absolute(path, ec).string());
  if (ec) dir = dirOf(path);
  auto cfg = parseKubeconfig(text, dir);
  if (!cfg) return fail(cfg.error().context(fmt::format("error loading config file \"{}\"", path)));
  cfg->origin = path;
  return cfg;
}

// Call this in order of precedence, as `into` wins. Entries are taken whole, not field by field:
// if both have a user "u", the one in `from` is ignored even where it sets fields the other lacks.
// Origins are joined, so "/a" and "/b" become "/a:/b".
void mergeKubeconfig(Kubeconfig& into, const Kubeconfig& from) {
  for (const auto& [k, v] : from.clusters) into.clusters.try_emplace(k, v);
  for (const auto& [k, v] : from.users) into.users.try_emplace(k, v);
  for (const auto& [k, v] : from.contexts) into.contexts.try_emplace(k, v);
  if (into.current_context.empty()) into.current_context = from.current_context;
  if (!from.origin.empty()) into.origin += (into.origin.empty() ? "" : ":") + from.origin;
}

Result<RestConfig> restConfigFromKubeconfig(const Kubeconfig& config, const WarningSink& warn) {
  if (config.current_context.empty()) {
    return failf("no current-context is set in kubeconfig {}", config.origin);
  }
  auto ctx = config.contexts.find(config.current_context);
  if (ctx == config.contexts.end()) {
    return failf("context \"{}\" does not exist", config.current_context);
  }
  const std::string& cluster_name = ctx->second.cluster;
  auto cluster = config.clusters.find(cluster_name);
  if (cluster_name.empty() || cluster == config.clusters.end()) {
    return failf("cluster \"{}\" of context \"{}\" does not exist", cluster_name, ctx->first);
  }
  const KubeCluster& c = cluster->second;
  if (c.server.empty()) return failf("cluster \"{}\" has no server defined", cluster_name);

  RestConfig rc;
  rc.origin = config.origin;
  rc.host = c.server;
  while (rc.host.size() > 1 && rc.host.back() == '/') rc.host.pop_back();
  if (rc.host.find("://") == std::string::npos) rc.host = "https://" + rc.host;
  rc.tls_server_name = c.tls_server_name;
  rc.proxy_url = c.proxy_url;
  rc.insecure = c.insecure_skip_tls_verify;
  if (rc.insecure) {
    if (!c.certificate_authority.empty() || !c.certificate_authority_data.empty()) {
      return failf(
          "cluster \"{}\": specifying a root certificates file with the insecure flag "
          "is not allowed",
          cluster_name);
    }
    // The sink is optional; calling an empty one would fail.
    if (warn) {
      warn(
          fmt::format("insecure-skip-tls-verify is set for cluster \"{}\": the server's "
                      "certificate will not be verified",
                      cluster_name));
    }
  } else {
    // Without any CA this succeeds and leaves ca_data empty.
    auto ca = dataOrFile(c.certificate_authority_data, c.certificate_authority);
    if (!ca) return fail(ca.error().context(fmt::format("cluster \"{}\"", cluster_name)));
    rc.ca_data = std::move(*ca);
  }

  const std::string& user_name = ctx->second.user;
  // A context without a user is valid and gives a config with no credentials.
  if (user_name.empty()) return rc;
  auto user = config.users.find(user_name);
  if (user == config.users.end()) {
    return failf("user \"{}\" of context \"{}\" does not exist", user_name, ctx->first);
  }
  const KubeUser& u = user->second;
  auto where = [&](const Error& e) { return e.context(fmt::format("user \"{}\"", user_name)); };

  bool has_token = !u.token.empty() || !u.token_file.empty();
  bool has_basic = !u.username.empty() || !u.password.empty();
  // Both methods use the Authorization header, so a request can carry only one. A client
  // certificate works in the TLS layer and may be combined with either.
  if (has_token && has_basic) {
    return failf(
        "more than one authentication method found for user \"{}\"; found [token "
        "basicAuth], only one is allowed",
        user_name);
  }
  auto cert = dataOrFile(u.client_certificate_data, u.client_certificate);
  if (!cert) return fail(where(cert.error()));
  auto key = dataOrFile(u.client_key_data, u.client_key);
  if (!key) return fail(where(key.error()));
  // Compares the loaded contents, not the settings, so an empty certificate file beside a real key
  // is refused as well.
  if (cert->empty() != key->empty()) {
    return failf("user \"{}\": a client certificate needs its key and a key its certificate",
                 user_name);
  }
  rc.cert_data = std::move(*cert);
  rc.key_data = std::move(*key);
  // An inline token wins over tokenFile, which is then neither read nor passed on. From a file,
  // "abc\r\n" becomes "abc", and the path is passed on beside the value.
  if (!u.token.empty()) {
    rc.bearer_token = u.token;
  } else if (!u.token_file.empty()) {
    auto token = readFile(u.token_file);
    if (!token) return fail(where(token.error()));
    while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();
    rc.bearer_token = std::move(*token);
    rc.bearer_token_file = u.token_file;
  }
  rc.username = u.username;
  rc.password = u.password;
  rc.exec = u.exec;
  return rc;
}

}  // namespace plova::kube
