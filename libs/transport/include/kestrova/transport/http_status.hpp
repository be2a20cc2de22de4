// Status codes as the updater reports them: the three-digit code and its standard reason phrase.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::self_update {

// The standard reason phrase of `status` ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(int status);

// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace kestrova::self_update
