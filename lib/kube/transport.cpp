#include "lib/kube/transport.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <thread>

#include "lib/kube/exec_credential.h"

#ifndef PLOVA_VERSION
#define PLOVA_VERSION "0.0.0"
#endif

namespace plova::kube {
namespace {

struct ServerUrl {
  std::string scheme;
  std::string host;  // with brackets for IPv6
  std::string port;
  std::string prefix;
};

Result<ServerUrl> parseServer(std::string_view url) {
  ServerUrl out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return failf("server \"{}\" has no scheme", url);
  out.scheme = std::string(url.substr(0, sep));
  if (out.scheme != "https" && out.scheme != "http") {
    return failf("server \"{}\": unsupported scheme \"{}\"", url, out.scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) out.prefix = std::string(rest.substr(slash));
  while (!out.prefix.empty() && out.prefix.back() == '/') out.prefix.pop_back();
  if (authority.empty()) return failf("server \"{}\" has no host", url);
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return failf("server \"{}\": bad IPv6 address", url);
    out.host = std::string(authority.substr(0, close + 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return failf("server \"{}\": bad host", url);
      out.port = std::string(authority.substr(close + 2));
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  if (out.host.empty()) return failf("server \"{}\" has no host", url);
  return out;
}

std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(out[i]));
  return out;
}

struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->body->size() + len > sink->max) {
    sink->overflow = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Transport::Curl {
  CURL* handle = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* connect_to = nullptr;
  ~Curl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
    curl_slist_free_all(connect_to);
  }
};

Transport::Transport(RestConfig config, TransportOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      curl_(std::make_unique<Curl>()),
      limiter_(config_.qps, config_.burst) {}

Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::create(RestConfig config, TransportOptions options) {
  std::unique_ptr<Transport> t(new Transport(std::move(config), std::move(options)));
  PLOVA_CHECK(t->init());
  return t;
}

Status Transport::init() {
  globalInit();
  ServerUrl url = PLOVA_TRY(parseServer(config_.host));
  std::string host = url.host;
  if (!config_.tls_server_name.empty()) {
    // Ask for the TLS name in the URL (SNI and verification use it) and
    // connect to the configured host instead.
    host = config_.tls_server_name;
    std::string bare = url.host;
    connect_to_ = fmt::format("{}:{}:{}:{}", host, url.port, bare, url.port);
  }
  url_base_ = fmt::format("{}://{}:{}{}", url.scheme, host, url.port, url.prefix);
  if (options_.user_agent.empty()) options_.user_agent = "plova-ipam/" PLOVA_VERSION;

  CURL* h = curl_easy_init();
  if (h == nullptr) return failf("unable to initialise libcurl");
  curl_->handle = h;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_->error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (options_.compression) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  if (!connect_to_.empty()) {
    curl_->connect_to = curl_slist_append(nullptr, connect_to_.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, curl_->connect_to);
  }
  if (config_.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config_.ca_data.empty()) {
      // Only the configured CA, not the system's store as well.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_blob ca{config_.ca_data.data(), config_.ca_data.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    }
  }
  if (!config_.username.empty() || !config_.password.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, config_.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, config_.password.c_str());
  }
  token_ = config_.bearer_token;
  cert_data_ = config_.cert_data;
  key_data_ = config_.key_data;
  applyClientCert();
  return {};
}

Status Transport::ensureCredentials(const Context& ctx, bool refresh) {
  // Static credentials win over a plugin, as other clients do it.
  bool static_auth =
      !config_.bearer_token.empty() || !config_.username.empty() || !config_.cert_data.empty();
  if (config_.exec && !static_auth && (!exec_done_ || refresh)) {
    ExecCredential cred = PLOVA_TRY(runExecPlugin(*config_.exec, config_, ctx));
    token_ = cred.token;
    cert_data_ = cred.cert_data;
    key_data_ = cred.key_data;
    exec_done_ = true;
    applyClientCert();
  }
  return {};
}

void Transport::applyClientCert() {
  if (cert_data_.empty()) return;
  CURL* h = curl_->handle;
  curl_blob cert{cert_data_.data(), cert_data_.size(), CURL_BLOB_COPY};
  curl_blob key{key_data_.data(), key_data_.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
  curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
  curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
}

Result<HttpResponse> Transport::send(const Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view body) {
  std::string what = fmt::format("{} \"{}{}\"", methodTitle(method), url_base_, path);
  auto deadlineError = [&] {
    return Error::wrapping(Error(kDeadlineExceeded),
                           fmt::format("{}: {}", what, kDeadlineExceeded.text));
  };
  if (ctx.expired()) return fail(deadlineError());
  auto wait = limiter_.reserve(Clock::now(), ctx.deadline());
  if (!wait) {
    return fail(Error::wrapping(deadlineError(),
                                fmt::format("{}: client rate limiter wait would exceed the "
                                            "deadline",
                                            what)));
  }
  if (*wait > Clock::duration::zero()) std::this_thread::sleep_for(*wait);

  PLOVA_CHECK(ensureCredentials(ctx, false));
  auto resp = perform(ctx, method, path, body);
  if (resp && resp->status == 401 && config_.exec && exec_done_) {
    // The plugin's credential may have expired: ask once more.
    PLOVA_CHECK(ensureCredentials(ctx, true));
    resp = perform(ctx, method, path, body);
  }
  return resp;
}

Result<HttpResponse> Transport::perform(const Context& ctx, std::string_view method,
                                        std::string_view path, std::string_view body) {
  CURL* h = curl_->handle;
  std::string url = url_base_ + std::string(path);
  std::string what = fmt::format("{} \"{}\"", methodTitle(method), url);

  long timeout_ms = 0;
  if (const auto& d = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
    if (left <= 0) {
      return fail(Error::wrapping(Error(kDeadlineExceeded),
                                  fmt::format("{}: {}", what, kDeadlineExceeded.text)));
    }
    timeout_ms = static_cast<long>(left);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());

  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  std::string m(method);
  if (m == "POST" || m == "PUT" || m == "PATCH" || !body.empty()) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  if (m != "GET" && m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Expect:");
  if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string auth;
  if (!token_.empty()) {
    auth = "Authorization: Bearer " + token_;
    headers = curl_slist_append(headers, auth.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  HttpResponse resp;
  Sink sink{&resp.body, options_.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body));
  curl_->error[0] = '\0';
  auto start = Clock::now();
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  std::fill(auth.begin(), auth.end(), '\0');

  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  stats_.connections += connects;
  long sent = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
  if (sent > 0) ++stats_.requests;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (options_.debug) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    const char* proto = version == CURL_HTTP_VERSION_2_0   ? "HTTP/2"
                        : version == CURL_HTTP_VERSION_1_1 ? "HTTP/1.1"
                        : version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0"
                                                           : "-";
    options_.debug(fmt::format("{} {} {} {} in {}ms{}", m, url, proto,
                               rc == CURLE_OK ? resp.status : 0, ms,
                               connects > 0 ? " (new connection)" : ""));
  }

  if (rc == CURLE_OK) return resp;
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return fail(Error::wrapping(Error(kDeadlineExceeded),
                                fmt::format("{}: {}", what, kDeadlineExceeded.text)));
  }
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return failf("{}: answer larger than {} bytes", what, options_.max_body);
  }
  std::string detail = curl_->error[0] != '\0' ? curl_->error : curl_easy_strerror(rc);
  return failf("{}: {}", what, detail);
}

}  // namespace plova::kube
