/*
 * Compares the report lines of the voicemail, survey, order, booking, loopback, broadcast and
 * call-record engines with their full expected text. The venue name and the buffer length come
 * from EngineCore, and the other values from the arguments, which are inserted as they come. The
 * call-record engine also has a lasting effect that is checked here: it appends each record to the
 * core's cdr_queue, so the order of its calls matters.
 */
#include "telecom_bot/dispatch_engines.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::telecom_bot {
namespace {

// Holds the fixed text around the amount, so the rounding table lists amounts alone. The order id
// is part of that text, so a caller has to dispatch with ORD-1 for the lines to match.
std::string cod_line(std::string_view amount) {
  return "COD Order Bot: Call dispatched for Order ORD-1 (₹" + std::string(amount) +
         ") -> 'Order Confirm karne ke liye 1 dabayein' (RTO reduced by 35%)";
}

TEST(DispatchEnginesTest, FillsEachTemplate) {
  EngineCore core = EngineCore::create();
  struct Case {
    std::string line, expected;
  };
  // The calls run while this table is being filled, so the loop only compares finished lines.
  // Empty arguments are not replaced or refused: they leave two spaces in a row, as after "audio
  // from". The rows with 0 and 255 guests show that neither count is refused and that the number
  // is printed as digits, not as a character.
  const Case cases[] = {
      {transcribe_voicemail(45, "+919123456789"),
       "Voicemail Transcriber: Converted 45s audio from +919123456789 into text -> Dispatched webhook and "
       "WhatsApp alert"},
      {transcribe_voicemail(0, ""),
       "Voicemail Transcriber: Converted 0s audio from  into text -> Dispatched webhook and WhatsApp alert"},
      {dispatch_vernacular_survey("+919988776655", "Hindi"),
       "Vernacular Survey Bot: Dispatched citizen survey to +919988776655 in language 'Hindi' (100% On-Device "
       "Neural Model)"},
      {dispatch_cod_confirmation("ORD-9021", 2499.0),
       "COD Order Bot: Call dispatched for Order ORD-9021 (₹2499.00) -> 'Order Confirm karne ke liye 1 "
       "dabayein' (RTO reduced by 35%)"},
      {confirm_table_booking(core, 4, "Kiran Vadhe", "8:00 PM Tonight"),
       "Voice Concierge: Table for 4 guests confirmed at The Royal Haveli for Kiran Vadhe at 8:00 PM Tonight "
       "(Saved directly to local POS)"},
      {confirm_table_booking(core, 0, "", "whenever"),
       "Voice Concierge: Table for 0 guests confirmed at The Royal Haveli for  at whenever (Saved directly to "
       "local POS)"},
      {confirm_table_booking(core, 255, "A", "B"),
       "Voice Concierge: Table for 255 guests confirmed at The Royal Haveli for A at B (Saved directly to local "
       "POS)"},
      {capture_loopback_audio("Google Meet"),
       "Loopback Hijacker: Zero-latency system audio captured from Google Meet -> Transcribing in real time "
       "without bot joining meeting"},
      {dump_broadcast_buffer(core, "Caller_902"),
       "Radio Broadcast Screener: Emergency DUMP triggered! Flushed 7s audio buffer for Caller Caller_902 before "
       "reaching transmitter"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, c.expected);
  }
}

TEST(DispatchEnginesTest, ReadsVenueAndBufferFromTheRecord) {
  EngineCore core = EngineCore::create();
  core.venue_name = "Cafe Uno";
  // This is the largest 32-bit unsigned value. Formatting it through a signed 32-bit type would
  // print -1s in the line.
  core.broadcast_buffer_secs = 4294967295u;
  EXPECT_EQ(confirm_table_booking(core, 2, "G", "T"),
            "Voice Concierge: Table for 2 guests confirmed at Cafe Uno for G at T (Saved directly to local POS)");
  EXPECT_EQ(dump_broadcast_buffer(core, "X"),
            "Radio Broadcast Screener: Emergency DUMP triggered! Flushed 4294967295s audio buffer for Caller X "
            "before reaching transmitter");
}

// The amount is rounded from its exact binary value: 1.005 is stored just below 1.005, 0.005 just
// above 0.005, and exact halves such as 0.125 go to the even neighbour.
TEST(DispatchEnginesTest, RoundsTheAmountToTwoDecimals) {
  struct Case {
    double amount;
    std::string_view shown;
  };
  // In detail, 2.675 is stored just below its decimal value and gives 2.67. The exact half 0.125
  // goes down to 0.12 and 0.375 goes up to 0.38, because 2 and 8 are the even last digits. 999.995
  // and 19.999 show the carry running into the whole part, up to a new leading digit in 1000.00.
  const Case cases[] = {
      {2499.0, "2499.00"}, {0.0, "0.00"},     {1.005, "1.00"},     {0.005, "0.01"},
      {2.675, "2.67"},     {0.125, "0.12"},   {0.375, "0.38"},     {999.995, "1000.00"},
      {19.999, "20.00"},   {1234567.891, "1234567.89"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(dispatch_cod_confirmation("ORD-1", c.amount), cod_line(c.shown));
  }
}

TEST(DispatchEnginesTest, CdrHubQueuesRecordsInCallOrder) {
  EngineCore core = EngineCore::create();
  // Designated initialisers must follow the order in which the struct declares its members, so
  // reordering those members breaks this and the next record.
  CallDetailRecord first{.code = 3, .call_id = "call_1", .direction = "inbound", .caller_number = "+1",
                         .reference = "1", .outcome = "o", .sentiment = "s", .recording_url = "https://r/1.wav",
                         .summary = "sum", .timestamp = 1, .duration_secs = 2};
  // The second record is as bare as it can be beyond its ids: empty texts, no recording, no
  // summary and zero times. It is still queued, and its line has the same wording as the first,
  // with only the call id changed.
  CallDetailRecord second{.code = 3, .call_id = "call_2", .direction = "outbound", .caller_number = "+2",
                          .reference = "", .outcome = "", .sentiment = "", .recording_url = std::nullopt,
                          .summary = std::nullopt, .timestamp = 0, .duration_secs = 0};
  EXPECT_EQ(emit_call_detail_record(core, first),
            "CDR Webhook Hub: Call call_1 emitted to CRM with complete sentiment and audio recording link");
  EXPECT_EQ(emit_call_detail_record(core, second),
            "CDR Webhook Hub: Call call_2 emitted to CRM with complete sentiment and audio recording link");
  // New records join at the back, so the front is the oldest one. The size is asserted first
  // because front() and back() are undefined on an empty queue.
  ASSERT_EQ(core.cdr_queue.size(), 2u);
  EXPECT_EQ(core.cdr_queue.front().call_id, "call_1");
  EXPECT_EQ(core.cdr_queue.front().recording_url, "https://r/1.wav");
  EXPECT_EQ(core.cdr_queue.back().call_id, "call_2");
  EXPECT_FALSE(core.cdr_queue.back().summary.has_value());

  // The queue has no limit and drops nothing.
  for (int i = 0; i < 1000; ++i) {
    // The same record is queued again and again, so duplicates are kept as separate entries: 2 +
    // 1000 gives 1002, and the first record is still at the front.
    emit_call_detail_record(core, second);
  }
  EXPECT_EQ(core.cdr_queue.size(), 1002u);
  EXPECT_EQ(core.cdr_queue.front().call_id, "call_1");
}

}  // namespace
}  // namespace kestrova::telecom_bot
