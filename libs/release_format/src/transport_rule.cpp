#include "kestrova/release_format/transport_rule.hpp"

#include <algorithm>
#include <span>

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

constexpr std::string_view STARS = "***";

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
  // The authority begins after the first "//" and the slashes that follow it, and ends at the
  // next '/'. No reader takes an '@' before that "//" as the end of a user name and still finds
  // the authority after it, so such an address, like one without "//", is read as a whole.
  const std::size_t slashes = url.find("//");
  const std::size_t first_at = url.find('@');
  if (first_at == std::string_view::npos) {
    return std::string(url);  // No user information anywhere.
  }
  if (slashes == std::string_view::npos || first_at < slashes) {
    // Where the user information ends cannot be told: everything up to the path that follows the
    // last '@' is stars, host included.
    const std::size_t path = url.find('/', url.rfind('@'));
    std::string redacted(STARS);
    redacted += url.substr(std::min(path, url.size()));
    return redacted;
  }
  const std::size_t authority_start = url.find_first_not_of('/', slashes);
  if (authority_start == std::string_view::npos) {
    return std::string(url);
  }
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
  redacted += STARS;
  redacted += url.substr(authority_start + at);
  return redacted;
}

}  // namespace kestrova::self_update
