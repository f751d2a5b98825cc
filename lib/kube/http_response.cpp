/*
 * Turns the bytes of an answer, cut at any point, into a status, a few header facts and a body.
 * feed drives a state machine: takeLine gathers the line-based parts in line_ and a handler picks
 * the next state, while body bytes go to append. length_ serves both Content-Length and the
 * current chunk, counting down to the next change of state. Size limits are checked before bytes
 * are stored, and end decides what a closed connection means in the present state.
 */
#include "lib/kube/http_response.h"

#include <algorithm>

namespace plova::kube {
namespace {

constexpr size_t kMaxHead = 64 << 10;       // status line and headers, or trailers
constexpr size_t kMaxChunkLine = 1 << 10;   // a chunk-size line with extensions
constexpr size_t kFirstGrowth = 1 << 20;    // bodies of unknown length grow from here

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds A-Z onto a-z, and nothing but a letter lands in that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Folds only the first argument, so the second must already be in lower case.
bool equalsLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches whole elements: "keep-alive, Close" has "close", while "closed" doesn't.
bool hasElement(std::string_view list, std::string_view lower) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (equalsLower(trim(list.substr(0, comma)), lower)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Result<size_t> ResponseParser::takeLine(std::string_view data, bool& whole) {
  auto nl = data.find('\n');
  size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
  // Chunk-size lines aren't counted in head_bytes_, so they have a limit of their own.
  size_t limit = state_ == State::kChunkSize ? kMaxChunkLine : kMaxHead - head_bytes_;
  if (line_.size() + take > limit) {
    if (state_ == State::kChunkSize) return failf("chunk size line too long");
    return failf("answer headers longer than {} bytes", kMaxHead);
  }
  line_.append(data.substr(0, take));
  whole = nl != std::string_view::npos;
  if (whole) {
    // Drops the newline and one carriage return before it, so bare line feeds end lines too.
    line_.pop_back();
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  }
  return take;
}

Result<size_t> ResponseParser::feed(std::string_view data) {
  size_t used = 0;
  while (used < data.size() && state_ != State::kDone) {
    std::string_view rest = data.substr(used);
    switch (state_) {
      case State::kStatusLine:
      case State::kHeaders:
      case State::kChunkSize:
      case State::kChunkEnd:
      case State::kTrailers: {
        bool whole = false;
        size_t n = PLOVA_TRY(takeLine(rest, whole));
        used += n;
        seen_ += n;
        if (state_ != State::kChunkSize && state_ != State::kChunkEnd) head_bytes_ += n;
        // The line's end hasn't arrived; its start stays in line_ for the next feed.
        if (!whole) break;
        // line_ has to be empty before the next line is gathered, and a moved-from string has no
        // guaranteed content, hence the clear.
        std::string line = std::move(line_);
        line_.clear();
        if (state_ == State::kStatusLine) {
          PLOVA_CHECK(onStatusLine(line));
        } else if (state_ == State::kHeaders) {
          if (line.empty()) {
            PLOVA_CHECK(onHeadersEnd());
          } else {
            PLOVA_CHECK(onHeader(line));
          }
        } else if (state_ == State::kChunkSize) {
          PLOVA_CHECK(onChunkSize(line));
        } else if (state_ == State::kChunkEnd) {
          if (!line.empty()) return failf("chunk data longer than its size");
          state_ = State::kChunkSize;
        } else if (line.empty()) {  // the end of the trailers
          state_ = State::kDone;
        }
        break;
      }
      case State::kBody:
      case State::kChunkData: {
        // Both states are entered only with length_ above 0, so each pass takes at least one byte.
        // A 5-byte body fed as "he" and "llo" leaves 3, then 0.
        size_t n = static_cast<size_t>(std::min<uint64_t>(length_, rest.size()));
        PLOVA_CHECK(append(rest.substr(0, n)));
        used += n;
        seen_ += n;
        length_ -= n;
        if (length_ == 0) state_ = state_ == State::kBody ? State::kDone : State::kChunkEnd;
        break;
      }
      case State::kUntilClose:
        PLOVA_CHECK(append(rest));
        used += rest.size();
        seen_ += rest.size();
        break;
      case State::kDone:
        break;
    }
  }
  return used;
}

Status ResponseParser::end() {
  switch (state_) {
    case State::kDone:
      return {};
    case State::kUntilClose:
      // Only the close marked the end of this body, so the connection is used up.
      keep_alive_ = false;
      state_ = State::kDone;
      return {};
    case State::kBody:
      return failf("connection closed with {} bytes remaining", length_);
    case State::kChunkSize:
    case State::kChunkData:
    case State::kChunkEnd:
    case State::kTrailers:
      return failf("connection closed inside a chunked answer");
    case State::kStatusLine:
    case State::kHeaders:
      break;
  }
  // kStatusLine is also the state after an interim answer. seen_ isn't reset there, so a close at
  // that point counts as one inside the headers.
  if (seen_ == 0) return failf("connection closed before an answer");
  return failf("connection closed inside the answer's headers");
}

Status ResponseParser::onStatusLine(std::string_view line) {
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
    return failf("malformed status line \"{}\"", line.substr(0, 40));
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      return failf("malformed status line \"{}\"", line.substr(0, 40));
    }
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return failf("malformed status line \"{}\"", line.substr(0, 40));
  status_ = status;
  http10_ = line[7] == '0';
  // HTTP/1.1 connections persist by default and 1.0 ones don't. The header facts are reset with
  // it, because those of an interim answer must not carry over into the real one.
  keep_alive_ = !http10_;
  chunked_ = false;
  has_length_ = false;
  length_ = 0;
  content_encoding_.clear();
  state_ = State::kHeaders;
  return {};
}

Status ResponseParser::onHeader(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') return failf("folded header line");
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return failf("malformed header line \"{}\"", line.substr(0, 40));
  }
  std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
    return failf("malformed header name \"{}\"", name.substr(0, 40));
  }
  std::string_view value = trim(line.substr(colon + 1));
  if (equalsLower(name, "content-length")) {
    // Nineteen digits stay below 2^64, about 1.8e19, so the sum below can't overflow. The
    // digits-only test also turns away signs.
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return failf("malformed Content-Length \"{}\"", value.substr(0, 40));
    }
    uint64_t n = 0;
    for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
    // A repeated header is accepted when it gives the same number.
    if (has_length_ && n != length_) return failf("conflicting Content-Length headers");
    has_length_ = true;
    length_ = n;
  } else if (equalsLower(name, "transfer-encoding")) {
    // Only chunked: another coding would have to be undone as well.
    if (!equalsLower(value, "chunked")) {
      return failf("unsupported transfer coding \"{}\"", value.substr(0, 40));
    }
    chunked_ = true;
    // Drops a length given earlier; one given later has no effect either, since onHeadersEnd looks
    // at chunked_ first.
    has_length_ = false;
    length_ = 0;
  } else if (equalsLower(name, "connection")) {
    if (hasElement(value, "close")) keep_alive_ = false;
    if (http10_ && hasElement(value, "keep-alive")) keep_alive_ = true;
  } else if (equalsLower(name, "content-encoding")) {
    content_encoding_ = std::string(value);
  }
  return {};
}

Status ResponseParser::onHeadersEnd() {
  // Gives the trailers, or the head after an interim answer, a fresh allowance.
  head_bytes_ = 0;
  if (status_ < 200) {
    if (status_ == 101) return failf("unexpected protocol switch");
    state_ = State::kStatusLine;  // an interim answer: the real one follows
    return {};
  }
  // Comes first because these answers have no body even when their headers announce one.
  if (status_ == 204 || status_ == 304) {
    state_ = State::kDone;
  } else if (chunked_) {
    state_ = State::kChunkSize;
  } else if (has_length_) {
    // Must precede the reserve, or an announced length alone could demand a huge allocation.
    if (length_ > max_body_) return failf("answer larger than {} bytes", max_body_);
    body_.reserve(static_cast<size_t>(length_));
    state_ = length_ == 0 ? State::kDone : State::kBody;
  } else {
    keep_alive_ = false;
    state_ = State::kUntilClose;
  }
  return {};
}

Status ResponseParser::onChunkSize(std::string_view line) {
  std::string_view size = trim(line.substr(0, line.find(';')));
  if (size.empty()) return failf("malformed chunk size");
  uint64_t n = 0;
  for (char c : size) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      return failf("malformed chunk size \"{}\"", size.substr(0, 20));
    }
    // Stops before the shift can overflow. With a limit of 1024, n may be at most 64 here, giving
    // at most 64 * 16 + 15 = 1039, which the test after the loop then refuses.
    if (n > (max_body_ >> 4)) return failf("answer larger than {} bytes", max_body_);
    n = (n << 4) | static_cast<uint64_t>(digit);
  }
  // The chunks share one limit: with 768 of 1024 bytes stored, another chunk of 768 exceeds the
  // 256 left.
  if (n > max_body_ - body_.size()) return failf("answer larger than {} bytes", max_body_);
  if (n == 0) {
    state_ = State::kTrailers;
    return {};
  }
  length_ = n;
  state_ = State::kChunkData;
  return {};
}

Status ResponseParser::append(std::string_view bytes) {
  // Subtracting avoids an overflowing sum, and can't wrap below zero because this test keeps body_
  // within max_body_.
  if (bytes.size() > max_body_ - body_.size()) {
    return failf("answer larger than {} bytes", max_body_);
  }
  size_t need = body_.size() + bytes.size();
  if (need > body_.capacity()) {
    // Few large steps rather than many small doublings.
    size_t grow = std::max({need, body_.capacity() * 2, kFirstGrowth});
    // With no length known, the first bytes reserve 1 MiB and later steps double the capacity,
    // capped at max_body_.
    body_.reserve(std::min(grow, std::max(need, max_body_)));
  }
  body_.append(bytes);
  return {};
}

}  // namespace plova::kube
