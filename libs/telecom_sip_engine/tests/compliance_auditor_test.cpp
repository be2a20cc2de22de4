/*
 * Checks the line that audit_disclosures returns for a call transcript, through one table that
 * pairs transcripts with one of two fixed lines. The compliant line needs both disclosure words,
 * in either order; a transcript with just one of them, or an empty one, gets the violation line.
 */
#include "telecom_bot/compliance_auditor.hpp"

#include <gtest/gtest.h>

namespace kestrova::telecom_bot {
namespace {

constexpr std::string_view COMPLIANT =
    "Legal Audit: COMPLIANT: All statutory legal disclosures spoken within initial 30 seconds";
constexpr std::string_view VIOLATION =
    "Legal Audit: VIOLATION_FLAGGED: Missing mandatory RBI disclaimer; automated supervisor alert emitted";

TEST(ComplianceAuditorTest, NeedsBothDisclosuresAsCaseSensitiveSubstrings) {
  struct Case {
    std::string_view transcript;
    std::string_view line;
  };
  // Matches may sit inside longer words: unauthorized holds authorized and unrecorded holds
  // recorded, so that row passes. Spelling authorised with an s is enough to fail.
  const Case cases[] = {
      {"This call is recorded for quality by an authorized representative", COMPLIANT},
      {"This call is recorded for quality", VIOLATION},
      {"Spoken by an authorized representative", VIOLATION},
      {"THIS CALL IS RECORDED FOR QUALITY BY AN AUTHORIZED REPRESENTATIVE", VIOLATION},
      {"This call is recorded for quality by an authorised representative", VIOLATION},
      {"unauthorized and unrecorded", COMPLIANT},
      {"authorized first, recorded later", COMPLIANT},
      {"", VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcript);
    EXPECT_EQ(audit_disclosures(c.transcript), c.line);
  }
}

}  // namespace
}  // namespace kestrova::telecom_bot
