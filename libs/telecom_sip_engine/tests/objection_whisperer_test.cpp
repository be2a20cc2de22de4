/*
 * Follows a spoken sentence to a hint line: detect_objection lower-cases it with the function
 * handed in, looks for keywords category by category, and returns an alert for the first category
 * that matches, or nothing. whisper_line turns that optional alert into text. The counter response
 * comes from the core's playbook and not from the keyword search, so a category can be detected
 * without a reply being on file. Lower-casing is left to the caller, so the choice of function
 * decides what can be found.
 */
#include "telecom_bot/objection_whisperer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kestrova/text/text.hpp"

namespace kestrova::telecom_bot {
namespace {

// A stand-in for the application's Unicode mapping: A-Z, and the Kelvin sign, which lower-cases to
// an ASCII k that no ASCII-only lowering gives.
std::string lower_with_kelvin_sign(std::string_view text) {
  constexpr std::string_view KELVIN_SIGN = "\xE2\x84\xAA";
  std::string lowered;
  while (!text.empty()) {
    // The sign takes three bytes in UTF-8, so it has to be recognised as a whole before the branch
    // below takes single bytes. Each branch removes exactly what it has read, which is what ends
    // the loop.
    if (text.starts_with(KELVIN_SIGN)) {
      lowered += 'k';
      text.remove_prefix(KELVIN_SIGN.size());
    } else {
      lowered += text::ascii_lower(text.front());
      text.remove_prefix(1);
    }
  }
  return lowered;
}

TEST(ObjectionWhispererTest, TriesCategoriesInOrderAndKeywordsAsSubstrings) {
  const EngineCore core = EngineCore::create();
  struct Case {
    std::string_view utterance;
    std::optional<ObjectionCategory> category;
  };
  // When two categories match, the earlier one wins: busy beats boss, and the budget sentence
  // counts as price in spite of scam. Keywords also match inside words, as boss does in embossed.
  // A keyword of several words needs its exact spacing, so "kal  call" with two spaces finds
  // nothing while "Kal Call" does. The word price alone is not a keyword, as the third row shows.
  const Case cases[] = {
      {"Mujhe discount chahiye price bohot costly hai", ObjectionCategory::PriceTooHigh},
      {"", std::nullopt},
      {"The price is too high", std::nullopt},
      {"COSTLY", ObjectionCategory::PriceTooHigh},
      {"Costly", ObjectionCategory::PriceTooHigh},
      {"I am busy, ask my boss", ObjectionCategory::TimingBusy},
      {"Budget is fine but this looks like a scam", ObjectionCategory::PriceTooHigh},
      {"a trustworthy vendor", ObjectionCategory::TrustSkepticism},
      {"embossed letters", ObjectionCategory::AuthorityDecisionMaker},
      {"a busybody", ObjectionCategory::TimingBusy},
      {"We already use Zoho", ObjectionCategory::CompetitorLocked},
      {"kal  call", std::nullopt},
      {"Kal Call karo", ObjectionCategory::TimingBusy},
      {"not my decision", ObjectionCategory::AuthorityDecisionMaker},
      {"ye bahut mehenga hai", ObjectionCategory::PriceTooHigh},
      // Non-ASCII text elsewhere still has its ASCII capitals lowered.
      {"Namasté, TIME NAHI hai", ObjectionCategory::TimingBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utterance);
    const auto alert = detect_objection(core, c.utterance, text::ascii_lower);
    // Once the two sides agree on having a value, the presence of an alert also guarantees that
    // c.category may be dereferenced below.
    ASSERT_EQ(alert.has_value(), c.category.has_value());
    if (alert) {
      EXPECT_EQ(alert->category, *c.category);
      EXPECT_EQ(alert->counter_response, core.objection_playbook.at(*c.category));
    }
  }
}

TEST(ObjectionWhispererTest, AlertCarriesLabelAndConfidence) {
  const EngineCore core = EngineCore::create();
  struct Case {
    std::string_view utterance;
    std::string_view label;
    float confidence;
    std::string_view shown;
  };
  // One keyword for each category. The shown column is separate from the number because the line
  // prints two decimals, so 0.90f appears as 0.90 and not as 0.9.
  const Case cases[] = {
      {"too expensive", "Price / Budget concern", 0.95f, "0.95"},
      {"twilio", "Existing vendor lock-in", 0.90f, "0.90"},
      {"meeting", "Customer in hurry / meeting", 0.98f, "0.98"},
      {"proof", "Security or trust verification required", 0.92f, "0.92"},
      {"director", "Not primary decision maker", 0.88f, "0.88"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utterance);
    const auto alert = detect_objection(core, c.utterance, text::ascii_lower);
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->label, c.label);
    EXPECT_EQ(alert->confidence, c.confidence);
    const std::string line = whisper_line(alert);
    // The name and the counter are taken from the alert itself, so this checks the layout of the
    // line; the test above checks that the category and the counter are the right ones.
    EXPECT_EQ(line, "Live Whisperer HUD: Detected " + std::string(category_name(alert->category)) +
                        " (Confidence: " + std::string(c.shown) + ") -> Immediate Counter: '" +
                        alert->counter_response + "'");
  }
}

TEST(ObjectionWhispererTest, SearchesTheSentenceAsTheLowerCasingHandedInGivesIt) {
  const EngineCore core = EngineCore::create();
  struct Case {
    std::string_view name;
    LowerCase lower_case;
    std::optional<ObjectionCategory> category;
  };
  // The Kelvin sign's k is only there when the lowering handed in knows it.
  const Case cases[] = {
      {"ASCII only", text::ascii_lower, std::nullopt},
      {"knows the Kelvin sign", lower_with_kelvin_sign, ObjectionCategory::TimingBusy},
      {"lowers nothing", [](std::string_view text) { return std::string(text); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The literal is split because a hex escape takes in the hex digits that follow it, and the A
    // of AL would be read as part of the last byte.
    const auto alert = detect_objection(core, "\xE2\x84\xAA" "AL CALL", c.lower_case);
    ASSERT_EQ(alert.has_value(), c.category.has_value());
    if (alert) {
      EXPECT_EQ(alert->category, *c.category);
    }
  }
}

TEST(ObjectionWhispererTest, ReportsTheDemoSentence) {
  const EngineCore core = EngineCore::create();
  EXPECT_EQ(whisper_line(detect_objection(core, "Mujhe discount chahiye price bohot costly hai", text::ascii_lower)),
            "Live Whisperer HUD: Detected PriceTooHigh (Confidence: 0.95) -> Immediate Counter: 'Sir, I completely "
            "understand budget is important. But our kestrova solution eliminates cloud recurring fees forever, "
            "paying for itself in under 3 months. May I show you the exact ROI breakdown?'");
  // Having no alert is a normal result with its own fixed line, so callers can pass on what
  // detect_objection returns without testing it.
  EXPECT_EQ(whisper_line(std::nullopt), "No query detected");
}

TEST(ObjectionWhispererTest, MissingPlaybookEntryGivesAnEmptyCounter) {
  EngineCore core = EngineCore::create();
  // Removing the entry leaves the keywords untouched, so fraud is still detected with its category
  // and confidence. The lookup has to tolerate the missing key and give an empty counter; one that
  // throws would lose the whole alert.
  core.objection_playbook.erase(ObjectionCategory::TrustSkepticism);
  const auto alert = detect_objection(core, "is this a fraud", text::ascii_lower);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->category, ObjectionCategory::TrustSkepticism);
  EXPECT_EQ(whisper_line(alert), "Live Whisperer HUD: Detected TrustSkepticism (Confidence: 0.92) -> Immediate Counter: ''");
}

}  // namespace
}  // namespace kestrova::telecom_bot
