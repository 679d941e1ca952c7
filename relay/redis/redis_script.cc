#include "relay/redis/redis_script.h"

#include <boost/uuid/detail/sha1.hpp>
#include <fmt/format.h>

namespace tarnwick::relay {

RedisScript::RedisScript(std::string source) : source_(std::move(source)) {
  // Boost's SHA-1 (a detail of its name-based UUIDs) spares a dependency for
  // a digest that is only a cache key, never a security check.
  boost::uuids::detail::sha1 hash;
  hash.process_bytes(source_.data(), source_.size());
  boost::uuids::detail::sha1::digest_type digest;
  hash.get_digest(digest);
  for (unsigned word : digest) sha1_ += fmt::format("{:08x}", word);
}

}  // namespace tarnwick::relay
