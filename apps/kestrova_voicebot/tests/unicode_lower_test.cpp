#include "unicode_lower.hpp"

#include <gtest/gtest.h>

#include <string>

#include "telecom_bot/engine_core.hpp"
#include "telecom_bot/objection_whisperer.hpp"

namespace kestrova::app {
namespace {

TEST(Utf8ToLowerTest, FollowsTheDefaultFullMapping) {
  struct Case {
    std::string_view name, text, lowered;
  };
  const Case cases[] = {
      {"ascii letters only change", "Kal CALL 42 #*!", "kal call 42 #*!"},
      {"empty", "", ""},
      {"final sigma", "ΟΔΟΣ ΟΔΟΣ.", "οδος οδος."},
      {"sigma inside a word", "ΣΑΣ", "σας"},
      {"dotted capital I maps to two code points", "İ", "i\xCC\x87"},
      {"Kelvin sign becomes ASCII k", "\xE2\x84\xAA", "k"},
      {"German capital sharp s", "STRAẞE", "straße"},
      {"Turkish dotless i stays", "ı", "ı"},
      {"already lower case", "déjà vu", "déjà vu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_lower(c.text), c.lowered);
  }
}

TEST(Utf8ToLowerTest, GrowsTheResultWhenTheMappingExpands) {
  // Each İ (2 bytes) becomes 3 bytes, more than the first buffer holds.
  std::string text;
  std::string lowered;
  for (int i = 0; i < 100; ++i) {
    text += "İ";
    lowered += "i\xCC\x87";
  }
  EXPECT_EQ(utf8_to_lower(text), lowered);
}

TEST(Utf8ToLowerTest, KeepsBytesThatAreNotUtf8) {
  // Ill-formed sequences pass through; the letters around them are still lowered.
  EXPECT_EQ(utf8_to_lower("AB\xFF" "CÉ"), "ab\xFF" "cé");
}

TEST(Utf8ToLowerTest, LetsTheWhispererFindAKeywordOnlyTheUnicodeMappingLowers) {
  // The Kelvin sign lower-cases to an ASCII k, so the sentence holds "kal call" only once lowered.
  const auto core = telecom_bot::EngineCore::create();
  const auto alert = telecom_bot::detect_objection(core, "\xE2\x84\xAA" "AL CALL", utf8_to_lower);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->category, telecom_bot::ObjectionCategory::TimingBusy);
}

}  // namespace
}  // namespace kestrova::app
