// The update record that describes one offered release, read from and written as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/error/error.hpp"
#include "kestrova/release_format/json_document.hpp"

namespace kestrova::self_update {

// A staged rollout: the install at place p in [0, 1) (rollout.hpp) is offered the release from
// `start` + p × `days` days on, so that the whole fleet has it `days` days after `start`.
struct Rollout {
  std::chrono::sys_seconds start{};
  double days = 0;  // Non-negative and finite.

  friend bool operator==(const Rollout&, const Rollout&) = default;
};

struct UpdateMetadata {
  // Every member has a default, so that a record is built by naming only the members it needs:
  // UpdateMetadata{.version_available = "0.2.0", .download_url = url, .sha256 = digest}.
  std::string version_available{};             // Exactly as received, blanks included.
  std::string download_url{};
  std::string sha256{};                        // The text that signature_hex signs, byte for byte.
  std::optional<std::string> signature_hex{};  // Absent or null: the record carries no signature.
  bool mandatory = false;
  std::optional<Rollout> rollout{};  // Absent or null: offered to every install at once.

  friend bool operator==(const UpdateMetadata&, const UpdateMetadata&) = default;
};

// Reads a record from JSON text: an object with the five keys (unknown keys skipped, a key given
// twice refused, `signature_hex` string/null/absent, `mandatory` true/false/absent) and optionally
// `rollout` (null, or an object with `start`, a time "YYYY-MM-DDTHH:MM:SSZ", and `days`, a
// non-negative number; a malformed one makes the record unreadable), or an array of three to five
// values in field order. Nothing else is judged here.
std::expected<UpdateMetadata, Error> parse_update_metadata(std::string_view json_text);

// Reads a record from a value of `document` (for records inside a larger message).
std::expected<UpdateMetadata, Error> read_update_metadata(const JsonDocument& document,
                                                          const nlohmann::json& value);

// The record as a JSON object with the five keys in field order (signature_hex null when absent),
// then `rollout` when there is one.
// Fails when a text is not valid UTF-8.
std::expected<std::string, Error> update_metadata_json(const UpdateMetadata& record);

}  // namespace kestrova::self_update
