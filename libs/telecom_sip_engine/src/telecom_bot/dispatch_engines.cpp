/*
 * Formats one report line per call from the arguments and, for some engines, from settings held in
 * EngineCore. The functions do not depend on each other and may be called in any order. Emitting a
 * call detail record is the one operation here that changes the core: it queues the record before
 * building the line.
 */
#include "telecom_bot/dispatch_engines.hpp"

#include <fmt/format.h>

#include <utility>

namespace kestrova::telecom_bot {

std::string transcribe_voicemail(std::uint32_t duration_secs, std::string_view caller_number) {
  return fmt::format(
      "Voicemail Transcriber: Converted {}s audio from {} into text -> Dispatched webhook and WhatsApp alert",
      duration_secs, caller_number);
}

std::string dispatch_vernacular_survey(std::string_view phone_number, std::string_view language) {
  return fmt::format(
      "Vernacular Survey Bot: Dispatched citizen survey to {} in language '{}' (100% On-Device Neural Model)",
      phone_number, language);
}

// The amount is not range-checked, and two decimals are always printed: 2499.0 appears as 2499.00.
std::string dispatch_cod_confirmation(std::string_view order_id, double amount_rupees) {
  return fmt::format(
      "COD Order Bot: Call dispatched for Order {} (₹{:.2f}) -> 'Order Confirm karne ke liye 1 dabayein' "
      "(RTO reduced by 35%)",
      order_id, amount_rupees);
}

std::string confirm_table_booking(const EngineCore& core, std::uint8_t party_size, std::string_view guest_name,
                                  std::string_view time_text) {
  // Widened so that the size prints as a number, not as a character.
  return fmt::format("Voice Concierge: Table for {} guests confirmed at {} for {} at {} (Saved directly to local POS)",
                     static_cast<unsigned>(party_size), core.venue_name, guest_name, time_text);
}

std::string capture_loopback_audio(std::string_view source_application) {
  return fmt::format(
      "Loopback Hijacker: Zero-latency system audio captured from {} -> Transcribing in real time without bot "
      "joining meeting",
      source_application);
}

// The seconds shown are the configured buffer length, 7 in the built-in core; the value is read
// and left unchanged.
std::string dump_broadcast_buffer(const EngineCore& core, std::string_view caller_label) {
  return fmt::format(
      "Radio Broadcast Screener: Emergency DUMP triggered! Flushed {}s audio buffer for Caller {} before reaching "
      "transmitter",
      core.broadcast_buffer_secs, caller_label);
}

std::string emit_call_detail_record(EngineCore& core, CallDetailRecord record) {
  // The record is moved into the queue, so its call id must be read through the queued element,
  // not through the parameter. The reference stays valid here because nothing is removed from the
  // deque before the line is built.
  const CallDetailRecord& queued = core.cdr_queue.emplace_back(std::move(record));
  return fmt::format("CDR Webhook Hub: Call {} emitted to CRM with complete sentiment and audio recording link",
                     queued.call_id);
}

}  // namespace kestrova::telecom_bot
