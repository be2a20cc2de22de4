/*
 * Turns update records from JSON into UpdateMetadata and back. Reading runs from
 * parse_update_metadata to read_update_metadata, which takes the object or the array form by the
 * value's shape; both forms store the basic fields through the one table in fields(), so they
 * share its type checks. A bad or repeated basic field or rollout refuses the whole record, while
 * a bad patch only moves to ignored_patches and leaves the record usable. Writing gives the object
 * form alone, with every text passing through dump, which turns an encoding failure into an Error.
 */
#include "kestrova/release_format/update_metadata.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <utility>

#include "kestrova/release_format/release_checks.hpp"

#include "kestrova/text/text.hpp"
#include "kestrova/release_format/signed_feed.hpp"

namespace kestrova::self_update {
namespace {

using nlohmann::json;

// The array form is the first five fields in order, as first published; the three first are
// required in either form. A field added later (after the five in the table) is a named member
// only, so that the array form stays what every copy in the field reads.
constexpr std::string_view RECORD_NAME = "struct UpdateMetadata with 5 elements";
constexpr std::size_t REQUIRED_VALUES = 3;
constexpr std::size_t ARRAY_VALUES = 5;
constexpr std::size_t FIELD_COUNT = 5;
// read_object indexes the table up to REQUIRED_VALUES and read_array up to ARRAY_VALUES, so this
// order of the three numbers keeps both inside it.
static_assert(REQUIRED_VALUES <= ARRAY_VALUES && ARRAY_VALUES <= FIELD_COUNT);

Error type_error(std::string_view field, const json& value, std::string_view expected) {
  return make_error(fmt::format("invalid type for `{}`: {}, expected {}", field, describe_json_value(value), expected));
}

// Stores one field's JSON value into the record, or says why it cannot.
using FieldReader = std::function<std::expected<void, Error>(const json&, UpdateMetadata&)>;

// One row of the table: the name is matched exactly against an object key, and also names the
// field in messages about missing or repeated members.
struct Field {
  std::string_view name;
  FieldReader read;
};

std::expected<void, Error> read_text(std::string_view name, const json& value, std::string& out) {
  if (!value.is_string()) {
    return std::unexpected(type_error(name, value, "a string"));
  }
  out = value.get<std::string>();
  return {};
}

// In field order: the required ones, then the rest of the array form, then named members only.
const std::array<Field, FIELD_COUNT>& fields() {
  // Row order is part of the format: read_array takes a row's index as the position in the array,
  // and read_object takes the first REQUIRED_VALUES rows as the required ones. The table is built
  // once, on first use, and lives to the end of the program, so the pointers find_field hands out
  // stay valid.
  static const std::array<Field, FIELD_COUNT> table = {{
      {"version_available",
       [](const json& v, UpdateMetadata& r) { return read_text("version_available", v, r.version_available); }},
      {"download_url", [](const json& v, UpdateMetadata& r) { return read_text("download_url", v, r.download_url); }},
      {"sha256", [](const json& v, UpdateMetadata& r) { return read_text("sha256", v, r.sha256); }},
      {"signature_hex",
       [](const json& v, UpdateMetadata& r) -> std::expected<void, Error> {
         // Null counts as no signature, which lets the array form skip the fourth place and still
         // give the fifth: ["2.0", "u", "h", null, true] sets mandatory and leaves signature_hex
         // empty.
         if (v.is_null()) {
           r.signature_hex.reset();
           return {};
         }
         if (!v.is_string()) {
           return std::unexpected(type_error("signature_hex", v, "a string or null"));
         }
         r.signature_hex = v.get<std::string>();
         return {};
       }},
      {"mandatory",
       [](const json& v, UpdateMetadata& r) -> std::expected<void, Error> {
         // Only true and false pass; 1 or "true" is a type error, not converted.
         if (!v.is_boolean()) {
           return std::unexpected(type_error("mandatory", v, "a boolean"));
         }
         r.mandatory = v.get<bool>();
         return {};
       }},
  }};
  return table;
}

constexpr std::string_view ROLLOUT = "rollout";

// `rollout`: null, or an object with `start` and `days` (other members skipped, none twice).
std::expected<std::optional<Rollout>, Error> read_rollout(const JsonDocument& document, const json& value) {
  // This is a success that holds an empty optional, so a null rollout reads the same as none at
  // all.
  if (value.is_null()) {
    return std::nullopt;
  }
  if (!value.is_object()) {
    return std::unexpected(type_error(ROLLOUT, value, "an object or null"));
  }
  // Repeats have to be found in the document's own key list, since the JSON object holds one value
  // per key. Unknown members count too: two "x" members refuse the rollout here, though
  // read_object passes over such repeats at the top level.
  std::set<std::string_view> seen;
  for (const std::string& key : document.keys_of(value)) {
    if (!seen.insert(key).second) {
      return fail(fmt::format("invalid `rollout`: duplicate field `{}`", key));
    }
  }
  const auto start = value.find("start");
  const auto days = value.find("days");
  if (start == value.end() || days == value.end()) {
    // With both members absent, `start` is the one named.
    return fail(fmt::format("invalid `rollout`: missing field `{}`", start == value.end() ? "start" : "days"));
  }
  if (!start->is_string()) {
    return fail(fmt::format("invalid `rollout`: `start` is {}, expected a string", describe_json_value(*start)));
  }
  const auto start_time = parse_utc_time(start->get<std::string>());
  if (!start_time) {
    return fail(fmt::format("invalid `rollout`: `start` is not a time of the form YYYY-MM-DDTHH:MM:SSZ: \"{}\"",
                            start->get<std::string>()));
  }
  // The type test must come first, because get<double>() throws on a value that is not a number.
  // Zero and fractions such as 0.5 are accepted.
  if (!days->is_number() || !std::isfinite(days->get<double>()) || days->get<double>() < 0) {
    return fail(
        fmt::format("invalid `rollout`: `days` is {}, expected a non-negative number", describe_json_value(*days)));
  }
  return Rollout{.start = *start_time, .days = days->get<double>()};
}

// Null means the key is not in the table, and read_object then skips it. `rollout` and `patches`
// have no row either, so they must be handled before this lookup or they would be skipped as
// unknown.
const Field* find_field(std::string_view name) {
  for (const Field& field : fields()) {
    if (field.name == name) {
      return &field;
    }
  }
  return nullptr;
}

constexpr std::string_view PATCHES = "patches";
constexpr std::size_t DIGEST_DIGITS = 64;

bool is_digest_text(std::string_view text) {
  return text.size() == DIGEST_DIGITS && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The `patches` member: each entry read, or ignored with its reason (see UpdateMetadata).
void read_patches(const json& value, bool given_before, UpdateMetadata& record) {
  // Whatever the first `patches` gave is dropped, its reasons included, leaving this one reason. A
  // third occurrence ends in the same state.
  if (given_before) {
    record.patches.clear();
    record.ignored_patches = {IgnoredPatch{.reason = "`patches` is given twice"}};
    return;
  }
  // Null lands here as well: it is noted as ignored, not taken as an empty list.
  if (!value.is_array()) {
    record.ignored_patches.push_back(
        IgnoredPatch{.reason = fmt::format("`patches` is {}, expected an array", describe_json_value(value))});
    return;
  }
  // A refused entry does not stop the loop, so good entries after it are still kept, in document
  // order. Reasons count from 1: the entry at index 0 is "patch 1".
  for (std::size_t index = 0; index < value.size(); ++index) {
    const json& entry = value[index];
    auto patch = read_patch_entry(entry);
    if (patch) {
      record.patches.push_back(std::move(*patch));
      continue;
    }
    IgnoredPatch ignored{.reason = fmt::format("patch {}: {}", index + 1, patch.error())};
    // The value is copied without the digest check, so an entry refused because its from_sha256 is
    // "abc" still records "abc".
    if (entry.is_object()) {
      if (const auto from = entry.find("from_sha256"); from != entry.end() && from->is_string()) {
        ignored.from_sha256 = from->get<std::string>();
      }
    }
    record.ignored_patches.push_back(std::move(ignored));
  }
}

// Keys in document order: a repeat is refused when reached, so a type error in an earlier value
// is reported first; the required keys are then checked in field order.
std::expected<UpdateMetadata, Error> read_object(const JsonDocument& document, const json& object) {
  UpdateMetadata record;
  std::set<std::string_view> seen;
  // Kept apart from `seen` because a repeated `patches` costs only the patches, not the record.
  // std::exchange passes on the old value: false the first time, true from then on.
  bool patches_seen = false;
  for (const std::string& key : document.keys_of(object)) {
    if (key == PATCHES) {
      // JsonDocument keeps the first value of a repeated key: a repeat ignores both.
      read_patches(object.at(key), std::exchange(patches_seen, true), record);
      continue;
    }
    // Other keys are skipped whatever they hold, repeats included; only the record's own may not
    // be given twice.
    if (key == ROLLOUT) {
      if (!seen.insert(key).second) {
        return fail(fmt::format("duplicate field `{}`", key));
      }
      auto rollout = read_rollout(document, object.at(key));
      if (!rollout) {
        return std::unexpected(std::move(rollout.error()));
      }
      record.rollout = *rollout;
      continue;
    }
    const Field* field = find_field(key);
    if (field == nullptr) {
      continue;
    }
    if (!seen.insert(key).second) {
      return fail(fmt::format("duplicate field `{}`", key));
    }
    if (auto stored = field->read(object.at(key), record); !stored) {
      return std::unexpected(stored.error());
    }
  }
  // Only presence is checked, so an empty string satisfies a required field. For {} the message
  // names version_available, the first row.
  for (std::size_t i = 0; i < REQUIRED_VALUES; ++i) {
    if (!seen.contains(fields()[i].name)) {
      return fail(fmt::format("missing field `{}`", fields()[i].name));
    }
  }
  return record;
}

std::expected<UpdateMetadata, Error> read_array(const json& array) {
  UpdateMetadata record;
  const std::size_t count = array.size();
  // Values are read before the length is judged, so ["1.0", 5] reports the type of download_url
  // and not the length of 2. Values past the fifth are never read.
  for (std::size_t i = 0; i < count && i < ARRAY_VALUES; ++i) {
    if (auto stored = fields()[i].read(array[i], record); !stored) {
      return std::unexpected(stored.error());
    }
  }
  // Three to five values pass, and fields not given keep their defaults. Six well-typed values
  // fail here with "invalid length 6".
  if (count < REQUIRED_VALUES || count > ARRAY_VALUES) {
    return fail(fmt::format("invalid length {}, expected {}", count, RECORD_NAME));
  }
  return record;
}

}  // namespace

std::expected<UpdateMetadata, Error> read_update_metadata(const JsonDocument& document, const json& value) {
  if (value.is_object()) {
    return read_object(document, value);
  }
  if (value.is_array()) {
    return read_array(value);
  }
  return fail(fmt::format("invalid type: {}, expected struct UpdateMetadata", describe_json_value(value)));
}

std::expected<UpdateMetadata, Error> parse_update_metadata(std::string_view json_text) {
  auto document = read_json(json_text);
  if (!document) {
    return fail(text::remote_text(document.error()));
  }
  // The strings are copied into the record, so it does not depend on the local document that ends
  // with this call.
  return read_update_metadata(*document, document->root);
}

namespace {

// ordered_json keeps insertion order, so the order of these assignments is the order in the text.
// Nothing is checked here: a size of 0 is written as it stands, though read_patch_entry refuses
// it.
nlohmann::ordered_json patch_object(const PatchEntry& entry) {
  nlohmann::ordered_json object;
  object["from_sha256"] = entry.from_sha256;
  object["url"] = entry.url;
  object["sha256"] = entry.sha256;
  object["size"] = entry.size;
  return object;
}

std::expected<std::string, Error> dump(const nlohmann::ordered_json& value) {
  // By default nlohmann's dump throws type_error on a string that is not valid UTF-8. Other
  // exceptions, such as a failed allocation, pass through to the caller.
  try {
    return value.dump(2);
  } catch (const nlohmann::json::type_error& error) {
    return fail(fmt::format("a field is not valid UTF-8 ({})", error.what()));
  }
}

}  // namespace

std::expected<std::string, Error> update_metadata_json(const UpdateMetadata& record) {
  nlohmann::ordered_json object;
  object["version_available"] = record.version_available;
  object["download_url"] = record.download_url;
  object["sha256"] = record.sha256;
  // A missing signature is written as an explicit null, whereas a missing rollout or an empty
  // patch list leaves its member out.
  object["signature_hex"] = record.signature_hex ? nlohmann::ordered_json(*record.signature_hex) : nullptr;
  object["mandatory"] = record.mandatory;
  if (record.rollout) {
    object["rollout"] = {{"start", format_utc_time(record.rollout->start)}, {"days", record.rollout->days}};
  }
  // ignored_patches is not written, so a record that is read and written again loses its refused
  // entries; if all were refused, the `patches` member goes too.
  if (!record.patches.empty()) {
    nlohmann::ordered_json patches = nlohmann::ordered_json::array();
    for (const PatchEntry& entry : record.patches) {
      patches.push_back(patch_object(entry));
    }
    object[std::string(PATCHES)] = std::move(patches);
  }
  return dump(object);
}

// Stops at the first fault, in the order from_sha256, url, sha256, size, and skips unknown
// members. The error is plain text because read_patches puts "patch N: " before it.
std::expected<PatchEntry, std::string> read_patch_entry(const json& value) {
  if (!value.is_object()) {
    return std::unexpected(fmt::format("{}, expected an object", describe_json_value(value)));
  }
  PatchEntry entry;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"from_sha256", &entry.from_sha256}, {"url", &entry.url}, {"sha256", &entry.sha256}};
  for (const auto& [name, out] : texts) {
    const auto member = value.find(name);
    if (member == value.end()) {
      return std::unexpected(fmt::format("missing field `{}`", name));
    }
    if (!member->is_string()) {
      return std::unexpected(fmt::format("`{}` is {}, expected a string", name, describe_json_value(*member)));
    }
    *out = member->get<std::string>();
    // The target pointer tells the fields apart: the url is the one text not held to the digest
    // form, and even an empty one passes.
    if (out != &entry.url && !is_digest_text(*out)) {
      return std::unexpected(fmt::format("`{}` is not 64 hexadecimal digits", name));
    }
  }
  const auto size = value.find("size");
  if (size == value.end()) {
    return std::unexpected(std::string("missing field `size`"));
  }
  // The parser stores a non-negative integer as unsigned, so -1 and 10.0 fail the first test
  // before any conversion. A JSON value built in code from a signed int fails it too, even when
  // positive.
  if (!size->is_number_unsigned() || size->get<std::uint64_t>() < 1 || size->get<std::uint64_t>() > MAX_UPDATE_BYTES) {
    return std::unexpected(fmt::format("`size` is not an integer from 1 to {}", MAX_UPDATE_BYTES));
  }
  entry.size = size->get<std::uint64_t>();
  return entry;
}

std::expected<std::string, Error> patch_entry_json(const PatchEntry& entry) { return dump(patch_object(entry)); }

}  // namespace kestrova::self_update
