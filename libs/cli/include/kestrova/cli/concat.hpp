// Joins pieces of text into one string, for building reports and help texts.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::cli {

// One allocation for the whole result. Also keeps clear of g++ 12's false -Wrestrict warning on
// `"literal" + std::string` at -O3.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string text;
  text.reserve((std::string_view(parts).size() + ... + 0));
  (text.append(std::string_view(parts)), ...);
  return text;
}

}  // namespace kestrova::cli
