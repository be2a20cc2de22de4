// The call detail record that the CDR webhook hub queues on the engine core record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova::telecom_bot {

struct CallDetailRecord {
  std::uint8_t code = 0;  // Call code; only 3 (the demo's) has a meaning here.
  std::string call_id;
  std::string direction;      // "inbound" or "outbound".
  std::string caller_number;  // International form with a leading "+".
  std::string reference;      // Carried with the call; nothing here interprets it.
  std::string outcome;        // Business outcome, such as "order_placed".
  std::string sentiment;      // Caller sentiment label.
  std::optional<std::string> recording_url;
  std::optional<std::string> summary;
  std::uint64_t timestamp = 0;  // Unix time in seconds.
  std::uint32_t duration_secs = 0;
};

}  // namespace kestrova::telecom_bot
