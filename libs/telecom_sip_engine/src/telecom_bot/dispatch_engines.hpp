// The dispatch and notification engines: each reports one call-automation action as a line.
// None performs the action it reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "telecom_bot/call_detail_record.hpp"
#include "telecom_bot/engine_core.hpp"

namespace kestrova::telecom_bot {

std::string transcribe_voicemail(std::uint32_t duration_secs, std::string_view caller_number);

std::string dispatch_vernacular_survey(std::string_view phone_number, std::string_view language);

// The amount is written with two decimals, rounded to nearest from its exact binary value.
std::string dispatch_cod_confirmation(std::string_view order_id, double amount_rupees);

// Names the record's venue_name.
std::string confirm_table_booking(const EngineCore& core, std::uint8_t party_size, std::string_view guest_name,
                                  std::string_view time_text);

std::string capture_loopback_audio(std::string_view source_application);

// Names the record's broadcast_buffer_secs.
std::string dump_broadcast_buffer(const EngineCore& core, std::string_view caller_label);

// Appends `record` at the back of the record's cdr_queue, then reports its call id.
std::string emit_call_detail_record(EngineCore& core, CallDetailRecord record);

}  // namespace kestrova::telecom_bot
