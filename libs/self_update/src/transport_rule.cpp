#include "transport_rule.hpp"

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

}  // namespace

bool transport_allowed(std::string_view url, netcrypto::NetCrypto* parser) {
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

std::string redact_password(std::string_view url, netcrypto::NetCrypto* parser) {
  const netcrypto::UrlParts parts = parser != nullptr ? parser->parse_url(url) : netcrypto::UrlParts{};
  if (parts.parsed && !parts.password) {
    return std::string(url);
  }
  // The user information is what precedes the last '@' of the authority; its password follows the
  // first ':'. Used also where the address cannot be parsed, so that nothing like one is printed.
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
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
