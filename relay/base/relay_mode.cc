/*
 * Gives Stateless its own word and any other value "store-and-forward".
 */
#include "relay/base/relay_mode.h"

namespace tarnwick::relay {

std::string_view to_string(RelayMode mode) { return mode == RelayMode::Stateless ? "stateless" : "store-and-forward"; }

}  // namespace tarnwick::relay
