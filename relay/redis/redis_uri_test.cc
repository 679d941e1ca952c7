/*
 * Runs parse_redis_uri over three tables: URIs that must parse, URIs that must be refused, and the
 * redacted form of parsed ones. Refusals are compared with the whole error text, so a change of
 * wording in the parser has to be made here as well. SCOPED_TRACE names the row in a failure
 * message.
 */
#include "relay/redis/redis_uri.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

// Each row lists all five fields, so a default that slips is caught too: a URI without a port must
// give 6379, one without a path database 0. An empty user or password means that none was given.
TEST(RedisUri, AcceptedFormsGiveHostPortDatabaseAndCredentials) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
    unsigned db;
    const char* user;
    const char* password;
  } cases[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, 0, "", ""},
      {"redis://cache.internal", "cache.internal", 6379, 0, "", ""},  // default port
      {"redis://redis-1:7000/15", "redis-1", 7000, 15, "", ""},
      {"redis://h/", "h", 6379, 0, "", ""},  // an empty path is database 0
      {"redis://[::1]:6390/2", "::1", 6390, 2, "", ""},
      {"redis://:s3cret@h:1", "h", 1, 0, "", "s3cret"},
      {"redis://relay:p%40ss%3Aword@h", "h", 6379, 0, "relay", "p@ss:word"},  // percent-encoded
      {"redis://:a@b@h", "h", 6379, 0, "", "a@b"},                            // the last '@' ends the password
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_redis_uri(c.text);
    // ASSERT ends the test at the first URI that does not parse, since the lines below dereference
    // the result.
    ASSERT_TRUE(uri.has_value()) << uri.error();
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->db, c.db);
    EXPECT_EQ(uri->user, c.user);
    EXPECT_EQ(uri->password, c.password);
  }
}

TEST(RedisUri, RefusedFormsSayWhatIsWrong) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"http://h:6379", "the Redis URI must start with redis://"},
      {"h:6379", "the Redis URI must start with redis://"},
      {"rediss://h:6379", "TLS (rediss://) is not supported for Redis"},
      {"redis://h:6379/16", "invalid database in the Redis URI (0 to 15)"},
      {"redis://h/-1", "invalid database in the Redis URI (0 to 15)"},
      {"redis://h/db0", "invalid database in the Redis URI (0 to 15)"},
      {"redis://h/1/2", "invalid database in the Redis URI (0 to 15)"},
      {"redis://h:0", "invalid port in the Redis URI (1 to 65535)"},
      {"redis://h:65536", "invalid port in the Redis URI (1 to 65535)"},
      {"redis://h:", "invalid port in the Redis URI (1 to 65535)"},
      {"redis://h:+1", "invalid port in the Redis URI (1 to 65535)"},
      {"redis://:6379", "the Redis URI has no host"},
      {"redis://", "the Redis URI has no host"},
      {"redis://::1:6379", "the Redis URI has no host"},  // IPv6 needs brackets
      {"redis://[::1", "unclosed '[' in the Redis URI's host"},
      {"redis://[::1]x", "unexpected text after the Redis URI's host"},
      {"redis://h st:1", "invalid host in the Redis URI"},
      {"redis://h:1?timeout=1", "the Redis URI takes no query or fragment"},
      {"redis://h#x", "the Redis URI takes no query or fragment"},
      {"redis://user@h", "the Redis URI has credentials without a password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_redis_uri(c.text);
    ASSERT_FALSE(uri.has_value());
    // Both sides are compared as text, since error() is a std::string.
    EXPECT_EQ(uri.error(), c.error);
  }
}

TEST(RedisUri, RedactedFormHidesCredentials) {
  const struct {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"redis://127.0.0.1:6380/3", "redis://127.0.0.1:6380/3"},
      {"redis://:hunter2@h", "redis://:***@h:6379/0"},
      {"redis://admin:hunter2@[::1]:7/1", "redis://***:***@[::1]:7/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uri = parse_redis_uri(c.text);
    ASSERT_TRUE(uri.has_value()) << uri.error();
    EXPECT_EQ(uri->redacted(), c.redacted);
  }
  // Refusals never repeat the password either.
  auto bad = parse_redis_uri("redis://:hunter2@h:99999");
  // 99999 has five digits and so passes the length check, then fails the range check. By then the
  // password has already been decoded, which makes this a refusal that could have repeated it.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::relay
