#include "kestrova/release_format/json_document.hpp"

#include <deque>
#include <limits>
#include <memory>
#include <utility>

namespace kestrova::self_update {
namespace {

using nlohmann::json;

class DocumentBuilder final : public nlohmann::json_sax<json> {
 public:
  DocumentBuilder(JsonDocument& document, JsonLimits limits) : document_(document), limits_(limits) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool value) override { return put(json(value)); }
  bool number_integer(number_integer_t value) override { return put(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return put(json(value)); }
  bool string(string_t& value) override { return put(json(std::move(value))); }
  bool binary(binary_t& value) override { return put(json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) override { return start(json::object()); }
  bool key(string_t& name) override {
    if (skipped_depth_ > 0) {
      return true;
    }
    Frame& top = stack_.back();
    if (top.members == limits_.max_kept_elements) {
      top.skip_next = true;
      return true;
    }
    ++top.members;
    auto* object = top.container->get_ptr<json::object_t*>();
    document_.key_order[object].push_back(name);
    top.skip_next = false;
    top.discard_next = object->contains(name);
    top.key = std::move(name);
    return true;
  }
  bool end_object() override { return end(); }
  bool start_array(std::size_t /*elements*/) override { return start(json::array()); }
  bool end_array() override { return end(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json* container;
    std::string key;           // The key whose value comes next (objects only).
    bool discard_next = false;  // That key was given before: its first value is kept.
    bool skip_next = false;     // That key came past the limit: neither it nor its value is kept.
    std::size_t members = 0;   // Keys kept so far (objects only).
  };

  bool start(json empty) {
    if (stack_.size() + skipped_depth_ >= limits_.max_depth) {
      error_ = "nested more than " + std::to_string(limits_.max_depth) + " levels deep";
      return false;
    }
    if (skipped_depth_ > 0) {
      ++skipped_depth_;
      return true;
    }
    json* slot = next_slot();
    if (slot == nullptr) {
      skipped_depth_ = 1;
      return true;
    }
    *slot = std::move(empty);
    stack_.push_back(Frame{slot, {}});
    return true;
  }

  bool end() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  // Where the next value goes: the root, the end of the open array, or the open object's key;
  // nullptr for a value past the limit, which is read but not kept.
  json* next_slot() {
    if (stack_.empty()) {
      return &document_.root;
    }
    Frame& top = stack_.back();
    if (top.container->is_array()) {
      if (top.container->size() == limits_.max_kept_elements) {
        return nullptr;
      }
      top.container->push_back(nullptr);
      return &top.container->back();
    }
    if (top.skip_next) {
      return nullptr;
    }
    if (top.discard_next) {
      discarded_.emplace_back();
      return &discarded_.back();
    }
    return &(*top.container)[top.key];
  }

  bool put(json value) {
    if (skipped_depth_ > 0) {
      return true;
    }
    if (json* slot = next_slot(); slot != nullptr) {
      *slot = std::move(value);
    }
    return true;
  }

  JsonDocument& document_;
  const JsonLimits limits_;
  std::vector<Frame> stack_;
  std::size_t skipped_depth_ = 0;  // Inside a container past the limit: how many levels deep.
  std::deque<json> discarded_;  // A deque: its elements stay put while open frames point at them.
  std::string error_;
};

}  // namespace

std::span<const std::string> JsonDocument::keys_of(const json& object) const {
  const auto* storage = object.get_ptr<const json::object_t*>();
  if (storage == nullptr) {
    return {};
  }
  const auto found = key_order.find(storage);
  if (found == key_order.end()) {
    return {};
  }
  return found->second;
}

std::expected<JsonDocument, std::string> read_json(std::string_view text, JsonLimits limits) {
  JsonDocument document;
  DocumentBuilder builder(document, limits);
  const bool parsed = json::sax_parse(text, &builder);
  if (!parsed) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return document;
}

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean " + value.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer " + value.dump();
    case json::value_t::number_float:
      return "a number " + value.dump();
    case json::value_t::string:
      return "a string";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return "an unexpected value";
}

}  // namespace kestrova::self_update
