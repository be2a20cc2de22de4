// Lower-cases UTF-8 text by the Unicode default mapping, opening ICU's common library on first need.
// The application hands it to the sub-engines that search a caller's words.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::app {

// The Unicode default lower-case form of `text`: full mapping, locale-independent, with the
// final-sigma rule. Pure-ASCII text changes exactly A-Z and never loads ICU. Other text opens
// ICU's common library on first call. Bytes that are not UTF-8 are kept as they are. When ICU
// cannot be loaded, its mapping fails or the text is longer than 512 MiB, only A-Z are lowered
// and every other byte stays as it is.
std::string utf8_to_lower(std::string_view text);

}  // namespace kestrova::app
