/*
 * Serves the profiling pages below /debug/pprof/. The timed handlers parse the seconds, run the
 * profile or trace on the request's own thread and send the result as a download, while failed()
 * turns errors into HTTP statuses. They keep a reference to the Cancellation given at
 * registration, so it must outlive the server's requests. ProfilingServer ties this to HttpServer,
 * whose close() triggers that cancellation and so ends a running profile early.
 */
#include "cli/pprof_endpoints.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/pprof_cpu.h"
#include "cli/pprof_server.h"
#include "cli/pprof_symbols.h"
#include "cli/pprof_trace.h"

namespace plova::cli {
namespace {

// The index page below states these defaults and the sampling interval in its text, so change both
// together.
constexpr std::chrono::seconds kProfileSeconds{30};
constexpr std::chrono::seconds kTraceSeconds{1};
constexpr std::chrono::milliseconds kTraceInterval{10};
// Inclusive: 3600 is accepted, 3600.5 is not. It bounds how long one request can occupy its
// thread.
constexpr double kMaxSeconds = 3600;

constexpr std::string_view kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
<p>/debug/pprof/</p>
<p>Profiles:</p>
<table>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of the running program, arguments separated by NUL bytes.</td></tr>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile over ?seconds= (default 30), in the gperftools format: google-pprof reads it.</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>Address to function name lookup: POST "+"-joined hexadecimal addresses.</td></tr>
<tr><td><a href="trace?seconds=1">trace</a></td><td>Thread states over ?seconds= (default 1), sampled every 10 ms, as Chrome trace-event JSON (Perfetto, chrome://tracing).</td></tr>
</table>
</body>
</html>
)";

// The nosniff header makes browsers keep to the declared type instead of guessing one from the
// content, which may echo text from the request.
void plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// The handlers add context to an error before passing it here, so this relies on is() still
// finding the original kind beneath it. Kinds not named here become 500.
void failed(httplib::Response& res, const Error& e) {
  if (e.is(kBadSeconds)) return plain(res, 400, e.message() + "\n");
  if (e.is(kProfilingInUse)) return plain(res, 409, e.message() + "\n");
  if (e.is(kProfilingCancelled)) return plain(res, 503, e.message() + "\n");
  plain(res, 500, e.message() + "\n");
}

// The view points into the request's parameters, so it must not be kept beyond the request. Absent
// gives nullopt, while "?seconds=" gives an empty view.
std::optional<std::string_view> query(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.params.find(name)->second;
}

void attachment(httplib::Response& res, std::string body, const char* type, const char* file) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", std::string("attachment; filename=\"") + file + "\"");
  res.set_content(std::move(body), type);
}

void cmdline(const httplib::Request&, httplib::Response& res) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  // The kernel ends the last argument with a NUL too. It is dropped so that NUL bytes only
  // separate: "a\0b\0" becomes "a\0b".
  if (!text.empty() && text.back() == '\0') text.pop_back();
  plain(res, 200, text);
}

void symbol(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") return plain(res, 200, lookupSymbols(req.body));
  // A GET may carry the addresses as its raw query.
  std::string text = "num_symbols: 1\n";
  // Taken from the raw target because parameter parsing would decode the "+" between addresses
  // into a space.
  if (const auto q = req.target.find('?'); q != std::string::npos) {
    text += lookupSymbols(std::string_view(req.target).substr(q + 1));
  }
  plain(res, 200, text);
}

}  // namespace

Result<std::chrono::microseconds> parseSeconds(std::optional<std::string_view> text,
                                               std::chrono::seconds fallback) {
  // A missing and an empty value both mean the default.
  if (!text || text->empty()) return std::chrono::microseconds(fallback);
  const std::string s(*text);
  // Plain decimals only: no sign, exponent, hexadecimal or spaces.
  const bool plain = s.find_first_not_of("0123456789.") == std::string::npos &&
                     s.find_first_of("0123456789") != std::string::npos && s.find('.') == s.rfind('.');
  // Text that is not a plain decimal becomes -1 and so falls into the range check below. "1.5"
  // passes and gives 1500000 us; "1e3", "-2" and "1.2.3" are refused.
  const double v = plain ? std::strtod(s.c_str(), nullptr) : -1;
  // A very long run of digits overflows to infinity in strtod, which isfinite catches. The upper
  // limit also keeps the conversion to microseconds within 64 bits.
  if (!std::isfinite(v) || v <= 0 || v > kMaxSeconds) {
    return fail(Error::wrapping(kBadSeconds, "invalid seconds " + s + ": " + std::string(kBadSeconds.text)));
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(std::llround(v * 1e6)));
}

void registerProfilingEndpoints(httplib::Server& server, Cancellation& cancel) {
  // httplib uses the first registered pattern that matches, so the exact paths have to come before
  // the catch-all at the end.
  server.Get("/debug/pprof/cmdline", cmdline);
  server.Get("/debug/pprof/profile", [&cancel](const httplib::Request& req, httplib::Response& res) {
    auto seconds = parseSeconds(query(req, "seconds"), kProfileSeconds);
    if (!seconds) return failed(res, seconds.error());
    // Blocks for the requested time. A profile already running gives 409 at once, and a close of
    // the server gives 503.
    auto profile = cpuProfile(*seconds, cancel);
    if (!profile) return failed(res, profile.error().context("could not take CPU profile"));
    attachment(res, std::move(*profile), "application/octet-stream", "profile");
  });
  server.Get("/debug/pprof/symbol", symbol);
  server.Post("/debug/pprof/symbol", symbol);
  server.Get("/debug/pprof/trace", [&cancel](const httplib::Request& req, httplib::Response& res) {
    auto seconds = parseSeconds(query(req, "seconds"), kTraceSeconds);
    if (!seconds) return failed(res, seconds.error());
    auto trace = recordTrace(*seconds, kTraceInterval, cancel);
    if (!trace) return failed(res, trace.error().context("could not record trace"));
    attachment(res, std::move(*trace), "application/json", "trace.json");
  });
  // The index, and any other name below it: none of those is a profile.
  server.Get("/debug/pprof/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    // The group holds what follows the prefix: "/debug/pprof/heap" gives "heap" and a 404, while
    // the bare folder gives an empty match and the index.
    if (!req.matches[1].str().empty()) return plain(res, 404, "Unknown profile\n");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::string(kIndex), "text/html; charset=utf-8");
  });
}

// The base constructor calls the registration function right away with the Cancellation it owns;
// the port is opened later, by listen() or serve().
ProfilingServer::ProfilingServer(std::string address)
    : HttpServer(std::move(address), registerProfilingEndpoints) {}

}  // namespace plova::cli
