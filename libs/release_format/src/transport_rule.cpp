#include "kestrova/release_format/transport_rule.hpp"

#include <algorithm>
#include <span>

#include "kestrova/text/text.hpp"

namespace kestrova::self_update {
namespace {

constexpr std::string_view SECURE_PREFIX = "https://";
constexpr std::string_view LOOPBACK_PREFIXES[] = {"http://127.0.0.1", "http://localhost"};
constexpr std::string_view LOOPBACK_HOSTS[] = {"127.0.0.1", "localhost"};

bool any_of(std::span<const std::string_view> texts, auto&& test) {
  for (const std::string_view text : texts) {
    if (test(text)) {
      return true;
    }
  }
  return false;
}

constexpr bool is_scheme_char(char c) {
  return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Where the authority begins: after the scheme, its ':' and all the slashes that follow. Leading
// blanks and control characters are skipped first, as a browser would. A scheme (a letter, then
// letters, digits, '+', '-' or '.') counts only when a '/' follows its ':', as for the client,
// which reads "https:u:p@host/" as an address without a scheme whose user name is "https".
std::size_t authority_start_of(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= ' ') {
    ++start;
  }
  std::size_t end = start;
  while (end < url.size() && is_scheme_char(url[end])) {
    ++end;
  }
  if (end == start || !text::is_ascii_letter(url[start]) || !url.substr(end).starts_with(":/")) {
    return start;
  }
  end += 1;
  while (end < url.size() && url[end] == '/') {
    ++end;
  }
  return end;
}

}  // namespace

bool transport_allowed(std::string_view url, netcrypto::Crypto* parser) {
  if (url.starts_with(SECURE_PREFIX)) {
    return true;
  }
  // The text must still begin like a loopback address, and the host the client would connect to
  // must be exactly that loopback name.
  if (!any_of(LOOPBACK_PREFIXES, [url](std::string_view prefix) { return url.starts_with(prefix); })) {
    return false;
  }
  if (parser == nullptr) {
    return false;
  }
  const netcrypto::UrlParts parts = parser->parse_url(url);
  return parts.parsed && parts.scheme == "http" &&
         any_of(LOOPBACK_HOSTS, [&parts](std::string_view host) { return parts.host == host; });
}

std::string redact_password(std::string_view url) {
  const std::size_t authority_start = authority_start_of(url);
  const std::size_t authority_end = std::min(url.find('/', authority_start), url.size());
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return std::string(url);
  }
  std::string redacted(url.substr(0, authority_start + colon + 1));
  redacted += "***";
  redacted += url.substr(authority_start + at);
  return redacted;
}

}  // namespace kestrova::self_update
