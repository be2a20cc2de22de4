// The certificate authorities the updater trusts: a PEM file embedded in the executable at build time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrova::self_update {

// The embedded PEM text (the build's KESTROVA_CA_BUNDLE file). Mapped with the executable, read only
// when a request starts.
std::string_view embedded_trusted_roots();

// The embedded PEM text as the client takes it; the copy is made on the first call.
std::shared_ptr<const std::string> embedded_trusted_roots_text();

}  // namespace kestrova::self_update
