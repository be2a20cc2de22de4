// The system's NetCrypto: transfers through libcurl, the crypto handed in.
#pragma once

#include "kestrova/transport/net_crypto.hpp"

namespace kestrova::self_update::netcrypto {

// The process's one NetCrypto, with `crypto` for everything but transfers. Only after
// open_curl_library() has succeeded; the first call's `crypto` holds for the process.
NetCrypto& system_net_crypto(Crypto& crypto);

}  // namespace kestrova::self_update::netcrypto
