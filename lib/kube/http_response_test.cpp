/*
 * Feeds literal HTTP answers to the parser and compares the outcome, or the error text, with
 * tables. parse cuts the input into pieces of a given size and can report a close at the end, so
 * the same answer is tried whole and byte by byte, and a result that hung on where the pieces fall
 * would show. Separate tests check where the parser stops in its input and that a body of known
 * length is stored without moving.
 */
#include "lib/kube/http_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plova::kube {
namespace {

using ::testing::HasSubstr;

// What one run of parse saw. After an error only the error text and the bytes taken before it are
// filled in.
struct Parsed {
  bool ok = false;
  std::string error;
  int status = 0;
  std::string body;
  bool keep_alive = false;
  size_t used = 0;  // bytes taken of the input
};

// Feeds `raw` in pieces of `step` bytes, then the close when `close`.
Parsed parse(std::string_view raw, size_t step, bool close, size_t max_body = 1 << 20) {
  ResponseParser p(max_body);
  Parsed out;
  // Moving on by step is right only because feed takes everything offered until the answer is
  // done.
  for (size_t off = 0; off < raw.size() && !p.done(); off += step) {
    auto used = p.feed(raw.substr(off, step));
    if (!used) {
      out.error = used.error().message();
      return out;
    }
    out.used += *used;
  }
  // An answer that is already complete doesn't need the close, so end is left for unfinished ones.
  if (close && !p.done()) {
    if (auto ended = p.end(); !ended) {
      out.error = ended.error().message();
      return out;
    }
  }
  // Input that just stops leaves ok false with no error text, so an answer that needs the close
  // can't pass without it.
  out.ok = p.done();
  out.status = p.status();
  out.body = p.body();
  out.keep_alive = p.keepAlive();
  return out;
}

TEST(ResponseParserTest, BodiesAndConnectionReuse) {
  struct Case {
    const char* name;
    std::string raw;
    bool close;  // the peer closes after the bytes
    int status;
    std::string body;
    bool keep_alive;
  };
  // Chunk sizes are hex: "A" covers the 10 bytes of ", world!!!" and "00B" the 11 of "hello
  // world". The 204 case announces 7 bytes that never come and must still finish without a close.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello",
       true},
      {"chunked with extensions and trailers",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=x\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Trailer: 1\r\n\r\n",
       false, 201, "hello, world!!!", true},
      {"chunk sizes in either case with padding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n00B \r\nhello world\r\n0\r\n\r\n",
       false, 200, "hello world", true},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhi\r\n0\r\n\r\n",
       false, 200, "hi", true},
      {"runs to the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, 200, "until the end",
       false},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}",
       false, 404, "{}", true},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false, 204, "",
       true},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 200, "ok", true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\n"
       "Content-Length: 0\r\n\r\n", false, 200, "", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, "x", false},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false, 200, "x",
       true},
  };
  for (const auto& c : cases) {
    // Pieces of 1 split every CR from its LF and every chunk size from its data; pieces of 7 put
    // the cuts at uneven places in lines and bodies.
    for (size_t step : {c.raw.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << step);
      Parsed p = parse(c.raw, step, c.close);
      ASSERT_TRUE(p.ok) << p.error;
      EXPECT_EQ(p.status, c.status);
      EXPECT_EQ(p.body, c.body);
      EXPECT_EQ(p.keep_alive, c.keep_alive);
    }
  }
}

// A single feed is offered 57 bytes, 40 of the first answer and 17 of the next, and must leave
// those 17 to the caller.
TEST(ResponseParserTest, StopsAtTheEndOfTheAnswer) {
  std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  Parsed p = parse(first + "HTTP/1.1 200 OK\r\n", 1 << 20, false);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.used, first.size());
}

TEST(ResponseParserTest, MalformedAndTruncatedAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    bool close;
    const char* error;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // All of these run with a body limit of 1024 bytes. Hex 300 is 768, so the second such chunk
  // asks for more than the 256 left. With 10 of 100 bytes received, the close reports 90
  // remaining. Where close is false, feed itself has to find the error, without help from end.
  const Case cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "malformed status line"},
      {"short status", "HTTP/1.1 20\r\n\r\n", false, "malformed status line"},
      {"letters in status", "HTTP/1.1 2x0 OK\r\n\r\n", false, "malformed status line"},
      {"status without reason separator", "HTTP/1.1 200OK\r\n\r\n", false,
       "malformed status line"},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", false, "malformed status line"},
      {"header without colon", ok + "Content-Length 5\r\n\r\n", false, "malformed header line"},
      {"space in header name", ok + "Content Length: 5\r\n\r\n", false, "malformed header name"},
      {"folded header", ok + "X: a\r\n b\r\n\r\n", false, "folded header"},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", false, "malformed Content-Length"},
      {"length with junk", ok + "Content-Length: 5x\r\n\r\n", false, "malformed Content-Length"},
      {"huge length", ok + "Content-Length: 99999999999999999999999\r\n\r\n", false,
       "malformed Content-Length"},
      {"conflicting lengths", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nx", false,
       "conflicting Content-Length"},
      {"length over the limit", ok + "Content-Length: 2000\r\n\r\n", false,
       "answer larger than 1024 bytes"},
      {"chunks over the limit",
       ok + "Transfer-Encoding: chunked\r\n\r\n300\r\n" + std::string(0x300, 'a') +
           "\r\n300\r\n",
       false, "answer larger than 1024 bytes"},
      {"chunk size overflowing",
       ok + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", false,
       "answer larger than 1024 bytes"},
      {"close-delimited over the limit", ok + "\r\n" + std::string(1025, 'a'), true,
       "answer larger than 1024 bytes"},
      {"chunk size not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "malformed chunk size"},
      {"empty chunk size", ok + "Transfer-Encoding: chunked\r\n\r\n;x\r\n", false,
       "malformed chunk size"},
      {"chunk longer than said", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", false,
       "chunk data longer than its size"},
      {"endless chunk size line",
       ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'x'), false,
       "chunk size line too long"},
      {"endless headers", ok + "X: " + std::string(70000, 'x'), false, "answer headers longer"},
      {"many headers", ok + [] {
         std::string h;
         // 5000 lines of 17 bytes make 85000, past the 65536 allowed for a head, though no single
         // line is long.
         for (int i = 0; i < 5000; ++i) h += "X-Header: value\r\n";
         return h;
       }(),
       false, "answer headers longer"},
      {"transfer coding other than chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       false, "unsupported transfer coding"},
      {"protocol switch", "HTTP/1.1 101 Switching\r\n\r\n", false, "unexpected protocol switch"},
      {"closed before anything", "", true, "connection closed before an answer"},
      {"closed in the headers", ok + "Content-Length: 5\r\n", true,
       "connection closed inside the answer's headers"},
      {"closed in the body", ok + "Content-Length: 100\r\n\r\n{\"items\":[", true,
       "connection closed with 90 bytes remaining"},
      {"closed in a chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       "connection closed inside a chunked answer"},
      {"closed before the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", true,
       "connection closed inside a chunked answer"},
  };
  for (const auto& c : cases) {
    // One case has empty input, and max keeps its first step at 1 instead of 0.
    for (size_t step : {std::max<size_t>(c.raw.size(), 1), size_t{1}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << step);
      Parsed p = parse(c.raw, step, c.close, 1024);
      EXPECT_FALSE(p.ok);
      EXPECT_THAT(p.error, HasSubstr(c.error));
    }
  }
}

// The head alone must reserve all 5000000 bytes, so that later pieces are appended without copying
// what is already there.
TEST(ResponseParserTest, ReservesTheAnnouncedLengthOnce) {
  ResponseParser p(64 << 20);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n";
  ASSERT_TRUE(p.feed(head));
  // Taken after the head and before the first body byte; growing the buffer later would move it to
  // another address.
  const char* storage = p.body().data();
  EXPECT_GE(p.body().capacity(), 5000000u);
  std::string piece(16384, 'x');
  for (size_t left = 5000000; left > 0;) {
    // Makes 305 full pieces and a last one of 2880 bytes, so the body ends exactly at its
    // announced length.
    size_t n = std::min(left, piece.size());
    ASSERT_TRUE(p.feed(std::string_view(piece).substr(0, n)));
    left -= n;
  }
  EXPECT_TRUE(p.done());
  EXPECT_EQ(p.body().size(), 5000000u);
  EXPECT_EQ(p.body().data(), storage);  // never moved
}

}  // namespace
}  // namespace plova::kube
