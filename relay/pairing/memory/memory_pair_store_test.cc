// The in-memory pairing store: the contract every engine meets, and its purge.
#include "relay/pairing/memory/memory_pair_store.h"

#include "relay/pairing/pair_session_store_contract.h"

#include <gtest/gtest.h>

namespace tarnwick::relay::testing {
namespace {

// The executor goes unused: this engine has no work of its own to schedule and runs on whichever
// thread awaits it.
std::shared_ptr<PairSessionStore> make_memory_store(core::PairMachineConfig limits, core::PairClock clock,
                                                    boost::asio::any_io_executor) {
  return std::make_shared<MemoryPairStore>(limits, std::move(clock));
}

// The last argument puts the factory's name in the test names in place of an index, so the name
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Memory, PairSessionStoreContract,
                         ::testing::Values(PairStoreFactory{"memory", make_memory_store}),
                         [](const auto& info) { return info.param.name; });

TEST(MemoryPairStore, PurgeRemovesOnlyExpiredSessions) {
  FakeClock clock(0);
  MemoryPairStore store(core::PairMachineConfig{}, clock.as_clock());
  boost::asio::thread_pool pool(1);
  auto run = [&pool](auto call) { return boost::asio::co_spawn(pool, std::move(call), boost::asio::use_future).get(); };
  const auto short_lived = run(store.create(create_params(VAULT_A, 300'000)));
  const auto long_lived = run(store.create(create_params(VAULT_A, 600'000)));
  // Both results are dereferenced below, so a refused create has to end the test here.
  ASSERT_TRUE(short_lived && long_lived);
  // Both sessions were created at 0, so at 300001 the first is 1 ms past its expiry and the second
  // still has 299999 ms left.
  clock.set(300'001);
  run(store.purge_expired());
  EXPECT_EQ(store.session_count(), 1u);
  // Purged, not met: the session is simply unknown now.
  auto gone = run(store.join_info(short_lived->session_id, core::PairTokenHash::of(short_lived->join_token)));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), RelayError::bad_request("pair session not found or expired"));
  EXPECT_TRUE(run(store.join_info(long_lived->session_id, core::PairTokenHash::of(long_lived->join_token))));
  pool.join();
}

}  // namespace
}  // namespace tarnwick::relay::testing
