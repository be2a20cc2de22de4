// Response bodies in a content encoding (gzip, zstd), for tests of clients that decode them.
#pragma once

#include <string>
#include <string_view>

#include "kestrova/test_http_server/loopback_server.hpp"

namespace kestrova::testing {

enum class ContentEncoding { Gzip, Zstd };

// `plain` compressed as a whole gzip member or zstd frame (the best compression of either, so
// that a long run of one byte makes a small "bomb").
std::string encode_body(ContentEncoding encoding, std::string_view plain);

// "gzip" or "zstd", as the Content-Encoding header names it.
std::string_view encoding_name(ContentEncoding encoding);

// A 200 response whose body is `plain` in `encoding`, with its Content-Encoding header; the
// Content-Length is the encoded length.
Response encoded_response(ContentEncoding encoding, std::string_view plain);

}  // namespace kestrova::testing
