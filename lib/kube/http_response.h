// An incremental parser of one HTTP/1.1 answer as it comes off the
// connection: the status line, the headers, then a body delimited by
// Content-Length, the chunked coding or the end of the connection. Interim
// (1xx) answers are skipped. Everything it reads is untrusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace plova::kube {

class ResponseParser {
 public:
  // Bodies longer than `max_body` are an error.
  explicit ResponseParser(size_t max_body) : max_body_(max_body) {}

  // Takes bytes in arrival order and returns how many belong to this answer:
  // fewer than offered only once it is complete. An error is final.
  Result<size_t> feed(std::string_view data);
  // The peer closed the connection: completes an answer that runs to the
  // close, and is an error for anything else that is unfinished.
  Status end();

  bool done() const { return state_ == State::kDone; }
  // Whether nothing of the answer has been seen yet.
  bool empty() const { return seen_ == 0; }
  int status() const { return status_; }
  // Whether the connection may carry another request after this answer.
  bool keepAlive() const { return keep_alive_ && state_ == State::kDone; }
  const std::string& contentEncoding() const { return content_encoding_; }
  std::string& body() { return body_; }

 private:
  enum class State {
    kStatusLine,
    kHeaders,
    kBody,        // Content-Length bytes
    kChunkSize,
    kChunkData,
    kChunkEnd,    // the CRLF after a chunk's data
    kTrailers,
    kUntilClose,
    kDone,
  };
  // Completes a line in line_ from `data`; returns the bytes used and
  // whether the line is whole.
  Result<size_t> takeLine(std::string_view data, bool& whole);
  Status onStatusLine(std::string_view line);
  Status onHeader(std::string_view line);
  Status onHeadersEnd();
  Status onChunkSize(std::string_view line);
  Status append(std::string_view bytes);

  size_t max_body_;
  State state_ = State::kStatusLine;
  size_t seen_ = 0;
  size_t head_bytes_ = 0;  // of the current head, to bound it
  std::string line_;
  int status_ = 0;
  bool http10_ = false;
  bool keep_alive_ = true;
  bool chunked_ = false;
  bool has_length_ = false;
  uint64_t length_ = 0;  // Content-Length, or what is left of it or of a chunk
  std::string content_encoding_;
  std::string body_;
};

}  // namespace plova::kube
