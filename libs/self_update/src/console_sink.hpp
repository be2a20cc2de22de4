// Where the updater's console lines go: platform::write_line, unless a test captures them.
#pragma once

#include <functional>
#include <string_view>

#include "kestrova/platform/platform.hpp"

namespace kestrova::self_update {

using ConsoleSink = std::function<void(platform::Stream, std::string_view)>;

}  // namespace kestrova::self_update
