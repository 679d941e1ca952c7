// The SQLite engine against the contracts of every store and every vault
// registry: on a file, and (the registrations of stateless mode) in memory.
#include "relay/store/relay_store_contract.h"

#include "relay/store/sqlite/store_service.h"
#include "relay/store/sqlite/store_test_util.h"

namespace tarnwick::relay::testing {
namespace {

// The store and the directory of its files, which it must outlive.
struct OnFile {
  TempDir dir;
  std::shared_ptr<StoreService> store;
};

std::shared_ptr<RelayStore> make_sqlite_store(boost::asio::any_io_executor, std::uint64_t max_buffer_bytes) {
  auto held = std::make_shared<OnFile>();
  auto db = RelayDb::open(held->dir.file("relay.db"), 72, max_buffer_bytes);
  EXPECT_TRUE(db) << (db ? "" : db.error().text);
  if (!db) return nullptr;
  auto started = StoreService::start(std::move(*db), {.readers = 2});
  EXPECT_TRUE(started) << (started ? "" : started.error().text);
  if (!started) return nullptr;
  held->store = std::move(*started);
  return std::shared_ptr<RelayStore>(held, held->store.get());
}

std::shared_ptr<VaultRegistry> make_memory_registry(boost::asio::any_io_executor) {
  auto held = std::make_shared<OnFile>();  // the key file still has a place
  auto db = RelayDb::open(":memory:", 72, 10485760, {}, held->dir.file("memory.storage_key"));
  EXPECT_TRUE(db) << (db ? "" : db.error().text);
  if (!db) return nullptr;
  auto started = StoreService::start(std::move(*db), {.readers = 2});
  if (!started) return nullptr;
  held->store = std::move(*started);
  return std::shared_ptr<VaultRegistry>(held, held->store.get());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RelayStoreContract, ::testing::Values(StoreFactory{"sqlite", make_sqlite_store}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(
    Sqlite, VaultRegistryContract,
    ::testing::Values(RegistryFactory{"sqlite",
                                      [](boost::asio::any_io_executor ex) -> std::shared_ptr<VaultRegistry> {
                                        return make_sqlite_store(ex, 10485760);
                                      }},
                      RegistryFactory{"memory", make_memory_registry}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::relay::testing
