/*
 * Drives the IVR navigator through small hand-built trees and through the sample tree of
 * EngineCore. start_session puts a session at the root, and each handle_keypress then changes that
 * session and gives the node reached or an error; navigate_ivr does both for a single key and
 * gives a report line. Position, invalid count and collected digits live in the session and not in
 * the tree, so the steps of a walk have to run in order on one session.
 */
#include "telecom_bot/dynamic_ivr_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::telecom_bot {
namespace {

// Builds a node at which a key outside transitions counts as invalid. The prompt text has no
// influence on these walks.
IvrNode menu(std::string id, std::map<char, std::string> transitions, std::optional<std::string> fallback,
             std::uint64_t max_invalid_attempts) {
  return IvrNode{.id = std::move(id),
                 .kind = Menu{"prompt"},
                 .transitions = std::move(transitions),
                 .fallback_node = std::move(fallback),
                 .max_invalid_attempts = max_invalid_attempts};
}

// Builds a node that stores keys as digits instead of following transitions. The limit of 1
// invalid attempt has no effect in the walks, since keys such as # are also stored and the count
// stays at 0.
IvrNode collect(std::string id, std::uint64_t max_digits, std::optional<std::string> fallback) {
  return IvrNode{.id = std::move(id),
                 .kind = CollectDigits{max_digits},
                 .transitions = {{'1', "elsewhere"}},  // Ignored while collecting.
                 .fallback_node = std::move(fallback),
                 .max_invalid_attempts = 1};
}

// One step of a walk: the key, then where the session stands afterwards, or the error.
struct Step {
  char key;
  // Compared with the node id when the key succeeds and with the error message when it fails, so a
  // row does not say separately which of the two it expects.
  std::string_view node_or_error;
  std::uint64_t invalid_attempts;
  // The empty default is checked as well, so the menu walks also show that no digits are collected
  // there. Digits outlive the node that took them: after the move to done the session still holds
  // 12#4.
  std::string_view digits = "";
};

struct Walk {
  std::string_view name;
  // Held by value because several rows take the tree from a temporary EngineCore, and a reference
  // to it would dangle once the table is built.
  DynamicIvrTree tree;
  std::vector<Step> steps;
};

TEST(IvrNavigatorTest, WalksTheTreeKeyByKey) {
  DynamicIvrTree collecting{.root_id = "pin", .nodes = {}};
  collecting.insert(collect("pin", 4, "done"));
  collecting.insert(menu("done", {}, std::nullopt, 1));

  DynamicIvrTree collecting_forever{.root_id = "pin", .nodes = {}};
  collecting_forever.insert(collect("pin", 2, std::nullopt));

  DynamicIvrTree impatient{.root_id = "start", .nodes = {}};
  impatient.insert(menu("start", {{'1', "start"}}, "operator", 0));
  impatient.insert(menu("operator", {}, std::nullopt, 1));

  // The root of the sample tree allows 3 invalid attempts. The first two 9s keep the caller there
  // with counts 1 and 2; the third makes it 3 and takes the fallback, node_hangup, which the tree
  // lacks. Taking a fallback does not reset the count, as the 3 here and the 1 at operator show,
  // while a valid transition sets it to 0.
  const Walk walks[] = {
      {"three invalid keys take the fallback, which is missing",
       EngineCore::create().ivr_tree,
       {{'9', "root", 1}, {'9', "root", 2}, {'9', "Node node_hangup not found", 3}}},
      {"a valid key resets the invalid count",
       EngineCore::create().ivr_tree,
       {{'9', "root", 1}, {'9', "root", 2}, {'1', "node_sales", 0}}},
      {"a node without transitions or fallback keeps the caller",
       EngineCore::create().ivr_tree,
       {{'1', "node_sales", 0}, {'1', "node_sales", 1}, {'#', "node_sales", 2}, {'*', "node_sales", 3}}},
      {"a transition to a missing node, then every key fails",
       EngineCore::create().ivr_tree,
       {{'2', "Node node_support not found", 0}, {'1', "Node node_support not found", 0}}},
      {"digits move to the fallback once max_digits are held",
       collecting,
       {{'1', "pin", 0, "1"}, {'2', "pin", 0, "12"}, {'#', "pin", 0, "12#"}, {'4', "done", 0, "12#4"}}},
      {"digits without a fallback keep growing",
       collecting_forever,
       {{'1', "pin", 0, "1"}, {'2', "pin", 0, "12"}, {'3', "pin", 0, "123"}}},
      {"max_invalid_attempts 0 takes the fallback on the first invalid key",
       impatient,
       {{'1', "start", 0}, {'5', "operator", 1}}},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.name);
    auto session = start_session(walk.tree);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->session_id, "sess_root");
    EXPECT_EQ(session->current_node, walk.tree.root_id);
    for (std::size_t i = 0; i < walk.steps.size(); ++i) {
      const Step& step = walk.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i + 1 << ", key " << step.key);
      // One session passes through all steps, so each starts where the last one ended, even after
      // an error.
      const auto node = handle_keypress(walk.tree, *session, step.key);
      if (node) {
        EXPECT_EQ((*node)->id, step.node_or_error);
        EXPECT_EQ(session->current_node, step.node_or_error);
      } else {
        EXPECT_EQ(node.error().message, step.node_or_error);
        EXPECT_EQ(node.error().cause, nullptr);
      }
      EXPECT_EQ(session->invalid_attempts, step.invalid_attempts);
      EXPECT_EQ(session->digits, step.digits);
    }
  }
}

// A failed key is not rolled back: the session moves to the target before the lookup fails. That
// is why later keys on the same session repeat the error, as in the walk that starts with key 2.
TEST(IvrNavigatorTest, SessionKeepsTheMissingNodeItMovedTo) {
  const EngineCore core = EngineCore::create();
  auto session = start_session(core.ivr_tree);
  ASSERT_TRUE(session.has_value());
  ASSERT_FALSE(handle_keypress(core.ivr_tree, *session, '3').has_value());
  EXPECT_EQ(session->current_node, "node_billing");
}

TEST(IvrNavigatorTest, NavigateReportsTheNodeReached) {
  const EngineCore core = EngineCore::create();
  struct Case {
    char key;
    std::string_view line_or_error;
    bool ok;
  };
  // Each call starts again at the root, so 9 is just a first invalid attempt out of three. The
  // caller stays put, and this is reported as success with root as the node reached.
  const Case cases[] = {
      {'1', "IVR Tree: Keypad '1' navigated to Node 'node_sales'", true},
      {'9', "IVR Tree: Keypad '9' navigated to Node 'root'", true},
      {'2', "Node node_support not found", false},
      {'3', "Node node_billing not found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto line = navigate_ivr(core.ivr_tree, c.key);
    ASSERT_EQ(line.has_value(), c.ok);
    // Only the chosen side of the conditional is evaluated, and the assertion above has matched it
    // to the result, so neither the value nor the error is read when it is absent.
    EXPECT_EQ(c.ok ? *line : line.error().message, c.line_or_error);
  }
}

// Covers a tree without nodes and one whose only node differs from root_id in case. Both entry
// points give the same message, which quotes root_id as written.
TEST(IvrNavigatorTest, MissingRootStopsBeforeAnyKey) {
  struct Case {
    DynamicIvrTree tree;
    std::string_view message;
  };
  DynamicIvrTree misnamed{.root_id = "Root", .nodes = {}};
  misnamed.insert(menu("root", {}, std::nullopt, 1));  // Ids are case-sensitive.
  const Case cases[] = {
      {DynamicIvrTree{.root_id = "root", .nodes = {}}, "Root IVR node root not found in tree"},
      {misnamed, "Root IVR node Root not found in tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto session = start_session(c.tree);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message, c.message);
    const auto line = navigate_ivr(c.tree, '1');
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().message, c.message);
  }
}

}  // namespace
}  // namespace kestrova::telecom_bot
