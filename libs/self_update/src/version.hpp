// The running version and the comparison that decides whether an offered release is newer.
#pragma once

#include <string_view>

namespace kestrova::self_update {

inline constexpr std::string_view CURRENT_VERSION = "0.1.0";

// True when `available` denotes a later version than `current`. Both are read alike: white space
// around them and leading lowercase 'v's are removed, the rest is split at '.', and each piece that
// is an optional '+' and ASCII digits fitting 64 bits becomes a number; other pieces are dropped.
// The number lists are compared position by position, a missing position counting as 0.
bool is_newer_version(std::string_view current, std::string_view available);

}  // namespace kestrova::self_update
