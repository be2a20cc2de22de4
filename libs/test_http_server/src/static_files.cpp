/*
 * Maps a request target to a file inside one served folder and builds the response that sends it.
 * serve_static_file checks the method, then hands the target to resolve_static_path, which drops
 * the query, decodes escapes, rebuilds the path segment by segment and compares its real location
 * with the root. An empty result becomes 403, a path that is no regular file 404. The root must
 * already be canonical, since it is compared as given with a canonical path.
 */
#include "kestrova/test_http_server/static_files.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

namespace kestrova::testing {
namespace {

std::optional<int> hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two digits after the percent sign: in "%4" i + 2 equals the size, so the
    // text is refused, while "%41" passes and gives 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto high = hex_value(text[i + 1]);
    const auto low = hex_value(text[i + 2]);
    if (!high || !low) return std::nullopt;
    out += static_cast<char>(*high * 16 + *low);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view target) {
  const std::string_view path_part = target.substr(0, target.find_first_of("?#"));
  if (!path_part.starts_with('/')) return std::nullopt;
  // Decoding comes before the split, so "%2e%2e" meets the ".." test as dots and "%2f" separates
  // segments.
  const std::optional<std::string> decoded = percent_decode(path_part);
  if (!decoded || decoded->find_first_of(std::string_view("\\\0", 2)) != std::string::npos) return std::nullopt;

  std::filesystem::path candidate = root;
  std::size_t start = 1;
  while (start <= decoded->size()) {
    const std::size_t end = std::min(decoded->find('/', start), decoded->size());
    const std::string_view segment = std::string_view(*decoded).substr(start, end - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") candidate /= segment;
    start = end + 1;
  }

  // The segments alone cannot climb out, but a symbolic link inside the folder still can.
  std::error_code ec;
  // The tail of the path need not exist, so a missing file gets as far as the 404.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Whole components are compared: with root /srv/www, /srv/www2/a differs at www2, where a text
  // prefix would match.
  const auto [root_end, resolved_end] = std::ranges::mismatch(root, resolved);
  if (root_end != root.end()) return std::nullopt;
  return resolved;
}

Response serve_static_file(const std::filesystem::path& root, const RecordedRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response refused = text_response(405, "Method Not Allowed");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  const std::optional<std::filesystem::path> file = resolve_static_path(root, request.target);
  if (!file) return text_response(403, "Forbidden");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*file, ec)) return text_response(404, "Not Found");
  Response response;
  const std::u8string utf8 = file->u8string();
  response.body_file = std::string(utf8.begin(), utf8.end());
  response.headers.emplace_back("Content-Type", "application/octet-stream");
  return response;
}

}  // namespace kestrova::testing
