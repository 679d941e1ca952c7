// Where the Redis pairing store keeps its sessions, and the Lua scripts that
// write them (docs/pair-session-record.md). The scripts hold no pairing
// rule: they compare a version or an epoch, write what the relay decided and
// keep the sorted sets that the limits are counted from. Tokens never reach
// them. Every key a script touches is passed in KEYS.
#pragma once

#include "relay/redis/redis_script.h"

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::relay {

// Key names under one prefix (e.g. "tarnwick:pair:").
class RedisPairKeys {
 public:
  explicit RedisPairKeys(std::string prefix) : prefix_(std::move(prefix)) {}

  // The session's hash: field v (version), field r (record).
  std::string session(const boost::uuids::uuid& session_id) const;
  // Every session, scored by expiry; member all_member().
  std::string all() const { return prefix_ + "all"; }
  // The vault's unconsumed sessions, scored by expiry; member: session id.
  std::string vault(const boost::uuids::uuid& vault_id) const;
  // Raised by every admitted create.
  std::string epoch() const { return prefix_ + "epoch"; }

  // "<vault id>:<session id>": the purge finds the vault from it.
  static std::string all_member(const boost::uuids::uuid& vault_id, const boost::uuids::uuid& session_id);
  // The vault's key named by a member of all(); nullopt for a member of
  // another shape.
  std::optional<std::string> vault_of_member(std::string_view member) const;

 private:
  std::string prefix_;
};

namespace redis_pair_scripts {

// KEYS all, vault, epoch; ARGV now. Drops the members of both sets that
// expired before now; answers {held, live for the vault, epoch}.
const RedisScript& counts();

// KEYS session, all, vault, epoch; ARGV epoch seen, record, record's
// PEXPIREAT, all member, session id, expires_at_ms. When the epoch is still
// the one seen: raises it, stores the record as version 1, adds the session
// to both sets and answers 1. Otherwise stores nothing and answers 0.
const RedisScript& insert();

// KEYS session, vault; ARGV version read, new version, record, "1" when the
// session no longer counts for its vault, session id. Replaces the record if
// its version is still the one read: 1, else 0.
const RedisScript& replace();

// KEYS session, all, vault; ARGV version read, all member, session id.
// Deletes the session from everywhere if its version is still the one
// read: 1, else 0.
const RedisScript& remove();

}  // namespace redis_pair_scripts
}  // namespace tarnwick::relay
