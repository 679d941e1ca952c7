#include "relay/pairing/redis/redis_pair_scripts.h"

#include <boost/uuid/uuid_io.hpp>

namespace tarnwick::relay {

std::string RedisPairKeys::session(const boost::uuids::uuid& session_id) const {
  return prefix_ + "session:" + boost::uuids::to_string(session_id);
}

std::string RedisPairKeys::vault(const boost::uuids::uuid& vault_id) const {
  return prefix_ + "vault:" + boost::uuids::to_string(vault_id);
}

std::string RedisPairKeys::all_member(const boost::uuids::uuid& vault_id, const boost::uuids::uuid& session_id) {
  return boost::uuids::to_string(vault_id) + ":" + boost::uuids::to_string(session_id);
}

std::optional<std::string> RedisPairKeys::vault_of_member(std::string_view member) const {
  constexpr std::size_t UUID_CHARS = 36;
  if (member.size() != 2 * UUID_CHARS + 1 || member[UUID_CHARS] != ':') return std::nullopt;
  return prefix_ + "vault:" + std::string(member.substr(0, UUID_CHARS));
}

namespace redis_pair_scripts {
const RedisScript& counts() {
  // Members that expired before `now` (by the relay's clock) leave the sets,
  // so what is left is what the limits count.
  static const RedisScript script(R"lua(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. ARGV[1])
return {redis.call('ZCARD', KEYS[1]), redis.call('ZCARD', KEYS[2]), redis.call('GET', KEYS[3]) or '0'}
)lua");
  return script;
}

const RedisScript& insert() {
  // A set lives until its latest member's record expires. GT alone would
  // never set an expiry on a set that has none yet (a new one).
  static const RedisScript script(R"lua(
local function extend(key, at)
  if redis.call('PTTL', key) == -1 then
    redis.call('PEXPIREAT', key, at)
  else
    redis.call('PEXPIREAT', key, at, 'GT')
  end
end
local session, all, vault, epoch = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
if (redis.call('GET', epoch) or '0') ~= ARGV[1] then return 0 end
redis.call('INCR', epoch)
redis.call('HSET', session, 'v', '1', 'r', ARGV[2])
redis.call('PEXPIREAT', session, ARGV[3])
redis.call('ZADD', all, ARGV[6], ARGV[4])
redis.call('ZADD', vault, ARGV[6], ARGV[5])
extend(all, ARGV[3])
extend(vault, ARGV[3])
return 1
)lua");
  return script;
}

const RedisScript& replace() {
  static const RedisScript script(R"lua(
if redis.call('HGET', KEYS[1], 'v') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'v', ARGV[2], 'r', ARGV[3])
if ARGV[4] == '1' then redis.call('ZREM', KEYS[2], ARGV[5]) end
return 1
)lua");
  return script;
}

const RedisScript& remove() {
  static const RedisScript script(R"lua(
if redis.call('HGET', KEYS[1], 'v') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[2])
redis.call('ZREM', KEYS[3], ARGV[3])
return 1
)lua");
  return script;
}

}  // namespace redis_pair_scripts
}  // namespace tarnwick::relay
