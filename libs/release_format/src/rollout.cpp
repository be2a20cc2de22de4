/*
 * Decides when a staged release reaches an installation. A digest is turned into a fixed place in
 * [0, 1), and that share of the rollout's days must pass first.
 */
#include "kestrova/release_format/rollout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace kestrova::self_update {

std::string rollout_place_input(std::string_view machine_id, std::string_view executable_path) {
  std::string input = "kestrova-rollout";
  // The zero bytes keep the parts apart, so that "ab" with "c" and "a" with "bc" give different
  // inputs.
  input += '\0';
  input += machine_id;
  input += '\0';
  input += executable_path;
  return input;
}

std::optional<double> rollout_place(std::string_view sha256_hex) {
  if (sha256_hex.size() != 64) {
    return std::nullopt;
  }
  std::uint64_t first = 0;
  const std::string_view leading = sha256_hex.substr(0, 16);
  const auto [end, ec] = std::from_chars(leading.data(), leading.data() + leading.size(), first, 16);
  if (ec != std::errc{} || end != leading.data() + leading.size()) {
    return std::nullopt;
  }
  // A value within 2^11 of 2^64 rounds up to 1.0 as a double: kept just below, so that the place
  // stays in [0, 1).
  return std::min(std::ldexp(static_cast<double>(first), -64), std::nextafter(1.0, 0.0));
}

// With a place of 0.5 and 4 days, the release is reached 172,800 seconds after the start.
bool rollout_reached(const Rollout& rollout, double place, std::chrono::sys_seconds now) {
  const double since_start = std::chrono::duration<double>(now - rollout.start).count();
  return since_start >= 0 && since_start >= place * rollout.days * 86'400.0;
}

}  // namespace kestrova::self_update
