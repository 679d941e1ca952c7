// The relay mode: whether pushes are stored until pulled or only handed to
// the pulls waiting at that moment.
#pragma once

#include <string_view>

namespace tarnwick::relay {

enum class RelayMode { StoreAndForward, Stateless };

// "store-and-forward" or "stateless": the option value and the health report's word.
std::string_view to_string(RelayMode mode);

}  // namespace tarnwick::relay
