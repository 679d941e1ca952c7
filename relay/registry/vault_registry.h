// VaultRegistry: which token hash each vault is registered under, as the
// registration handler and every token check see it. A vault is bound to
// its first token for good. Engines: every store (relay_store.h: the
// registrations sit beside the records, in one transaction with a push's
// token check) and RedisVaultRegistry (registry/redis: stateless mode's
// registrations shared by a cluster); open_vault_registry.h picks one and
// vault_registry_contract.h holds what every engine must answer.
//
// Arguments go by value: an engine may finish the work on a thread of its
// own after the caller has moved on. Every call may be made from any
// coroutine and completes on the caller's executor.
#pragma once

#include "http/uuid.h"
#include "relay/base/relay_error.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarnwick::relay {

class VaultRegistry {
 public:
  virtual ~VaultRegistry() = default;

  // What and where the registrations are, for the start-up log ("SQLite
  // database /var/lib/tarnwick-relay/relay.db"); never a password.
  virtual std::string describe() const = 0;

  // true: newly registered; false: already registered with this hash;
  // RelayError::Unauthorized: registered with another hash (nothing
  // written); RelayError::Db or Internal: the write failed. Answered only
  // once durable.
  virtual boost::asio::awaitable<RelayResult<bool>> register_token(http::Uuid vault, std::string token_hash) = 0;

  // True only if the vault is registered under exactly this hash (compared
  // in constant time); any failure reads as false.
  virtual boost::asio::awaitable<bool> verify_token(http::Uuid vault, std::string token_hash) = 0;

  // The same check for a request that must tell a refusal from a failure:
  // nothing when the vault is registered under exactly this hash,
  // RelayError::Unauthorized when it is not, the engine's error (Db, or
  // Internal marked logged during an outage) when it could not look. The
  // default asks verify_token, for engines whose failures read as refusals.
  virtual boost::asio::awaitable<RelayResult<void>> authorize(http::Uuid vault, std::string token_hash);
};

}  // namespace tarnwick::relay
