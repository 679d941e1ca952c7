// What every vault registry engine must answer, as a parameterised
// GoogleTest suite: an engine's test file includes this header and
// instantiates VaultRegistryContract with a factory for its engine, e.g.
//   INSTANTIATE_TEST_SUITE_P(Sqlite, VaultRegistryContract,
//                            ::testing::Values(RegistryFactory{"sqlite", make_sqlite_registry}));
// The factory gets an executor of a running pool of 4 threads, on which the
// suite awaits every call; what the engine needs besides (a scratch
// directory, a database) it keeps alive with the registry it returns. Each
// test takes vaults of its own (contract_test_support.h).
#pragma once

#include "relay/base/contract_test_support.h"
#include "relay/registry/vault_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::relay::testing {

struct RegistryFactory {
  std::string name;
  std::function<std::shared_ptr<VaultRegistry>(boost::asio::any_io_executor)> make;
};

inline void PrintTo(const RegistryFactory& f, std::ostream* os) { *os << f.name; }

class VaultRegistryContract : public ::testing::TestWithParam<RegistryFactory> {
 protected:
  void SetUp() override {
    registry_ = GetParam().make(pool_.executor());
    ASSERT_NE(registry_, nullptr);
  }
  void TearDown() override {
    registry_.reset();
    pool_.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> call) {
    return pool_.run(std::move(call));
  }

  ContractPool pool_;
  std::shared_ptr<VaultRegistry> registry_;
};

inline const std::string HASH_A(64, 'a');
inline const std::string HASH_B(64, 'b');

TEST_P(VaultRegistryContract, TheFirstTokenBindsTheVaultForGood) {
  const http::Uuid vault = random_vault();
  EXPECT_EQ(run(registry_->register_token(vault, HASH_A)).value(), true);
  // The same token again binds nothing new.
  EXPECT_EQ(run(registry_->register_token(vault, HASH_A)).value(), false);
  // Another token is refused and changes nothing.
  auto other = run(registry_->register_token(vault, HASH_B));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), RelayError::unauthorized());
  EXPECT_TRUE(run(registry_->authorize(vault, HASH_A)).has_value());
  // Another vault is bound apart.
  EXPECT_EQ(run(registry_->register_token(random_vault(), HASH_B)).value(), true);
}

TEST_P(VaultRegistryContract, OnlyTheBoundHashPasses) {
  const http::Uuid vault = random_vault();
  ASSERT_EQ(run(registry_->register_token(vault, HASH_A)).value(), true);
  EXPECT_TRUE(run(registry_->authorize(vault, HASH_A)).has_value());
  EXPECT_TRUE(run(registry_->verify_token(vault, HASH_A)));
  const std::string refused[] = {HASH_B, HASH_A.substr(0, 63), HASH_A + "a", ""};
  for (const auto& hash : refused) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(run(registry_->authorize(vault, hash)).error(), RelayError::unauthorized());
    EXPECT_FALSE(run(registry_->verify_token(vault, hash)));
  }
  // A vault nobody registered is refused the same way, not failed.
  EXPECT_EQ(run(registry_->authorize(random_vault(), HASH_A)).error(), RelayError::unauthorized());
  EXPECT_FALSE(run(registry_->verify_token(random_vault(), HASH_A)));
}

TEST_P(VaultRegistryContract, OfRacingRegistrationsExactlyOneBinds) {
  const http::Uuid vault = random_vault();
  std::vector<std::string> hashes;
  std::vector<std::future<RelayResult<bool>>> racing;
  for (char c = 'a'; c < 'i'; ++c) hashes.emplace_back(64, c);
  for (const auto& hash : hashes) {
    racing.push_back(pool_.start(registry_->register_token(vault, hash)));
  }
  std::vector<std::string> bound;
  for (std::size_t i = 0; i < racing.size(); ++i) {
    auto registered = racing[i].get();
    if (registered) {
      EXPECT_TRUE(*registered);
      bound.push_back(hashes[i]);
    } else {
      EXPECT_EQ(registered.error(), RelayError::unauthorized());
    }
  }
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_TRUE(run(registry_->authorize(vault, bound[0])).has_value());
}

}  // namespace tarnwick::relay::testing
