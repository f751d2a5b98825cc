/*
 * Compresses and expands whole buffers through zlib with gzip framing. The compressor sizes its
 * output up front and makes a single deflate call, while gunzip cannot know the final size and
 * collects fixed chunks until the stream ends.
 */
#include "lib/protowire/gzip.h"

#include <zlib.h>

namespace plova::protowire {

namespace {
constexpr int kGzipWindow = 15 + 16;  // a gzip wrapper around deflate
}

Result<std::string> gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return failf("gzip: {}", zs.msg ? zs.msg : "deflateInit2 failed");
  }
  // deflateBound is an upper limit on the output, which lets one Z_FINISH call complete the
  // stream.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Z_OK would mean that the output filled up before the stream was finished, so only Z_STREAM_END
  // counts as success.
  if (rc != Z_STREAM_END) return failf("gzip: deflate returned {}", rc);
  return out;
}

Result<std::string> gunzip(std::span<const unsigned char> compressed) {
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindow) != Z_OK) return failf("gunzip: inflateInit2 failed");
  zs.next_in = const_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Each round offers a fresh chunk of output, so Z_BUF_ERROR means that the input ran out.
      std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "truncated input" : "corrupt input");
      inflateEnd(&zs);
      return failf("gunzip: {}", why);
    }
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace plova::protowire
