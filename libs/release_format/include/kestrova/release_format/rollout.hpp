// Where an install stands in a staged rollout, and whether a record's rollout has reached it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/release_format/update_metadata.hpp"

namespace kestrova::self_update {

// The bytes whose SHA-256 places an install: "kestrova-rollout", NUL, the machine id, NUL, the
// executable's path (UTF-8). The same machine and path keep their place from release to release.
std::string rollout_place_input(std::string_view machine_id, std::string_view executable_path);

// The place in [0, 1) given by that digest (64 hex digits, either case): its first 8 bytes read
// big-endian, divided by 2^64. Nothing for a text that is not such a digest.
std::optional<double> rollout_place(std::string_view sha256_hex);

// Whether an install at `place` is offered a release with `rollout` at `now`: from start + place ×
// days days on.
bool rollout_reached(const Rollout& rollout, double place, std::chrono::sys_seconds now);

}  // namespace kestrova::self_update
