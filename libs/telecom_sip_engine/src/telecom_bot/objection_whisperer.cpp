/*
 * Matches a lower-cased sentence against a fixed table of keyword rules and pairs the first
 * matching rule with the playbook's counter-response. The label and confidence come from the rule
 * table, while the response comes from the core, so a changed playbook alters the advice but not
 * the detection. The optional alert then goes to whisper_line, which also accepts an empty one.
 */
#include "telecom_bot/objection_whisperer.hpp"

#include <fmt/format.h>

#include <array>

namespace kestrova::telecom_bot {
namespace {

struct CategoryRule {
  ObjectionCategory category;
  std::string_view label;
  float confidence;
  // Every slot must be filled: a missing keyword would be an empty view, which is found in any
  // text and would make its rule always match.
  std::array<std::string_view, 5> keywords;  // Lower case, tested in this order.
};

// Tried top to bottom: the earliest category with a keyword in the sentence wins.
constexpr CategoryRule RULES[] = {
    {ObjectionCategory::PriceTooHigh, "Price / Budget concern", 0.95f,
     {"too expensive", "costly", "budget", "mehenga", "high price"}},
    {ObjectionCategory::CompetitorLocked, "Existing vendor lock-in", 0.90f,
     {"already using", "competitor", "contract with", "zoho", "twilio"}},
    {ObjectionCategory::TimingBusy, "Customer in hurry / meeting", 0.98f,
     {"busy", "meeting", "call later", "kal call", "time nahi"}},
    {ObjectionCategory::TrustSkepticism, "Security or trust verification required", 0.92f,
     {"scam", "fraud", "proof", "guarantee", "trust"}},
    {ObjectionCategory::AuthorityDecisionMaker, "Not primary decision maker", 0.88f,
     {"boss", "manager", "director", "ask my", "not my decision"}},
};

bool mentions_any(std::string_view text, const std::array<std::string_view, 5>& keywords) {
  for (const std::string_view keyword : keywords) {
    if (text.find(keyword) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ObjectionAlert> detect_objection(const EngineCore& core, std::string_view utterance,
                                               LowerCase lower_case) {
  const std::string lowered = lower_case(utterance);
  for (const CategoryRule& rule : RULES) {
    // "My manager says it is costly" gives PriceTooHigh, because that rule is tried before the one
    // holding "manager".
    if (!mentions_any(lowered, rule.keywords)) {
      continue;
    }
    // A category without a playbook entry still yields an alert, so detection does not depend on
    // the playbook being complete.
    const auto entry = core.objection_playbook.find(rule.category);
    return ObjectionAlert{
        .category = rule.category,
        .label = std::string(rule.label),
        .confidence = rule.confidence,
        .counter_response = entry != core.objection_playbook.end() ? entry->second : std::string(),
    };
  }
  return std::nullopt;
}

std::string whisper_line(const std::optional<ObjectionAlert>& alert) {
  if (!alert) {
    return "No query detected";
  }
  // The confidence is the rule's constant, not a computed score, so 0.90f prints as 0.90.
  return fmt::format("Live Whisperer HUD: Detected {} (Confidence: {:.2f}) -> Immediate Counter: '{}'",
                     category_name(alert->category), alert->confidence, alert->counter_response);
}

}  // namespace kestrova::telecom_bot
