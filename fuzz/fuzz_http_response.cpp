// HTTP/1.1 answers from untrusted bytes, as they come off a connection.
//
// Checked: the outcome (status, body, whether the connection may be kept,
// how many bytes the answer took, or that it failed) is the same whether the
// bytes arrive at once, split at one point, or one by one; a body never
// exceeds its limit; bytes past a complete answer are left alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/kube/http_response.h"

namespace {

using plova::kube::ResponseParser;

constexpr size_t kMaxBody = 4096;

[[noreturn]] void failure(const char* what) {
  std::fprintf(stderr, "fuzz_http_response: %s\n", what);
  std::abort();
}

struct Outcome {
  bool failed = false;
  bool done = false;
  int status = 0;
  bool keep_alive = false;
  size_t used = 0;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

Outcome failed() {
  Outcome out;
  out.failed = true;
  return out;
}

// Feeds `data` in pieces of at most `step` bytes (the first one `first`
// bytes long), then the close.
Outcome run(std::string_view data, size_t first, size_t step) {
  ResponseParser p(kMaxBody);
  Outcome out;
  size_t off = 0;
  for (bool first_piece = true; off < data.size() && !p.done(); first_piece = false) {
    size_t n = first_piece ? first : step;
    std::string_view piece = data.substr(off, n);
    auto used = p.feed(piece);
    if (!used) return failed();
    if (*used > piece.size()) failure("took more bytes than offered");
    if (*used < piece.size() && !p.done()) failure("left bytes of an unfinished answer");
    out.used += *used;
    off += piece.size();
  }
  if (p.body().size() > kMaxBody) failure("body over its limit");
  bool complete_before_close = p.done();
  if (!p.done() && !p.end()) return failed();
  if (!p.done()) failure("end() succeeded on an unfinished answer");
  out.done = true;
  out.status = p.status();
  out.keep_alive = p.keepAlive();
  if (out.keep_alive && !complete_before_close) failure("a close-delimited answer kept alive");
  out.body = p.body();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a split point; the rest is the answer.
  size_t split = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = run(text, text.size() + 1, text.size() + 1);
  if (whole.done && (whole.status < 200 || whole.status > 999)) failure("status out of range");
  if (!(run(text, split, text.size() + 1) == whole)) failure("outcome depends on a split");
  if (text.size() <= 4096 && !(run(text, 1, 1) == whole)) {
    failure("outcome differs byte by byte");
  }
  return 0;
}
