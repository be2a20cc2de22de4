// The live objection whisperer: spots a sales objection in a caller's sentence and suggests the
// counter-response for the agent's heads-up display.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "telecom_bot/engine_core.hpp"

namespace kestrova::telecom_bot {

// Lower-cases a caller's sentence for the keyword search; the application hands in the Unicode
// default mapping. The keywords are lower-case ASCII, so a function that lowers only A-Z misses just
// the keywords spelt with other letters (a Kelvin sign for the k, say).
using LowerCase = std::string (*)(std::string_view text);

struct ObjectionAlert {
  ObjectionCategory category;
  std::string label;  // The category's fixed label, such as "Price / Budget concern".
  float confidence = 0.0f;
  std::string counter_response;  // From the playbook; empty when the playbook has no entry.
};

// The first category, in enumeration order, one of whose keywords occurs anywhere in `utterance` as
// `lower_case` gives it back (a byte substring test, word boundaries ignored); none when no keyword
// occurs. Only the record's objection_playbook is read.
std::optional<ObjectionAlert> detect_objection(const EngineCore& core, std::string_view utterance,
                                               LowerCase lower_case);

// The HUD line for `alert`, or "No query detected" when there is none.
std::string whisper_line(const std::optional<ObjectionAlert>& alert);

}  // namespace kestrova::telecom_bot
