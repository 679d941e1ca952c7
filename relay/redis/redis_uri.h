// Where the relay finds Redis: redis://[[user]:password@]host[:port][/db].
//
// host is a name, an IPv4 address or an IPv6 address in brackets; port
// defaults to 6379; db is 0 to 15 (default 0). A password (percent-encoded
// in the URI) makes every connection authenticate first (AUTH, with the user
// when one is given). The password is never logged: redacted() is the only
// form of a URI that goes into log lines.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::relay {

inline constexpr unsigned REDIS_MAX_DB = 15;

struct RedisUri {
  std::string host;
  std::uint16_t port = 6379;
  unsigned db = 0;
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH

  // redis://host:port/db, with "***" in place of credentials that are set.
  std::string redacted() const;
};

// The error text says what is wrong, e.g. "the Redis URI must start with
// redis://", "invalid port in the Redis URI (1 to 65535)", "invalid database
// in the Redis URI (0 to 15)"; it never repeats the password.
boost::system::result<RedisUri, std::string> parse_redis_uri(std::string_view text);

}  // namespace tarnwick::relay
