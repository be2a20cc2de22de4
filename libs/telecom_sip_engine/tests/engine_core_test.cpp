/*
 * Pins what EngineCore::create() puts into a new core, on which the other engine tests rely: a
 * two-node IVR tree, one OTP entry, a playbook for five objection categories, an empty record
 * queue and an idle agent. It also fixes the printed names of the categories and how a tree stores
 * its nodes. Changing the sample data means changing the report lines and walks that are built on
 * it.
 */
#include "telecom_bot/engine_core.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <kestrova/build_settings.hpp>

namespace kestrova::telecom_bot {
namespace {

TEST(EngineCoreTest, BuildsTheTwoNodeTree) {
  const EngineCore core = EngineCore::create();
  EXPECT_EQ(core.ivr_tree.root_id, "root");
  ASSERT_EQ(core.ivr_tree.nodes.size(), 2u);
  // The root refers to these ids, but they have no nodes. Keys 2 and 3 and the root's fallback
  // therefore end in a "not found" error, which the navigator tests depend on.
  for (const std::string missing : {"node_support", "node_billing", "node_hangup"}) {
    EXPECT_FALSE(core.ivr_tree.nodes.contains(missing)) << missing;
  }

  const IvrNode& root = core.ivr_tree.nodes.at("root");
  EXPECT_EQ(root.id, "root");
  // std::get throws when the variant holds another type, so the type is asserted first.
  ASSERT_TRUE(std::holds_alternative<Menu>(root.kind));
  EXPECT_EQ(std::get<Menu>(root.kind).prompt,
            "Welcome to Tarnwick AI Labs. Press 1 for Sales, 2 for Support, 3 for Billing.");
  const std::map<char, std::string> root_transitions = {
      {'1', "node_sales"}, {'2', "node_support"}, {'3', "node_billing"}};
  EXPECT_EQ(root.transitions, root_transitions);
  EXPECT_EQ(root.fallback_node, "node_hangup");
  EXPECT_EQ(root.max_invalid_attempts, 3u);

  const IvrNode& sales = core.ivr_tree.nodes.at("node_sales");
  EXPECT_EQ(sales.id, "node_sales");
  ASSERT_TRUE(std::holds_alternative<Route>(sales.kind));
  EXPECT_EQ(std::get<Route>(sales.kind).target, "sales_priority");
  // Without transitions or a fallback this node is an end point: further keys count as invalid and
  // leave the caller here, whatever the attempt limit says.
  EXPECT_TRUE(sales.transitions.empty());
  EXPECT_FALSE(sales.fallback_node.has_value());
  EXPECT_EQ(sales.max_invalid_attempts, 1u);
}

TEST(EngineCoreTest, HoldsTheSampleDataAndAnIdleAgent) {
  const EngineCore core = EngineCore::create();

  ASSERT_EQ(core.otp_store.size(), 1u);
  EXPECT_EQ(core.otp_store.at("+910000000001"), build_settings::DEMO_OTP);
  EXPECT_FALSE(core.otp_store.contains("910000000001"));  // Keys match byte for byte.
  // The two settings have to differ, or a test could not tell a code found in the store from the
  // default used when there is no entry.
  EXPECT_NE(build_settings::DEMO_OTP, build_settings::DEFAULT_OTP);

  EXPECT_EQ(core.objection_playbook.size(), 5u);
  // Together with the size of five, this shows that the playbook covers exactly these categories.
  // An empty reply would pass the lookup and leave the counter blank, so the text is checked too.
  for (const auto category : {ObjectionCategory::PriceTooHigh, ObjectionCategory::CompetitorLocked,
                              ObjectionCategory::TimingBusy, ObjectionCategory::TrustSkepticism,
                              ObjectionCategory::AuthorityDecisionMaker}) {
    SCOPED_TRACE(category_name(category));
    ASSERT_TRUE(core.objection_playbook.contains(category));
    EXPECT_FALSE(core.objection_playbook.at(category).empty());
  }
  EXPECT_EQ(core.objection_playbook.at(ObjectionCategory::TrustSkepticism),
            "That's a very valid concern! We deploy an air-gapped test node in your own infrastructure before any "
            "payment. You test the speed on your own hardware first with zero risk.");

  EXPECT_EQ(core.venue_name, "The Royal Haveli");
  EXPECT_TRUE(core.cdr_queue.empty());
  // Asserted before the load below, which would dereference a null pointer.
  ASSERT_NE(core.barge_in_signal, nullptr);
  EXPECT_FALSE(core.barge_in_signal->load());
  // A count of 1 means that create() keeps no second owner of the signal, so separate cores do not
  // share one.
  EXPECT_EQ(core.barge_in_signal.use_count(), 1);
  // The f suffix matters: 0.04 has no exact binary form, so the float would not equal the double
  // 0.04.
  EXPECT_EQ(core.barge_in_threshold, 0.04f);
  // The cast pins the number behind the starting state, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<std::uint8_t>(core.agent_state), 0u);
  EXPECT_EQ(core.broadcast_buffer_secs, 7u);
  // Vector equality also checks the order. The extra parentheses keep the comma inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ(core.required_disclosures,
            (std::vector<std::string>{"call_is_recorded_for_quality", "rbi_authorized_representative"}));
  EXPECT_EQ(core.mailbox_id, "mb_exec_101");
}

// These names appear in the whisperer's report line, so renaming one changes that text.
TEST(EngineCoreTest, CategoryNamesAreTheValueNames) {
  struct Case {
    ObjectionCategory category;
    std::string_view name;
  };
  const Case cases[] = {
      {ObjectionCategory::PriceTooHigh, "PriceTooHigh"},
      {ObjectionCategory::CompetitorLocked, "CompetitorLocked"},
      {ObjectionCategory::TimingBusy, "TimingBusy"},
      {ObjectionCategory::TrustSkepticism, "TrustSkepticism"},
      {ObjectionCategory::AuthorityDecisionMaker, "AuthorityDecisionMaker"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(category_name(c.category), c.name);
  }
}

// A second node with the same id replaces the first as a whole: Menu becomes Route and the limit
// goes from 1 to 2. The insert of a standard map would keep the old entry, so it cannot stand in
// for this one.
TEST(DynamicIvrTreeTest, InsertKeysByIdAndReplaces) {
  DynamicIvrTree tree{.root_id = "a", .nodes = {}};
  tree.insert(IvrNode{.id = "a", .kind = Menu{"first"}, .transitions = {}, .fallback_node = {}, .max_invalid_attempts = 1});
  tree.insert(IvrNode{.id = "a", .kind = Route{"second"}, .transitions = {}, .fallback_node = {}, .max_invalid_attempts = 2});
  ASSERT_EQ(tree.nodes.size(), 1u);
  const IvrNode& node = tree.nodes.at("a");
  EXPECT_EQ(node.id, "a");
  ASSERT_TRUE(std::holds_alternative<Route>(node.kind));
  EXPECT_EQ(std::get<Route>(node.kind).target, "second");
  EXPECT_EQ(node.max_invalid_attempts, 2u);
}

}  // namespace
}  // namespace kestrova::telecom_bot
