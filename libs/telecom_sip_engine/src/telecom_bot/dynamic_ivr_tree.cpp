/*
 * Walks a session through the menu tree by node id, looking the node up afresh for each key. A
 * session is made by start_session, which checks the root, and is then changed in place by
 * handle_keypress. The tree itself is read-only here, and returned node pointers point into it, so
 * they must not outlive it.
 */
#include "telecom_bot/dynamic_ivr_tree.hpp"

#include <fmt/format.h>

#include <variant>

namespace kestrova::telecom_bot {
namespace {

const IvrNode* find_node(const DynamicIvrTree& tree, std::string_view id) {
  // The map's transparent comparator lets a string_view be searched without building a
  // std::string.
  const auto found = tree.nodes.find(id);
  return found != tree.nodes.end() ? &found->second : nullptr;
}

Error node_not_found(std::string_view id) { return make_error(fmt::format("Node {} not found", id)); }

}  // namespace

std::expected<IvrSession, Error> start_session(const DynamicIvrTree& tree) {
  if (find_node(tree, tree.root_id) == nullptr) {
    return fail(fmt::format("Root IVR node {} not found in tree", tree.root_id));
  }
  return IvrSession{.session_id = "sess_root", .current_node = tree.root_id, .digits = {}, .invalid_attempts = 0};
}

std::expected<const IvrNode*, Error> handle_keypress(const DynamicIvrTree& tree, IvrSession& session, char key) {
  const IvrNode* node = find_node(tree, session.current_node);
  if (node == nullptr) {
    return std::unexpected(node_not_found(session.current_node));
  }
  if (const auto* collect = std::get_if<CollectDigits>(&node->kind)) {
    // Collecting digits neither raises nor resets the invalid count.
    session.digits.push_back(key);
    // With max_digits 4, the key that brings the stored digits to four moves the session; without
    // a fallback it stays and goes on collecting.
    if (session.digits.size() >= collect->max_digits && node->fallback_node) {
      session.current_node = *node->fallback_node;
    }
  } else if (const auto next = node->transitions.find(key); next != node->transitions.end()) {
    session.current_node = next->second;
    session.invalid_attempts = 0;
  } else {
    // The count is not reset when the fallback is taken, and keeps rising where there is none.
    ++session.invalid_attempts;
    // With a limit of 3, the third unmapped key since the last mapped one takes the fallback.
    if (session.invalid_attempts >= node->max_invalid_attempts && node->fallback_node) {
      session.current_node = *node->fallback_node;
    }
  }
  // The id may have changed above, so it is looked up again; an id without a node becomes an
  // error, not a null result.
  const IvrNode* reached = find_node(tree, session.current_node);
  if (reached == nullptr) {
    return std::unexpected(node_not_found(session.current_node));
  }
  return reached;
}

std::expected<std::string, Error> navigate_ivr(const DynamicIvrTree& tree, char key) {
  auto session = start_session(tree);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  const auto node = handle_keypress(tree, *session, key);
  if (!node) {
    return std::unexpected(node.error());
  }
  return fmt::format("IVR Tree: Keypad '{}' navigated to Node '{}'", key, (*node)->id);
}

}  // namespace kestrova::telecom_bot
