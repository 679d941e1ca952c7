// A Lua script run with EVALSHA: its source and the SHA-1 by which Redis
// caches it. RedisClient::eval sends EVALSHA and falls back to EVAL (which
// caches the script again) when Redis answers NOSCRIPT, e.g. after a restart
// or SCRIPT FLUSH. Immutable: share one per script.
#pragma once

#include <string>

namespace tarnwick::relay {

class RedisScript {
 public:
  explicit RedisScript(std::string source);

  const std::string& source() const { return source_; }
  // 40 lower-case hexadecimal digits, as SCRIPT LOAD answers.
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

}  // namespace tarnwick::relay
