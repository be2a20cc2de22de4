// The running version and the comparison that decides whether an offered release is newer.
#pragma once

#include <kestrova/build_settings.hpp>

#include <string_view>

namespace kestrova::self_update {

// This build's version, KESTROVA_VERSION when it was configured.
inline constexpr std::string_view CURRENT_VERSION = build_settings::VERSION;

// True when `available` denotes a later version than `current`. Both are read alike: white space
// around them and leading lowercase 'v's are removed, the rest is split at '.', and each piece that
// is an optional '+' and ASCII digits fitting 64 bits becomes a number; other pieces are dropped.
// The number lists are compared position by position, a missing position counting as 0.
bool is_newer_version(std::string_view current, std::string_view available);

}  // namespace kestrova::self_update
