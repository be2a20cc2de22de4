/*
 * Compresses a whole body in memory with zlib or zstd and wraps the result in a Response for the
 * loopback server. Both compressors allocate the library's worst-case size, compress in one call
 * and shrink the string to what was written; a library failure becomes std::runtime_error.
 */
#include "kestrova/test_http_server/encoded_body.hpp"

#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <stdexcept>

namespace kestrova::testing {
namespace {

constexpr int GZIP_WINDOW_BITS = 15 + 16;  // zlib's way of asking for a gzip header and trailer.
constexpr int GZIP_MEMORY_LEVEL = 9;

std::string gzip(std::string_view plain) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, GZIP_MEMORY_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(plain.size())) + 64, '\0');
  // zlib declares next_in without const by default, but deflate only reads the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked only after deflateEnd, so that the throw does not leak the stream's state.
  if (status != Z_STREAM_END) {
    throw std::runtime_error("deflate did not finish");
  }
  return out;
}

std::string zstd(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), ZSTD_maxCLevel());
  // The result is either a size or an error code in the same integer, so it must be tested before
  // it reaches resize.
  if (ZSTD_isError(size) != 0U) {
    throw std::runtime_error(ZSTD_getErrorName(size));
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string encode_body(ContentEncoding encoding, std::string_view plain) {
  return encoding == ContentEncoding::Gzip ? gzip(plain) : zstd(plain);
}

std::string_view encoding_name(ContentEncoding encoding) {
  return encoding == ContentEncoding::Gzip ? "gzip" : "zstd";
}

Response encoded_response(ContentEncoding encoding, std::string_view plain) {
  Response response;
  // Copies of the response share these compressed bytes, as the body is held by shared_ptr.
  response.body = std::make_shared<const std::string>(encode_body(encoding, plain));
  response.headers.emplace_back("Content-Encoding", std::string(encoding_name(encoding)));
  return response;
}

}  // namespace kestrova::testing
