#include "kestrova/release_format/transport_rule.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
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

// An IPv6 address, or an IPv4 one in its IPv4-mapped form (::ffff:a.b.c.d).
using Address = std::array<std::uint8_t, 16>;

// "a.b.c.d", four decimal numbers of 0 to 255 (no leading zeros, which some readers take as octal).
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t dot = i + 1 < bytes.size() ? text.find('.') : text.size();
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    const std::string_view number = text.substr(0, dot);
    unsigned value = 256;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || (number.size() > 1 && number[0] == '0') || error != std::errc{} ||
        end != number.data() + number.size() || value > 255) {
      return std::nullopt;
    }
    bytes[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(std::min(text.size(), dot + 1));
  }
  return bytes;
}

// IPv6 text as RFC 4291 writes it: eight groups of up to four hex digits, one "::" for a run of
// zero groups, perhaps an IPv4 address for the last two.
std::optional<Address> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  std::optional<std::size_t> gap;  // Where "::" stands, in groups.
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      const auto ipv4 = parse_ipv4(group);
      if (!ipv4 || count > 6) {
        return std::nullopt;
      }
      groups[count++] = static_cast<std::uint16_t>((*ipv4)[0] << 8 | (*ipv4)[1]);
      groups[count++] = static_cast<std::uint16_t>((*ipv4)[2] << 8 | (*ipv4)[3]);
      text = {};
      break;
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
    if (group.empty() || group.size() > 4 || error != std::errc{} || end != group.data() + group.size() ||
        count == groups.size()) {
      return std::nullopt;
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (colon == std::string_view::npos) {
      break;
    }
    text.remove_prefix(colon + 1);
    if (text.starts_with(':')) {
      if (gap) {
        return std::nullopt;
      }
      gap = count;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;  // A single ':' at the end.
    }
  }
  if (gap ? count == groups.size() : count != groups.size()) {
    return std::nullopt;
  }
  if (gap) {
    std::move_backward(groups.begin() + static_cast<std::ptrdiff_t>(*gap),
                       groups.begin() + static_cast<std::ptrdiff_t>(count), groups.end());
    std::fill_n(groups.begin() + static_cast<std::ptrdiff_t>(*gap), groups.size() - count, std::uint16_t{0});
  }
  Address address{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    address[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    address[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return address;
}

// A numeric address as a client or a URL shows it: IPv4, or IPv6 perhaps in brackets and with a
// zone ("fe80::1%eth0", "[fe80::1%25eth0]"). IPv4 comes back IPv4-mapped.
std::optional<Address> parse_address(std::string_view text) {
  if (text.starts_with('[') && text.ends_with(']')) {
    text = text.substr(1, text.size() - 2);
  }
  if (const auto ipv4 = parse_ipv4(text)) {
    return Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, (*ipv4)[0], (*ipv4)[1], (*ipv4)[2], (*ipv4)[3]};
  }
  return parse_ipv6(text.substr(0, text.find('%')));
}

struct Prefix {
  Address start;
  std::size_t bits;
};

constexpr Address mapped(std::uint8_t a, std::uint8_t b) { return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, 0, 0}; }
constexpr std::size_t MAPPED_BITS = 96;

constexpr Prefix LOOPBACK[] = {
    {mapped(127, 0), MAPPED_BITS + 8},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
};
// Loopback, "this host" and the private and link-local ranges: where no redirect from outside
// may lead.
constexpr Prefix PRIVATE[] = {
    {mapped(127, 0), MAPPED_BITS + 8},
    {mapped(0, 0), MAPPED_BITS + 8},
    {mapped(10, 0), MAPPED_BITS + 8},
    {mapped(172, 16), MAPPED_BITS + 12},
    {mapped(192, 168), MAPPED_BITS + 16},
    {mapped(169, 254), MAPPED_BITS + 16},
    {{}, 128},                                                   // ::
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},    // ::1
    {{0xFC}, 7},
    {{0xFE, 0x80}, 10},
};

bool in_any(const Address& address, std::span<const Prefix> prefixes) {
  return std::ranges::any_of(prefixes, [&address](const Prefix& prefix) {
    for (std::size_t bit = 0; bit < prefix.bits; ++bit) {
      const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
      if ((address[bit / 8] & mask) != (prefix.start[bit / 8] & mask)) {
        return false;
      }
    }
    return true;
  });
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

bool is_loopback_address(std::string_view address) {
  const auto parsed = parse_address(address);
  return parsed && in_any(*parsed, LOOPBACK);
}

bool is_private_address(std::string_view address) {
  const auto parsed = parse_address(address);
  return parsed && in_any(*parsed, PRIVATE);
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
