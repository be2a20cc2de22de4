#include "kestrova/release_format/json_document.hpp"

#include <deque>
#include <memory>
#include <utility>

namespace kestrova::self_update {
namespace {

using nlohmann::json;

class DocumentBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit DocumentBuilder(JsonDocument& document) : document_(document) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool value) override { return put(json(value)); }
  bool number_integer(number_integer_t value) override { return put(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return put(json(value)); }
  bool string(string_t& value) override { return put(json(std::move(value))); }
  bool binary(binary_t& value) override { return put(json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) override {
    json* slot = next_slot();
    *slot = json::object();
    stack_.push_back(Frame{slot, {}, false});
    return true;
  }
  bool key(string_t& name) override {
    Frame& top = stack_.back();
    auto* object = top.container->get_ptr<json::object_t*>();
    document_.key_order[object].push_back(name);
    top.discard_next = object->contains(name);
    top.key = std::move(name);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    json* slot = next_slot();
    *slot = json::array();
    stack_.push_back(Frame{slot, {}, false});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    json* container;
    std::string key;     // The key whose value comes next (objects only).
    bool discard_next;   // That key was given before: its first value is kept.
  };

  // Where the next value goes: the root, the end of the open array, or the open object's key.
  json* next_slot() {
    if (stack_.empty()) {
      return &document_.root;
    }
    Frame& top = stack_.back();
    if (top.container->is_array()) {
      top.container->push_back(nullptr);
      return &top.container->back();
    }
    if (top.discard_next) {
      discarded_.emplace_back();
      return &discarded_.back();
    }
    return &(*top.container)[top.key];
  }

  bool put(json value) {
    *next_slot() = std::move(value);
    return true;
  }

  JsonDocument& document_;
  std::vector<Frame> stack_;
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

std::expected<JsonDocument, std::string> read_json(std::string_view text) {
  JsonDocument document;
  DocumentBuilder builder(document);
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
