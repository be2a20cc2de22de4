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

// `url` as typed, except that a password in it reads "***". The user information is read as
// widely as any reader would take it, the client included: it ends at the last '@' before the
// path (the first '/' after the scheme's slashes), so that "https://u:p#s3cret@host/" and
// "https://u:p?x@host/" print "https://u:***@host/"; its password runs from its first ':'.
// An address whose scheme is not followed by a '/' is read as the client reads it, without a
// scheme: "https:u:p@host/" prints "https:***@host/".
std::string redact_password(std::string_view url);

}  // namespace kestrova::self_update
