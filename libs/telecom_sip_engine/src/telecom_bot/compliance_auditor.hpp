// The compliance auditor: checks a call transcript for the call-recording and the
// authorised-representative disclosures.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::telecom_bot {

// "Legal Audit: COMPLIANT: ..." when `transcript` holds both "recorded" and "authorized" as
// byte substrings (case-sensitive, anywhere, inside longer words too), else the violation line.
std::string audit_disclosures(std::string_view transcript);

}  // namespace kestrova::telecom_bot
