// RedisVaultRegistry: the store of stateless mode when relay instances share
// a Redis (--redis). Stateless mode keeps no records; all it stores is which
// token hash each vault is registered under, and here that lives in Redis,
// so a vault registered through one instance is accepted by all of them.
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
// RelayError::Internal with its text. push and pull are never called in
// stateless mode and answer RelayError::Internal; purge_expired does nothing.
//
// Threads: any coroutine; the client pipelines every call on its one
// command connection.
#pragma once

#include "relay/redis/redis_client.h"
#include "relay/store/relay_store.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::relay {

inline constexpr std::string_view VAULT_TOKEN_KEY_PREFIX = "tarnwick:vault-token:";

class RedisVaultRegistry final : public RelayStore {
 public:
  RedisVaultRegistry(std::shared_ptr<RedisClient> client, std::uint64_t max_buffer_bytes)
      : client_(std::move(client)), max_buffer_bytes_(max_buffer_bytes) {}

  std::uint64_t max_buffer_bytes() const override { return max_buffer_bytes_; }
  std::string describe() const override;
  boost::asio::awaitable<RelayResult<bool>> register_token(const http::Uuid& vault,
                                                           std::string_view token_hash) override;
  boost::asio::awaitable<bool> verify_token(const http::Uuid& vault, std::string_view token_hash) override;
  boost::asio::awaitable<RelayResult<void>> authorize(const http::Uuid& vault, std::string_view token_hash) override;
  boost::asio::awaitable<RelayResult<std::uint64_t>> push(const http::Uuid& vault, std::string_view token_hash,
                                                          const PushOpsRequest& request) override;
  boost::asio::awaitable<RelayResult<std::optional<std::string>>> pull(const http::Uuid& vault,
                                                                       std::string_view token_hash,
                                                                       const PullFilter& filter,
                                                                       const PullAnswer& answer) override;
  boost::asio::awaitable<void> purge_expired() override;

 private:
  std::shared_ptr<RedisClient> client_;
  std::uint64_t max_buffer_bytes_;
};

// The key of a vault's token hash.
std::string vault_token_key(const http::Uuid& vault);

}  // namespace tarnwick::relay
