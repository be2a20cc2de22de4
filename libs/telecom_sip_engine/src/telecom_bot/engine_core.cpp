/*
 * Builds the starting state that the sub-engines share, and holds the constant tables behind it.
 * EngineCore::create fills the menu tree, the OTP store and the playbook, then sets the scalar
 * settings. Each call returns an independent record with its own barge-in signal. Copying a record
 * afterwards shares that signal, because it is held by shared_ptr.
 */
#include "telecom_bot/engine_core.hpp"

#include <array>
#include <utility>

#include <kestrova/build_settings.hpp>

namespace kestrova::telecom_bot {
namespace {

// Indexed by the enum's numeric value, so the order must follow ObjectionCategory: TimingBusy is 2
// and gives the third name.
constexpr std::array<std::string_view, 5> CATEGORY_NAMES = {
    "PriceTooHigh", "CompetitorLocked", "TimingBusy", "TrustSkepticism", "AuthorityDecisionMaker",
};

struct PlaybookEntry {
  ObjectionCategory category;
  std::string_view counter_response;
};
constexpr PlaybookEntry PLAYBOOK[] = {
    {ObjectionCategory::PriceTooHigh,
     "Sir, I completely understand budget is important. But our kestrova solution eliminates cloud "
     "recurring fees forever, paying for itself in under 3 months. May I show you the exact ROI breakdown?"},
    {ObjectionCategory::CompetitorLocked,
     "They are a great company, but their customers face heavy USD cloud egress bills. Our system runs "
     "100% on-premise with zero monthly subscription. How much are you currently paying them per seat?"},
    {ObjectionCategory::TimingBusy,
     "I apologize for catching you at a busy moment! I will note down your preferred time. Would tomorrow "
     "4:00 PM or Friday morning suit you better for a quick 2-minute update?"},
    {ObjectionCategory::TrustSkepticism,
     "That's a very valid concern! We deploy an air-gapped test node in your own infrastructure before any "
     "payment. You test the speed on your own hardware first with zero risk."},
    {ObjectionCategory::AuthorityDecisionMaker,
     "Understood! Let's prepare a 1-page executive summary and cost comparison for your leadership team. "
     "Who else should we invite to our 10-minute briefing?"},
};

}  // namespace

std::string_view category_name(ObjectionCategory category) {
  // A value cast from outside the enumerators, such as 5, makes at() throw std::out_of_range
  // instead of reading past the table.
  return CATEGORY_NAMES.at(static_cast<std::size_t>(category));
}

void DynamicIvrTree::insert(IvrNode node) {
  // The id is copied out first, since the node that holds it is moved in the same call.
  std::string key = node.id;
  nodes.insert_or_assign(std::move(key), std::move(node));
}

EngineCore EngineCore::create() {
  EngineCore core;
  // Needed before any frame is processed: the full-duplex agent dereferences this pointer when a
  // barge-in occurs.
  core.barge_in_signal = std::make_shared<std::atomic<bool>>(false);

  std::map<char, std::string> root_transitions;
  root_transitions.insert_or_assign('1', "node_sales");
  // Keys 2 and 3 lead to ids that have no node in this tree, so pressing either gives a "Node ...
  // not found" error.
  root_transitions.insert_or_assign('2', "node_support");
  root_transitions.insert_or_assign('3', "node_billing");

  core.ivr_tree.root_id = "root";
  core.ivr_tree.insert(IvrNode{
      .id = "root",
      .kind = Menu{"Welcome to Tarnwick AI Labs. Press 1 for Sales, 2 for Support, 3 for Billing."},
      .transitions = std::move(root_transitions),
      .fallback_node = "node_hangup",
      .max_invalid_attempts = 3,
  });
  core.ivr_tree.insert(IvrNode{
      .id = "node_sales",
      .kind = Route{"sales_priority"},
      .transitions = {},
      .fallback_node = std::nullopt,
      .max_invalid_attempts = 1,
  });

  core.otp_store.emplace(std::string(DEMO_PHONE), std::string(build_settings::DEMO_OTP));

  for (const PlaybookEntry& entry : PLAYBOOK) {
    core.objection_playbook.emplace(entry.category, std::string(entry.counter_response));
  }

  core.venue_name = "The Royal Haveli";
  core.required_disclosures = {"call_is_recorded_for_quality", "rbi_authorized_representative"};
  core.mailbox_id = "mb_exec_101";
  // On the 16-bit scale this is an RMS of about 1311, from 0.04 times 32768.
  core.barge_in_threshold = 0.04f;
  // While the agent is idle, no frame can barge in, however loud it is.
  core.agent_state = AgentState::Idle;
  core.broadcast_buffer_secs = 7;
  return core;
}

}  // namespace kestrova::telecom_bot
