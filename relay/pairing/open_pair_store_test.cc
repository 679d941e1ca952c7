// The pairing store factory: limits that contradict each other are refused
// before any session is opened.
#include "relay/pairing/open_pair_store.h"

#include "relay/pairing/memory/memory_pair_store.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

TEST(OpenPairStore, RefusesLimitsThatContradictEachOther) {
  const struct {
    const char* name;
    core::PairMachineConfig limits;
    bool opens;
  } cases[] = {
      {"the defaults", {}, true},
      {"one session in all", {.max_active_sessions_per_vault = 1, .max_sessions = 1}, true},
      // No lifetime could pass both bounds.
      {"minimum above maximum", {.min_ttl_ms = 600'000, .max_ttl_ms = 300'000}, false},
      {"floor above maximum", {.ttl_floor_ms = 2'000'000}, false},
      // Every create would be refused.
      {"no session in the table", {.max_sessions = 0}, false},
      {"no session per vault", {.max_active_sessions_per_vault = 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_pair_store(PairStoreOptions{.limits = c.limits});
    ASSERT_EQ(opened.has_value(), c.opens);
    if (c.opens) {
      EXPECT_NE(dynamic_cast<MemoryPairStore*>(opened->get()), nullptr);
    } else {
      EXPECT_EQ(opened.error().kind, RelayErrorKind::Internal);
    }
  }
}

}  // namespace
}  // namespace tarnwick::relay
