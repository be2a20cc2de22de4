// The update record that describes one offered release, read from and written as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A binary patch that turns one earlier release, the base, into the record's release: a zstd
// frame decoded with the base as its reference.
struct PatchEntry {
  std::string from_sha256{};  // The base's SHA-256, 64 hex digits in either case.
  std::string url{};          // Where the patch is downloaded; the transport rule is the download's.
  std::string sha256{};       // The patch file's own SHA-256, 64 hex digits in either case.
  std::uint64_t size = 0;     // The patch file's length: 1 up to MAX_UPDATE_BYTES.

  friend bool operator==(const PatchEntry&, const PatchEntry&) = default;
};

// A member of `patches` that could not be read as a PatchEntry: skipped, with why, so that an
// install it was meant for can say why it downloads the whole release.
struct IgnoredPatch {
  std::optional<std::string> from_sha256{};  // The entry's `from_sha256` string, if it has one.
  std::string reason{};                      // "patch 2: `size` is not an integer from 1 to 157286400".

  friend bool operator==(const IgnoredPatch&, const IgnoredPatch&) = default;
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
  // Patches from earlier releases (object form only; an array form has none). A `patches` member
  // that is no array, and entries that are not well formed, do not make the record unreadable:
  // they land in `ignored_patches` instead, since copies that do not know patches would read the
  // record anyway, and the full release is always there to fall back on.
  std::vector<PatchEntry> patches{};
  std::vector<IgnoredPatch> ignored_patches{};

  friend bool operator==(const UpdateMetadata&, const UpdateMetadata&) = default;
};

// Reads a record from JSON text: an object with the five keys (unknown keys skipped, a key given
// twice refused, `signature_hex` string/null/absent, `mandatory` true/false/absent), optionally
// `rollout` (null, or an object with `start`, a time "YYYY-MM-DDTHH:MM:SSZ", and `days`, a
// non-negative number; a malformed one makes the record unreadable) and perhaps `patches` (see
// UpdateMetadata), or an array of three to five values in field order. Nothing else is judged here.
std::expected<UpdateMetadata, Error> parse_update_metadata(std::string_view json_text);

// Reads a record from a value of `document` (for records inside a larger message).
std::expected<UpdateMetadata, Error> read_update_metadata(const JsonDocument& document,
                                                          const nlohmann::json& value);

// The record as a JSON object with the five keys in field order (signature_hex null when absent),
// then `rollout` when there is one, then `patches` when it has any.
// Fails when a text is not valid UTF-8.
std::expected<std::string, Error> update_metadata_json(const UpdateMetadata& record);

// Reads one patch entry as the record does: an object with `from_sha256` and `sha256` (64 hex
// digits each), `url` (a string) and `size` (an integer from 1 to MAX_UPDATE_BYTES); other keys are
// skipped. The error is the reason, without the entry's place.
std::expected<PatchEntry, std::string> read_patch_entry(const nlohmann::json& value);

// The entry as a JSON object, keys in the order of PatchEntry (as `record --patch` files hold it).
// Fails when a text is not valid UTF-8.
std::expected<std::string, Error> patch_entry_json(const PatchEntry& entry);

}  // namespace kestrova::self_update
