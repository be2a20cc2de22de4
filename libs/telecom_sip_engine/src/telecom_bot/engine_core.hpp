// The engine core record: the built-in sample data and the state that every sub-engine works on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "telecom_bot/call_detail_record.hpp"

namespace kestrova::telecom_bot {

// The kinds of sales objection, in the order the objection whisperer tries them.
enum class ObjectionCategory : std::uint8_t {
  PriceTooHigh,
  CompetitorLocked,
  TimingBusy,
  TrustSkepticism,
  AuthorityDecisionMaker,
};

// The category's value name, such as "PriceTooHigh".
std::string_view category_name(ObjectionCategory category);

// ---- IVR menu tree ---------------------------------------------------------------------------

struct Menu {
  std::string prompt;  // Spoken to the caller; does not steer navigation.
};
struct CollectDigits {
  std::uint64_t max_digits = 0;
};
struct Route {
  std::string target;  // Where the call is handed, such as a queue; does not steer navigation.
};
using IvrNodeKind = std::variant<Menu, CollectDigits, Route>;

struct IvrNode {
  std::string id;
  IvrNodeKind kind;
  // Keypad key to the id of the next node. The id need not name a node of the tree.
  std::map<char, std::string> transitions;
  std::optional<std::string> fallback_node;  // Need not name a node of the tree either.
  std::uint64_t max_invalid_attempts = 0;
};

struct DynamicIvrTree {
  std::string root_id;
  std::map<std::string, IvrNode, std::less<>> nodes;  // Keyed by each node's own id.

  // Adds `node` under its id, replacing a node that already has that id.
  void insert(IvrNode node);
};

// ---- The record ------------------------------------------------------------------------------

// The demo's caller: the OTP store holds its code, and the demo dispatches the OTP call to it.
inline constexpr std::string_view DEMO_PHONE = "+910000000001";

// Hashes texts so that maps keyed by std::string can be searched with a std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Phone number in international form ("+91...") to its one-time password; keys match byte for byte.
using OtpStore = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Category to the counter-response the agent should give.
using ObjectionPlaybook = std::map<ObjectionCategory, std::string>;

// The full-duplex agent's state, kept in one byte.
enum class AgentState : std::uint8_t {
  Idle = 0,      // The agent is not talking.
  Speaking = 1,  // The agent's speech is playing, so caller speech interrupts it.
  BargedIn = 2,  // The caller has interrupted; the agent's speech is to stop.
};

struct EngineCore {
  DynamicIvrTree ivr_tree;
  OtpStore otp_store;
  ObjectionPlaybook objection_playbook;
  std::string venue_name;
  std::deque<CallDetailRecord> cdr_queue;  // First in, first out; nothing drains it.
  // Set once a caller barges in. Shared so that another holder could watch it; today the record
  // holds the only reference.
  std::shared_ptr<std::atomic<bool>> barge_in_signal;
  float barge_in_threshold = 0.0f;  // Root-mean-square level on the 0..1 full-scale range.
  AgentState agent_state = AgentState::Idle;
  std::uint32_t broadcast_buffer_secs = 0;
  std::vector<std::string> required_disclosures;  // Built in; no operation reads it.
  std::string mailbox_id;                         // Built in; no operation reads it.

  // The record every run starts from: a two-node IVR tree rooted at "root", one OTP entry, a
  // counter-response for each objection category, an empty CDR queue, the agent idle.
  static EngineCore create();
};

}  // namespace kestrova::telecom_bot
