// RedisVaultRegistry: the vault registry of stateless mode when relay
// instances share a Redis (--redis). Stateless mode keeps no records; all it
// stores is which token hash each vault is registered under, and here that
// lives in Redis, so a vault registered through one instance is accepted by
// all of them.
//
// Keys: VAULT_TOKEN_KEY_PREFIX + the vault id (36-character lower-case
// form), holding the 64-hex-digit BLAKE3 hash of the token, without expiry:
// as with SQLite, a vault stays bound to its first token for good.
//
// register_token is one SET ... NX GET: the first registration wins across
// the cluster, and a later one learns the stored hash in the same step.
// Hashes are compared here, in constant time, never in Redis.
//
// Failures: while Redis is away, register_token and authorize fail with the
// client's RelayError::Internal marked logged (one log line per outage);
// verify_token reads that as false. An error reply of Redis is
// RelayError::Internal with its text.
//
// Threads: any coroutine; the client pipelines every call on its one
// command connection.
#pragma once

#include "relay/redis/redis_client.h"
#include "relay/registry/vault_registry.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::relay {

inline constexpr std::string_view VAULT_TOKEN_KEY_PREFIX = "tarnwick:vault-token:";

class RedisVaultRegistry final : public VaultRegistry {
 public:
  explicit RedisVaultRegistry(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

  std::string describe() const override;
  boost::asio::awaitable<RelayResult<bool>> register_token(http::Uuid vault, std::string token_hash) override;
  boost::asio::awaitable<bool> verify_token(http::Uuid vault, std::string token_hash) override;
  boost::asio::awaitable<RelayResult<void>> authorize(http::Uuid vault, std::string token_hash) override;

 private:
  std::shared_ptr<RedisClient> client_;
};

// The key of a vault's token hash.
std::string vault_token_key(const http::Uuid& vault);

// The operator's erasure of a vault's registration (no relay does this):
// true when there was one. RelayError::Internal when Redis cannot be
// reached or refuses.
boost::asio::awaitable<RelayResult<bool>> delete_vault_registration(RedisClient& client, http::Uuid vault);

}  // namespace tarnwick::relay
