// What each system's file (platform_posix.cpp, platform_windows.cpp) provides to platform.cpp,
// which holds the parts that are the same everywhere. Inside the platform library only.
#pragma once

#include <expected>
#include <string_view>

#include "kestrova/platform/platform.hpp"

namespace kestrova::platform::os {

// Writes all of `bytes` to the stream; what cannot be written (a closed stream, also one the
// process was started without, a reader that has gone, a full disk) is dropped, and the system's
// error says why. Callers hold the console's lock.
std::expected<void, Error> write_bytes(Stream stream, std::string_view bytes);

// Loads the system library `soname` (or returns the one already loaded), with the loader's reason
// on failure. Callers hold the modules' lock.
std::expected<void*, Error> open_module(const char* soname);

}  // namespace kestrova::platform::os
