// What every store engine must answer, as a parameterised GoogleTest suite:
// an engine's test file includes this header and instantiates
// RelayStoreContract with a factory for its engine, e.g.
//   INSTANTIATE_TEST_SUITE_P(Sqlite, RelayStoreContract,
//                            ::testing::Values(StoreFactory{"sqlite", make_sqlite_store}));
// The factory gets an executor of a running pool of 4 threads, on which the
// suite awaits every call, and the per-vault quota; what the engine needs
// besides (a scratch directory, a database) it keeps alive with the store it
// returns. Each test takes vaults of its own. The registrations of a store
// are a vault registry: instantiate VaultRegistryContract with it too.
// Tests that look into one engine's tables stay beside that engine.
#pragma once

#include "relay/registry/vault_registry_contract.h"
#include "relay/store/relay_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::relay::testing {

struct StoreFactory {
  std::string name;
  std::function<std::shared_ptr<RelayStore>(boost::asio::any_io_executor, std::uint64_t max_buffer_bytes)> make;
};

inline void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

// The pull's records as the suite reads them back, without any JSON.
struct Pulled {
  std::vector<RelayOp> ops;
  std::vector<RelayCheckpoint> checkpoints;
};

class RelayStoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  static constexpr std::uint64_t QUOTA = 4096;

  void SetUp() override {
    store_ = GetParam().make(pool_.executor(), QUOTA);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    store_.reset();
    pool_.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> call) {
    return pool_.run(std::move(call));
  }

  http::Uuid registered_vault() {
    const http::Uuid vault = random_vault();
    EXPECT_EQ(run(store_->register_token(vault, HASH_A)).value(), true);
    return vault;
  }

  RelayResult<std::uint64_t> push(const http::Uuid& vault, const std::string& hash, const PushOpsRequest& request) {
    return run(store_->push(vault, hash, request));
  }

  // The whole pull, or nullopt when the store refused it (its error in
  // `error` when given), or when `admit` said no.
  std::optional<Pulled> pull(const http::Uuid& vault, const std::string& hash, PullFilter filter = {},
                             AdmitTest admit = {}, RelayError* error = nullptr) {
    auto pulled = std::make_shared<Pulled>();
    const RelayStore::PullAnswer answer{
        .admit = std::move(admit),
        .encode = [pulled](const PullOpsResponse& reply) -> std::optional<http::ResponseText> {
          pulled->ops = reply.ops;
          pulled->checkpoints = reply.checkpoints;
          return http::ResponseText("encoded");
        }};
    auto body = run(store_->pull(vault, hash, filter, answer));
    if (!body) {
      if (error) *error = body.error();
      return std::nullopt;
    }
    if (!*body) return std::nullopt;
    EXPECT_EQ((*body)->view(), "encoded");
    return *pulled;
  }

  static RelayOp op(std::string device, std::uint64_t seq, std::size_t payload_bytes = 16) {
    return RelayOp{.device_id = std::move(device), .seq = seq, .payload = Bytes(payload_bytes, 0x5a)};
  }

  ContractPool pool_;
  std::shared_ptr<RelayStore> store_;
};

TEST_P(RelayStoreContract, APushIsReadBackWholeAndARepeatStoresNothing) {
  const http::Uuid vault = registered_vault();
  const PushOpsRequest request{.ops = {op("dev-a", 1), op("dev-a", 2, 100), op("dev-b", 1, 0)}};
  EXPECT_EQ(push(vault, HASH_A, request).value(), 3u);
  EXPECT_EQ(push(vault, HASH_A, request).value(), 0u);  // the same ops again are not new
  auto pulled = pull(vault, HASH_A);
  ASSERT_TRUE(pulled);
  ASSERT_EQ(pulled->ops.size(), 3u);
  for (const RelayOp& sent : request.ops) {
    EXPECT_NE(std::find(pulled->ops.begin(), pulled->ops.end(), sent), pulled->ops.end()) << sent.device_id << sent.seq;
  }
  // Another vault sees none of it.
  auto other = pull(registered_vault(), HASH_A);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->ops.empty());
}

TEST_P(RelayStoreContract, APullPassesOnlyWhatFollowsItsSince) {
  const http::Uuid vault = registered_vault();
  ASSERT_TRUE(push(vault, HASH_A, {.ops = {op("dev-a", 1), op("dev-a", 2), op("dev-a", 3), op("dev-b", 1)}}));
  auto pulled = pull(vault, HASH_A, PullFilter{.since = {{"dev-a", 2}}});
  ASSERT_TRUE(pulled);
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const RelayOp& o : pulled->ops) seen.emplace_back(o.device_id, o.seq);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint64_t>>{{"dev-a", 3}, {"dev-b", 1}}));
}

TEST_P(RelayStoreContract, OnlyTheRegisteredTokenPushesAndPulls) {
  const http::Uuid vault = registered_vault();
  const struct {
    const char* name;
    http::Uuid vault;
    std::string hash;
  } refused[] = {
      {"another token", vault, HASH_B},
      {"a vault nobody registered", random_vault(), HASH_A},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto pushed = push(c.vault, c.hash, {.ops = {op("dev-a", 1)}});
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), RelayError::unauthorized());
    RelayError error = RelayError::internal("not answered");
    EXPECT_FALSE(pull(c.vault, c.hash, {}, {}, &error));
    EXPECT_EQ(error, RelayError::unauthorized());
  }
  // Nothing of the refused pushes was stored.
  auto pulled = pull(vault, HASH_A);
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(pulled->ops.empty());
}

TEST_P(RelayStoreContract, TheQuotaRefusesAPushThatWouldPassIt) {
  EXPECT_EQ(store_->max_buffer_bytes(), QUOTA);
  const http::Uuid vault = registered_vault();
  ASSERT_EQ(push(vault, HASH_A, {.ops = {op("dev-a", 1, QUOTA - 100)}}).value(), 1u);
  // 100 bytes are left: 101 do not fit, and nothing of the push is kept.
  auto over = push(vault, HASH_A, {.ops = {op("dev-a", 2, 50), op("dev-a", 3, 51)}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, RelayErrorKind::PayloadTooLarge);
  EXPECT_EQ(push(vault, HASH_A, {.ops = {op("dev-a", 2, 100)}}).value(), 1u);
  auto pulled = pull(vault, HASH_A);
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->ops.size(), 2u);
}

TEST_P(RelayStoreContract, APullItsAdmitRefusesEndsWithNothing) {
  const http::Uuid vault = registered_vault();
  ASSERT_TRUE(push(vault, HASH_A, {.ops = {op("dev-a", 1)}}));
  bool asked = false;
  auto refused = pull(vault, HASH_A, {}, [&asked](const AnswerShape&) {
    asked = true;
    return false;
  });
  EXPECT_TRUE(asked);
  EXPECT_FALSE(refused);
  // Refused is not an error, and the records are still there.
  EXPECT_TRUE(pull(vault, HASH_A));
}

}  // namespace tarnwick::relay::testing
