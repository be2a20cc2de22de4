// The IVR tree navigator: walks a caller through the IVR menu tree one keypad key at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "kestrova/error/error.hpp"
#include "telecom_bot/engine_core.hpp"

namespace kestrova::telecom_bot {

// One caller's walk. It owns its texts and borrows nothing from the tree.
struct IvrSession {
  std::string session_id;
  std::string current_node;  // May name an id that has no node in the tree.
  std::string digits;        // Keys collected at CollectDigits nodes, in the order pressed; never cleared.
  std::uint64_t invalid_attempts = 0;
};

// A session standing at the tree's root, with id "sess_root". Fails with
// "Root IVR node {root_id} not found in tree" when the root has no node.
std::expected<IvrSession, Error> start_session(const DynamicIvrTree& tree);

// Moves `session` for one key (a single byte, such as '1', '*' or '#') and returns the node it
// now stands at, never null. At a CollectDigits node the key is collected, and the session moves
// to the fallback once max_digits bytes are held; elsewhere a mapped key follows its transition
// and resets the invalid count, and an unmapped key counts as invalid, moving to the fallback once
// max_invalid_attempts is reached. Fails with "Node {id} not found" when the session stands at a
// missing node (the session is unchanged) or has just moved to one (the session keeps that id).
std::expected<const IvrNode*, Error> handle_keypress(const DynamicIvrTree& tree, IvrSession& session, char key);

// Starts a session, applies `key` and reports where the caller ended up:
// "IVR Tree: Keypad '{key}' navigated to Node '{id}'". Errors come back unchanged.
std::expected<std::string, Error> navigate_ivr(const DynamicIvrTree& tree, char key);

}  // namespace kestrova::telecom_bot
