// The demo runner: runs the thirteen sub-engines in order on built-in sample data and collects
// one report line from each.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/error/error.hpp"
#include "telecom_bot/call_detail_record.hpp"
#include "telecom_bot/engine_core.hpp"
#include "telecom_bot/objection_whisperer.hpp"

namespace kestrova::telecom_bot {

// Printed before the run, and after the numbered lines and an empty line (without line breaks).
inline constexpr std::string_view DEMO_START_BANNER =
    "[*] Initializing Kestrova Enterprise Voice AI & IVR Gateway (13-in-1 Native Core)...";
inline constexpr std::string_view DEMO_VERIFIED_BANNER =
    "✅ [VERIFIED] All 13 Voice AI & IVR Sub-Engines Operational in Sub-Millisecond Native Core.";

// The call detail record the demo's CDR webhook hub step queues (call "call_ai_8899").
CallDetailRecord demo_call_detail_record();

// The thirteen report lines, in step order. Step 1 may change the agent state and the barge-in
// signal, step 4 hands its sentence to `lower_case`, and step 13 queues one call detail record.
// Fails only when the IVR step does (the root node or the node reached is missing); the steps after
// it then do not run, and the error comes back unchanged.
std::expected<std::vector<std::string>, Error> run_demo(EngineCore& core, LowerCase lower_case);

}  // namespace kestrova::telecom_bot
