// Which addresses the updater may fetch, and how it prints them.
#pragma once

#include <string>
#include <string_view>

#include "kestrova/release_format/crypto.hpp"

namespace kestrova::self_update {

// True for an address that begins with "https://" exactly as typed (any host, even none), and for
// a plain "http://" address whose parsed host is exactly 127.0.0.1 or localhost. Everything else
// is refused: other hosts (also "localhost.example.com", or "127.0.0.1" given as a user name),
// capital schemes, other schemes, and plain-HTTP addresses that cannot be parsed.
// Without a parser only the https:// test can pass.
bool transport_allowed(std::string_view url, netcrypto::Crypto* parser);

// True for a numeric address in the loopback range: 127.0.0.0/8 and ::1, also IPv4-mapped
// (::ffff:127.0.0.1). A numeric address is IPv4 as four decimal numbers, or IPv6, perhaps in
// brackets and with a zone, as a client reports the address it connected to or a URL names its
// host. False for anything else, a host name included.
bool is_loopback_address(std::string_view address);

// True for a numeric address (as above) that leads into the host itself or its private networks:
// loopback, 0.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, the link-local 169.254.0.0/16,
// each of them also IPv4-mapped, and ::, ::1, fc00::/7 and the link-local fe80::/10. False for
// anything else, a host name included: a name is judged by the address it resolves to.
bool is_private_address(std::string_view address);

// `url` as typed, except that a password in it reads "***", whatever comes before the "//" (a
// scheme of any spelling, or none). The user information runs from the first "//" (and the
// slashes after it) to the last '@' before the path (the next '/'), read as widely as any reader
// would take it, the client included: "https://u:p#s3cret@host/" and "1https://u:p?x@host/" print
// "https://u:***@host/" and "1https://u:***@host/"; its password runs from its first ':', and a
// user name alone stays. An address with an '@' that cannot be split so (no "//", or an '@'
// before it) prints its whole authority, up to the path after its last '@', as "***":
// "https:u:p@host/x" prints "***/x".
std::string redact_password(std::string_view url);

}  // namespace kestrova::self_update
