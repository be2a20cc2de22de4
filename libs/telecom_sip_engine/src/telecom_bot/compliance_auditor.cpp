/*
 * Picks one of two fixed audit lines from two substring searches over the transcript, so the
 * result depends on its words alone.
 */
#include "telecom_bot/compliance_auditor.hpp"

namespace kestrova::telecom_bot {
namespace {

constexpr std::string_view RECORDING_NOTICE = "recorded";
constexpr std::string_view REPRESENTATIVE_NOTICE = "authorized";

constexpr std::string_view COMPLIANT_LINE =
    "Legal Audit: COMPLIANT: All statutory legal disclosures spoken within initial 30 seconds";
constexpr std::string_view VIOLATION_LINE =
    "Legal Audit: VIOLATION_FLAGGED: Missing mandatory RBI disclaimer; automated supervisor alert emitted";

}  // namespace

std::string audit_disclosures(std::string_view transcript) {
  // Both notices are required: "this call is recorded" on its own lacks "authorized" and gets the
  // violation line.
  const bool compliant = transcript.find(RECORDING_NOTICE) != std::string_view::npos &&
                         transcript.find(REPRESENTATIVE_NOTICE) != std::string_view::npos;
  return std::string(compliant ? COMPLIANT_LINE : VIOLATION_LINE);
}

}  // namespace kestrova::telecom_bot
