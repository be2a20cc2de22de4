// Hexadecimal text and bytes: lowercase encoding, strict decoding with the reason for a refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::self_update {

// Two lowercase digits per byte, the high half first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Pairs of hexadecimal digits, either letter case, nothing else (no blanks, no prefix). The error is
// the reason, e.g. "odd number of digits" or "invalid character 'g' at position 3".
std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text);

}  // namespace kestrova::self_update
