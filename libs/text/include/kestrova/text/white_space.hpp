// Unicode white-space trimming, as version and digest texts are read.
#pragma once

#include <string_view>

namespace kestrova::text {

// `text` without leading and trailing characters of the Unicode White_Space property (UTF-8).
// Bytes that are not valid UTF-8 are kept, as is everything between the ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace kestrova::text
