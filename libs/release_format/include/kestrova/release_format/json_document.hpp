// A JSON reader that, unlike a plain parse, remembers each object's keys in document order and
// keeps the first value of a key given twice, so that records can refuse duplicates.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrova::self_update {

struct JsonDocument {
  nlohmann::json root;
  // Every key of each object (by its object storage, which stays put when the values move), in
  // document order, repeats included.
  std::unordered_map<const nlohmann::json::object_t*, std::vector<std::string>> key_order;

  // The keys of `object` in document order; empty if it is not an object of this document.
  std::span<const std::string> keys_of(const nlohmann::json& object) const;
};

// What a reader of text from anyone keeps of it, so that the cost of a document stays bounded
// whatever it holds.
struct JsonLimits {
  // Deeper containers end the parse: "nested more than N levels deep".
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // The elements of an array, and the members of an object, past this many are read (they must
  // still be well-formed JSON) but not kept, nor their keys.
  std::size_t max_kept_elements = std::numeric_limits<std::size_t>::max();
};

// Parses `text` as one JSON value. The error is the parser's message, or the limit's.
std::expected<JsonDocument, std::string> read_json(std::string_view text, JsonLimits limits = {});

// "a string", "null", "an integer 5", ... for type errors.
std::string describe_json_value(const nlohmann::json& value);

}  // namespace kestrova::self_update
