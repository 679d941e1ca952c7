/*
 * Keeps each vault's registration as one Redis string and sends one command per call, with no
 * state here beyond the client. Replies are sorted in a fixed order: a missing reply passes on the
 * client's error, then nil or the expected type is read, and what remains goes to refused(). That
 * order keeps a failed lookup apart from a wrong token.
 */
#include "relay/registry/redis/redis_vault_registry.h"

#include "core/crypto/constant_time.h"

#include <fmt/format.h>

namespace tarnwick::relay {
namespace {

RelayError refused(std::string_view command, const RedisReply& reply) {
  if (const auto* error = reply.error())
    return RelayError::internal(fmt::format("Redis refused {}: {}", command, error->text));
  return RelayError::internal(fmt::format("unexpected Redis reply to {}: {}", command, describe(reply)));
}

}  // namespace

std::string RedisVaultRegistry::describe() const {
  return fmt::format("vault registrations in Redis at {}", client_->uri().redacted());
}

std::string vault_token_key(const http::Uuid& vault) { return std::string(VAULT_TOKEN_KEY_PREFIX) + vault.to_string(); }

boost::asio::awaitable<RelayResult<bool>> delete_vault_registration(RedisClient& client, http::Uuid vault) {
  auto reply = co_await client.command(RedisCommand::of("DEL", vault_token_key(vault)));
  if (!reply) co_return reply.error();
  const std::int64_t* removed = reply->integer();
  if (!removed) co_return refused("DEL", *reply);
  // DEL counts the keys it removed, so for this single key 1 gives true and 0 gives false.
  co_return *removed > 0;
}

boost::asio::awaitable<RelayResult<bool>> RedisVaultRegistry::register_token(http::Uuid vault, std::string token_hash) {
  const std::string key = vault_token_key(vault);
  // Sets the hash unless the key exists, and answers what was there before.
  auto reply = co_await client_->command(RedisCommand::of("SET", key, token_hash, "NX", "GET"));
  if (!reply) co_return reply.error();
  // Nil means the key did not exist, so NX let this SET write the hash.
  if (reply->is_nil()) co_return true;
  const std::string* stored = reply->bulk();
  if (!stored) co_return refused("SET", *reply);
  // The key existed, so nothing was written: a repeat of the same hash is false, another hash is
  // refused.
  if (core::constant_time_equal(*stored, token_hash)) co_return false;
  co_return RelayError::unauthorized();
}

boost::asio::awaitable<RelayResult<void>> RedisVaultRegistry::authorize(http::Uuid vault, std::string token_hash) {
  auto reply = co_await client_->command(RedisCommand::of("GET", vault_token_key(vault)));
  if (!reply) co_return reply.error();
  if (reply->is_nil()) co_return RelayError::unauthorized();
  const std::string* stored = reply->bulk();
  if (!stored) co_return refused("GET", *reply);
  if (!core::constant_time_equal(*stored, token_hash)) co_return RelayError::unauthorized();
  co_return RelayResult<void>{};
}

boost::asio::awaitable<bool> RedisVaultRegistry::verify_token(http::Uuid vault, std::string token_hash) {
  // Only success counts here; an outage and a wrong hash both end as false.
  auto authorized = co_await authorize(vault, token_hash);
  co_return authorized.has_value();
}

}  // namespace tarnwick::relay
