/*
 * Sends requests to an API server over HTTP/1.1 and brings back status and body, keeping one
 * connection open between calls. create() hands out a Transport after init() has fixed its URL
 * parts, proxy, TLS settings and static credentials. send() and stream() share one path:
 * sendWith() waits for the rate limiter and fetches plugin credentials, perform() builds the
 * request text and reports on it, and exchange() writes it and parses the answer. The connection,
 * TLS context and read buffer live in Link; exchange() opens what is missing, and
 * ensureCredentials() drops connection and context when the client certificate changes.
 */
#include "lib/kube/transport.h"

#include <zlib.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <thread>
#include <vector>

#include "lib/kube/base64.h"
#include "lib/kube/connection.h"
#include "lib/kube/exec_credential.h"
#include "lib/kube/http_response.h"
#include "lib/kube/proxy.h"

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
  // Request paths bring their own leading slash, so the prefix loses its trailing ones: "/k8s/"
  // before "/version" would give "/k8s//version".
  if (slash != std::string_view::npos) out.prefix = std::string(rest.substr(slash));
  while (!out.prefix.empty() && out.prefix.back() == '/') out.prefix.pop_back();
  if (authority.empty()) return failf("server \"{}\" has no host", url);
  // An IPv6 address contains colons itself, so the port is looked for after the closing bracket.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return failf("server \"{}\": bad IPv6 address", url);
    out.host = std::string(authority.substr(0, close + 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return failf("server \"{}\": bad host", url);
      out.port = std::string(authority.substr(close + 2));
    }
  } else {
    // Without a colon, npos as the length makes the whole authority the host.
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  if (out.host.empty()) return failf("server \"{}\" has no host", url);
  return out;
}

// "GET" becomes "Get", the form that error messages use.
std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(out[i]));
  return out;
}

// "[::1]" becomes "::1". The connection target and the TLS name take this form, while URLs and the
// Host header keep the brackets.
std::string bare(std::string_view host) {
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The content of a gzip or zlib stream, at most `max` bytes.
Result<std::string> inflateAll(std::string_view in, size_t max) {
  z_stream z{};
  // 15 is the largest window size; adding 32 lets zlib tell gzip from zlib by the header, so both
  // codings share this function.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return failf("unable to start decompressing");
  std::string out;
  // The first guess is four times the input, at least 4096 bytes and at most max: 10000 bytes in
  // start with 40000 out.
  out.resize(std::min(max, std::max<size_t>(in.size() * 4, 4096)));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    // A full buffer doubles up to max. Once it is full at max, the loop ends with rc still Z_OK,
    // which is reported below as too large.
    if (z.total_out == out.size()) {
      if (out.size() >= max) break;
      out.resize(std::min(max, out.size() * 2));
    }
    // Set anew in each round, because resize() may have moved the buffer.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - z.total_out, UINT32_MAX));
    rc = inflate(&z, Z_NO_FLUSH);
    // No progress although output space is left means that the input ended before the stream did.
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  size_t total = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    if (total >= max) return failf("answer larger than {} bytes", max);
    return failf("corrupt compressed answer");
  }
  out.resize(total);
  return out;
}

// getenv() returns null for an unset variable, which must not be turned into a std::string. The
// proxy lookup therefore sees unset and empty variables alike.
std::string envOf(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// What it takes to open the connection, and the connection itself. A null conn makes the next
// exchange() open one. tls_context is built from tls_settings once, so a later change to the
// settings has no effect until the context is reset.
struct Transport::Link {
  bool tls = false;
  Endpoint target;
  std::optional<ProxyUrl> proxy;
  TlsSettings tls_settings;
  std::unique_ptr<TlsContext> tls_context;  // built on the first connection
  std::unique_ptr<Connection> conn;
  std::array<char, 32 << 10> buf;
};

// Members are initialised in the order of their declaration, config_ before limiter_. The rate is
// read from config_ because the parameter has already been moved from.
Transport::Transport(RestConfig config, TransportOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      link_(std::make_unique<Link>()),
      limiter_(config_.qps, config_.burst) {}

// Defined here because unique_ptr needs the complete Link to delete it.
Transport::~Transport() = default;

// Counts the segments after the version: one is a collection, more are an object.
// "/api/v1/namespaces/ns/pods" has five; skip goes from 2 to 4, one segment is left, and a GET is
// a "list".
std::string_view requestVerb(std::string_view method, std::string_view path) {
  const std::size_t q = path.find('?');
  const std::string_view query = q == std::string_view::npos ? "" : path.substr(q + 1);
  // Segments past /api/<version> or /apis/<group>/<version>, and past
  // namespaces/<ns> when more follow: resource, name, subresource.
  std::vector<std::string_view> parts;
  // Cuts the query off first. Empty segments from a leading or doubled slash are dropped, and a
  // trailing slash adds none.
  for (std::string_view rest = path.substr(0, q); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    if (slash != 0) parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::size_t skip = !parts.empty() && parts[0] == "apis" ? 3 : 2;
  // Strictly more than skip + 2, so that "/api/v1/namespaces/ns", with four segments, stays an
  // object named ns and not a namespace without a resource.
  if (parts.size() > skip + 2 && parts[skip] == "namespaces") skip += 2;
  // Also true for paths too short to name a resource, such as discovery. That is why "list" below
  // asks for exactly skip + 1 segments.
  const bool collection = parts.size() <= skip + 1;
  if (method == "GET") {
    if (collection && (query.find("watch=true") != std::string_view::npos ||
                       query.find("watch=1") != std::string_view::npos)) {
      return "watch";
    }
    return collection && parts.size() == skip + 1 ? "list" : "get";
  }
  if (method == "POST") return "create";
  if (method == "PUT") return "update";
  if (method == "PATCH") return "patch";
  if (method == "DELETE") return collection ? "deletecollection" : "delete";
  return "other";
}

// A constructor cannot return an error, so the fallible part is in init(), and an object that
// fails there is never handed out. The constructor is private, which rules out make_unique.
Result<std::unique_ptr<Transport>> Transport::create(RestConfig config, TransportOptions options) {
  std::unique_ptr<Transport> t(new Transport(std::move(config), std::move(options)));
  PLOVA_CHECK(t->init());
  return t;
}

// Opens no connection and runs no plugin; both wait for the first request. PEM data is merely
// copied here, so a bad certificate shows up in send() and not in create().
Status Transport::init() {
  ServerUrl url = PLOVA_TRY(parseServer(config_.host));
  // The TLS name, when set, is what the certificate must carry and what the
  // requests name; the connection still goes to the configured host.
  std::string host = config_.tls_server_name.empty() ? url.host : config_.tls_server_name;
  // Serves messages and the debug line, and always names the port. The request itself is built
  // from prefix_ and host_header_.
  url_base_ = fmt::format("{}://{}:{}{}", url.scheme, host, url.port, url.prefix);
  prefix_ = url.prefix;
  // The Host header leaves out the scheme's usual port: https on 443 gives "host", on 6443
  // "host:6443".
  bool default_port = url.port == (url.scheme == "https" ? "443" : "80");
  host_header_ = default_port ? host : fmt::format("{}:{}", host, url.port);
  if (options_.user_agent.empty()) options_.user_agent = "plova-ipam/" PLOVA_VERSION;

  Link& link = *link_;
  link.tls = url.scheme == "https";
  link.target = Endpoint{bare(url.host), url.port};
  auto proxy = proxyFor(url.scheme, link.target.host, config_.proxy_url, envOf);
  if (!proxy) return fail(proxy.error().context(fmt::format("server {}", config_.host)));
  link.proxy = std::move(*proxy);
  link.tls_settings.ca_pem = config_.ca_data;
  link.tls_settings.insecure = config_.insecure;
  link.tls_settings.server_name = bare(host);
  link.tls_settings.cert_pem = config_.cert_data;
  link.tls_settings.key_pem = config_.key_data;
  token_ = config_.bearer_token;
  // A bearer token wins over a user name and password; either one of those two is enough for Basic
  // authentication.
  if (token_.empty() && (!config_.username.empty() || !config_.password.empty())) {
    basic_ = "Basic " + base64Encode(config_.username + ":" + config_.password);
  }
  return {};
}

// Runs the plugin on the first request and again when `refresh` is set. Without a plugin, or with
// static credentials, it does nothing.
Status Transport::ensureCredentials(const Context& ctx, bool refresh) {
  // Static credentials win over a plugin, as other clients do it.
  bool static_auth =
      !config_.bearer_token.empty() || !config_.username.empty() || !config_.cert_data.empty();
  if (config_.exec && !static_auth && (!exec_done_ || refresh)) {
    ExecCredential cred = PLOVA_TRY(runExecPlugin(*config_.exec, config_, ctx));
    token_ = cred.token;
    // Reached only when the plugin succeeded, so after a failed run the next request tries it
    // again.
    exec_done_ = true;
    TlsSettings& tls = link_->tls_settings;
    // If the plugin returns the same certificate and key, perhaps with a new token, the open
    // connection is kept.
    if (cred.cert_data != tls.cert_pem || cred.key_data != tls.key_pem) {
      // A new client certificate takes a new handshake.
      tls.cert_pem = cred.cert_data;
      tls.key_pem = cred.key_data;
      link_->tls_context.reset();
      link_->conn.reset();
    }
  }
  return {};
}

Result<HttpResponse> Transport::send(const Context& ctx, std::string_view method,
                                     std::string_view path, std::string_view body) {
  return sendWith(ctx, method, path, body, nullptr);
}

Result<HttpResponse> Transport::stream(const Context& ctx, std::string_view path,
                                       const BodySink& sink) {
  return sendWith(ctx, "GET", path, {}, &sink);
}

// The rate limiter is asked once per call, so neither the repeat after a 401 nor a resend inside
// perform() waits for it again.
Result<HttpResponse> Transport::sendWith(const Context& ctx, std::string_view method,
                                         std::string_view path, std::string_view body,
                                         const BodySink* sink) {
  std::string what = fmt::format("{} \"{}{}\"", methodTitle(method), url_base_, path);
  auto deadlineError = [&] {
    return Error::wrapping(Error(kDeadlineExceeded),
                           fmt::format("{}: {}", what, kDeadlineExceeded.text));
  };
  if (ctx.expired()) return fail(deadlineError());
  auto wait = limiter_.reserve(Clock::now(), ctx.deadline());
  // The limiter knows the deadline, so a wait that would outlast it fails at once instead of
  // sleeping first.
  if (!wait) {
    return fail(Error::wrapping(deadlineError(),
                                fmt::format("{}: client rate limiter wait would exceed the "
                                            "deadline",
                                            what)));
  }
  if (*wait > Clock::duration::zero()) std::this_thread::sleep_for(*wait);

  PLOVA_CHECK(ensureCredentials(ctx, false));
  auto resp = perform(ctx, method, path, body, sink);
  // exec_done_ stays false when static credentials bypass the plugin, and their 401 goes straight
  // to the caller. A second 401 is returned as it is. Repeating is harmless to a sink, which gets
  // 2xx bodies only.
  if (resp && resp->status == 401 && config_.exec && exec_done_) {
    // The plugin's credential may have expired: ask once more.
    PLOVA_CHECK(ensureCredentials(ctx, true));
    resp = perform(ctx, method, path, body, sink);
  }
  return resp;
}

Result<HttpResponse> Transport::perform(const Context& ctx, std::string_view method,
                                        std::string_view path, std::string_view body,
                                        const BodySink* sink) {
  Link& link = *link_;
  std::string url = url_base_ + std::string(path);
  std::string what = fmt::format("{} \"{}\"", methodTitle(method), url);
  // Checked again because the limiter's sleep and the plugin may have used up the time.
  if (ctx.expired()) {
    return fail(Error::wrapping(Error(kDeadlineExceeded),
                                fmt::format("{}: {}", what, kDeadlineExceeded.text)));
  }

  // Through a proxy without TLS the request names the whole URL.
  std::string target = prefix_ + std::string(path);
  if (link.proxy && !link.tls) {
    target = fmt::format("http://{}{}", host_header_, target);
  }
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: application/json\r\n",
                  method, target, host_header_, options_.user_agent);
  // exchange() passes streamed pieces on without decoding them, so a stream must not invite a
  // compressed answer.
  if (options_.compression && sink == nullptr) request += "Accept-Encoding: gzip\r\n";
  if (!token_.empty()) {
    request += fmt::format("Authorization: Bearer {}\r\n", token_);
  } else if (!basic_.empty()) {
    request += fmt::format("Authorization: {}\r\n", basic_);
  }
  // With TLS the API server would read this header, not the proxy, so it is added for plain HTTP
  // alone.
  if (link.proxy && !link.tls && !link.proxy->authorization.empty()) {
    request += fmt::format("Proxy-Authorization: {}\r\n", link.proxy->authorization);
  }
  // A POST, PUT or PATCH without a body still says "Content-Length: 0"; a GET or DELETE without
  // one sends no length.
  bool has_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // Bodies are JSON; a PATCH sends a JSON merge patch.
  if (!body.empty()) {
    request += method == "PATCH" ? "Content-Type: application/merge-patch+json\r\n"
                                 : "Content-Type: application/json\r\n";
  }
  if (has_body) request += fmt::format("Content-Length: {}\r\n", body.size());
  request += "\r\n";
  request += body;

  auto start = Clock::now();
  bool fresh = false;
  bool stale = false;
  bool counted = false;
  Result<HttpResponse> resp;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // exchange() counts a request once it is written. If the first write went to a dead
    // connection, the count goes from 0 to 1 to 2, and taking one back leaves 1.
    long before = stats_.requests;
    resp = exchange(ctx, request, fresh, stale, sink);
    if (stats_.requests > before) {
      if (counted) --stats_.requests;  // one request, sent again
      counted = true;
    }
    // A kept-alive connection that the server had closed: once more on a
    // new one.
    if (resp || !stale) break;
  }
  // Has to wait until after the loop, as both attempts send this same string, credentials
  // included.
  std::fill(request.begin(), request.end(), '\0');

  // The time covers both attempts but not the limiter's wait or the plugin. After a 401 that is
  // repeated, the observer is called once for each perform().
  if (options_.observe) {
    options_.observe(method, path, resp ? resp->status : 0, Clock::now() - start);
  }
  if (options_.debug) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    options_.debug(fmt::format("{} {} HTTP/1.1 {} in {}ms{}", method, url, resp ? resp->status : 0,
                               ms, fresh ? " (new connection)" : ""));
  }
  if (resp) return resp;
  if (resp.error().is(kDeadlineExceeded)) {
    return fail(Error::wrapping(std::move(resp).error(),
                                fmt::format("{}: {}", what, kDeadlineExceeded.text)));
  }
  return fail(Error::wrapping(resp.error(), fmt::format("{}: {}", what, resp.error().message())));
}

// Opens a connection if there is none, writes the request and feeds the parser until the answer is
// complete.
Result<HttpResponse> Transport::exchange(const Context& ctx, const std::string& request,
                                         bool& fresh, bool& stale, const BodySink* sink) {
  Link& link = *link_;
  const auto& deadline = ctx.deadline();
  stale = false;
  bool reused = link.conn != nullptr;
  if (!reused) {
    if (link.tls && !link.tls_context) {
      link.tls_context = PLOVA_TRY(TlsContext::create(link.tls_settings));
    }
    ++stats_.connections;
    fresh = true;
    link.conn = PLOVA_TRY(Connection::open(link.target, link.proxy, link.tls_context.get(),
                                           options_.user_agent, deadline));
  }
  // Any failure from here leaves the connection unusable.
  auto drop = [&](Error e, bool before_answer) {
    link.conn.reset();
    // A resend needs all three: the connection was reused, no byte of an answer came, and time is
    // left. The resend finds no connection and opens one, so it can never be stale itself.
    stale = reused && before_answer && !e.is(kDeadlineExceeded);
    return fail(std::move(e));
  };
  if (auto sent = link.conn->write(request, deadline); !sent) {
    return drop(std::move(sent).error(), true);
  }
  ++stats_.requests;

  ResponseParser parser(options_.max_body);
  bool extra = false;
  while (!parser.done()) {
    auto n = link.conn->read(link.buf.data(), link.buf.size(), deadline);
    if (!n) return drop(std::move(n).error(), parser.empty());
    // Zero bytes mean that the server closed the connection. The parser decides whether the answer
    // may end there; if not, and nothing had arrived, the request counts as stale.
    if (*n == 0) {
      if (auto ended = parser.end(); !ended) return drop(std::move(ended).error(), parser.empty());
      break;
    }
    auto used = parser.feed(std::string_view(link.buf.data(), *n));
    if (!used) return drop(std::move(used).error(), false);
    extra = *used < *n;
    // Clearing the body after each piece keeps memory low and stops the next round from passing
    // the same bytes again. Other statuses stay in the parser, so an error text comes back whole.
    if (sink != nullptr && parser.status() / 100 == 2 && !parser.body().empty()) {
      if (!parser.contentEncoding().empty() && parser.contentEncoding() != "identity") {
        return drop(
            Error(fmt::format("streamed answer in a coding \"{}\"", parser.contentEncoding())),
            false);
      }
      Status taken = (*sink)(parser.body());
      parser.body().clear();
      if (!taken) return drop(std::move(taken).error(), false);
    }
  }
  // Bytes beyond this answer would be taken for the start of the next one, so the connection is
  // not kept.
  if (extra || !parser.keepAlive()) link.conn.reset();

  HttpResponse resp;
  resp.status = parser.status();
  const std::string& coding = parser.contentEncoding();
  if (coding.empty() || coding == "identity") {
    resp.body = std::move(parser.body());
  } else if (coding == "gzip" || coding == "deflate") {
    // max_body limits the unpacked size too, so a small compressed answer cannot grow past it.
    resp.body = PLOVA_TRY(inflateAll(parser.body(), options_.max_body));
  } else {
    return failf("answer in an unsupported coding \"{}\"", coding);
  }
  return resp;
}

}  // namespace plova::kube
