// The Redis vault registry against the contract of every vault registry, on
// the test run's Redis. What only a cluster can show (two instances racing,
// an outage) is in relay/sync/redis/redis_forward_fanout_test.cc.
#include "relay/registry/redis/redis_vault_registry.h"

#include "relay/redis/redis_test_harness.h"
#include "relay/registry/vault_registry_contract.h"

namespace tarnwick::relay::testing {
namespace {

// The registry and the client it runs on; the registry (declared last)
// goes first.
struct OnRedis {
  std::unique_ptr<Harness> harness = std::make_unique<Harness>(test_server());
  std::shared_ptr<RedisVaultRegistry> registry = std::make_shared<RedisVaultRegistry>(harness->shared());
};

std::shared_ptr<VaultRegistry> make_redis_registry(boost::asio::any_io_executor) {
  auto held = std::make_shared<OnRedis>();
  return std::shared_ptr<VaultRegistry>(held, held->registry.get());
}

INSTANTIATE_TEST_SUITE_P(RedisServer, VaultRegistryContract,
                         ::testing::Values(RegistryFactory{"redis", make_redis_registry}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::relay::testing
