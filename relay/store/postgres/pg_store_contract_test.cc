// The PostgreSQL engine against the contracts of every store and every vault
// registry, each test on a fresh database of the test run's server.
#include "relay/store/relay_store_contract.h"

#include "relay/store/postgres/pg_store.h"
#include "relay/store/postgres/pg_test_support.h"

#include <filesystem>

namespace tarnwick::relay::testing {
namespace {

// The store, its database and the directory of its key file, which it must
// outlive.
struct OnServer {
  FreshDatabase db;
  TempKeyDir keys;
  std::shared_ptr<PgStore> store;
};

std::shared_ptr<RelayStore> make_pg_store(boost::asio::any_io_executor, std::uint64_t max_buffer_bytes) {
  if (server_uri().empty()) {
    ADD_FAILURE() << "TARNWICK_TEST_POSTGRES is not set (ctest sets it)";
    return nullptr;
  }
  auto held = std::make_shared<OnServer>();
  auto store = PgStore::open(PgStoreOptions{.conninfo = held->db.uri(),
                                            .key_path = held->keys.file("key"),
                                            .ttl_hours = 1,
                                            .max_buffer_bytes = max_buffer_bytes});
  EXPECT_TRUE(store) << (store ? "" : store.error().text);
  if (!store) return nullptr;
  held->store = std::move(*store);
  return std::shared_ptr<RelayStore>(held, held->store.get());
}

INSTANTIATE_TEST_SUITE_P(Postgres, RelayStoreContract, ::testing::Values(StoreFactory{"postgres", make_pg_store}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Postgres, VaultRegistryContract,
                         ::testing::Values(RegistryFactory{
                             "postgres",
                             [](boost::asio::any_io_executor ex) -> std::shared_ptr<VaultRegistry> {
                               return make_pg_store(ex, 10485760);
                             }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::relay::testing
