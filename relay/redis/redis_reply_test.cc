/*
 * Feeds RESP2 bytes to the reply parser and compares the results with hand-written values, then
 * does the same for command encoding and script digests. One pipelined stream goes through
 * parse_pieces under many different cuts, and each cut must give the same list of replies. The
 * other reader tests drive feed and next directly, to pin down when a reply completes, which of
 * the two calls reports a fault, and what the byte limit counts.
 */
#include "relay/redis/redis_command.h"
#include "relay/redis/redis_reply.h"
#include "relay/redis/redis_script.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::relay {
namespace {

using namespace std::string_literals;
using Array = RedisReply::Array;

// Every kind of reply, pipelined, and the values they must parse to.
const std::string STREAM =
    "+OK\r\n"
    "-NOSCRIPT No matching script\r\n"
    ":-42\r\n"
    ":9223372036854775807\r\n"
    "$-1\r\n"
    "*-1\r\n"
    "$0\r\n\r\n"
    "$9\r\na\0b\r\n$3\r\n\r\n"s  // NUL, CR LF and a fake header inside a bulk string
    "*0\r\n"
    "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n*2\r\n:1\r\n*1\r\n$-1\r\n";

// One entry per reply in STREAM, in the same order, so the two must change together. Both null
// forms, $-1 and *-1, become RedisNil, while $0 and *0 become an empty string and an empty array.
// The nine-byte bulk string needs the s suffix, because a plain literal would end at its NUL.
std::vector<RedisReply> expected_replies() {
  return {
      RedisReply(RedisStatus{"OK"}),
      RedisReply(RedisErrorReply{"NOSCRIPT No matching script"}),
      RedisReply(std::int64_t{-42}),
      RedisReply(std::int64_t{9223372036854775807}),
      RedisReply(RedisNil{}),
      RedisReply(RedisNil{}),
      RedisReply(std::string()),
      RedisReply("a\0b\r\n$3\r\n"s),
      RedisReply(Array{}),
      RedisReply(Array{RedisReply("message"s), RedisReply("ch"s),
                       RedisReply(Array{RedisReply(std::int64_t{1}), RedisReply(Array{RedisReply(RedisNil{})})})}),
  };
}

// Feeds the pieces in order, taking replies out after each.
std::vector<RedisReply> parse_pieces(const std::vector<std::string_view>& pieces) {
  // 1 << 20 is 1048576 bytes, far more than STREAM holds, so the limit plays no part here.
  RedisReplyReader reader(1 << 20);
  std::vector<RedisReply> out;
  for (auto piece : pieces) {
    auto fed = reader.feed(piece);
    EXPECT_TRUE(fed.has_value()) << fed.error();
    // One piece may complete several replies or none, so next is called until it has nothing more
    // to give.
    for (;;) {
      auto next = reader.next();
      EXPECT_TRUE(next.has_value()) << next.error();
      // EXPECT_TRUE does not leave the function, so a failed result must end the loop here before
      // it is dereferenced below.
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(RedisReplyReader, ParsesEveryKindWhereverTheStreamIsCut) {
  const auto expected = expected_replies();
  const std::string_view stream = STREAM;
  EXPECT_EQ(parse_pieces({stream}), expected);
  // The range includes both ends, where one of the two pieces is empty; feeding no bytes must
  // succeed and change nothing.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(parse_pieces({stream.substr(0, cut), stream.substr(cut)}), expected);
  }
  // Each piece is a one-byte view into STREAM, which outlives the call, so no header, length or CR
  // LF pair arrives whole.
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
  EXPECT_EQ(parse_pieces(bytes), expected);
}

TEST(RedisReplyReader, RepliesWaitForTheirLastByte) {
  RedisReplyReader reader(1 << 20);
  const std::string_view reply = "*2\r\n$3\r\nabc\r\n:7\r\n";
  // The reply is 17 bytes long. The loop feeds the first 16, and the last one, the closing LF, is
  // fed after it.
  for (std::size_t i = 0; i + 1 < reply.size(); ++i) {
    ASSERT_TRUE(reader.feed(reply.substr(i, 1)).has_value());
    auto next = reader.next();
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->has_value()) << "complete after " << i + 1 << " bytes";
  }
  ASSERT_TRUE(reader.feed(reply.substr(reply.size() - 1)).has_value());
  auto next = reader.next();
  // Two levels are checked: the outer result means no protocol error, the inner optional means a
  // reply is complete.
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(**next, RedisReply(Array{RedisReply("abc"s), RedisReply(std::int64_t{7})}));
}

TEST(RedisReplyReader, FaultsAreReported) {
  // refused_on_feed says which call has to fail. The long bulk string is 108 bytes against a limit
  // of 50, so feed refuses it. "*1000\r\n" is only 7 bytes and passes feed, but next rejects the
  // count it announces. The nesting case opens nine arrays, one more than the reader allows.
  const struct {
    const char* name;
    std::string bytes;
    std::size_t limit;
    bool refused_on_feed;
    std::string error_contains;
  } cases[] = {
      {"unknown type byte", "?oops\r\n", 1024, false, "Redis protocol error"},
      {"bad integer", ":12x\r\n", 1024, false, "Redis protocol error"},
      {"bulk beyond the limit", "$100\r\n" + std::string(100, 'x') + "\r\n", 50, true, "a Redis reply exceeds 50 bytes"},
      // An array may not announce more elements than its bytes could hold.
      {"array count beyond the limit", "*1000\r\n", 300, false, "announces 1000 elements"},
      {"negative array count", "*-5\r\n", 1024, false, "Redis protocol error"},
      {"nested too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", 1024, false,
       "Redis protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A protocol error leaves a reader unusable, so each case gets its own.
    RedisReplyReader reader(c.limit);
    auto fed = reader.feed(c.bytes);
    if (c.refused_on_feed) {
      ASSERT_FALSE(fed.has_value());
      EXPECT_NE(fed.error().find(c.error_contains), std::string::npos) << fed.error();
      continue;
    }
    ASSERT_TRUE(fed.has_value()) << fed.error();
    auto next = reader.next();
    ASSERT_FALSE(next.has_value());
    EXPECT_NE(next.error().find(c.error_contains), std::string::npos) << next.error();
  }
}

TEST(RedisReplyReader, LimitCountsOnlyBytesNotYetParsed) {
  // Each reply takes 17 bytes (5 of header, 10 of data, 2 of CR LF). If parsed bytes still
  // counted, the fourth feed would reach 68 and be refused.
  RedisReplyReader reader(64);
  // Many small replies pass through a small limit, as long as each is taken.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(reader.feed("$10\r\n0123456789\r\n").has_value()) << i;
    auto next = reader.next();
    ASSERT_TRUE(next.has_value() && next->has_value());
  }
}

// The lengths count bytes, not characters up to a NUL: "a\0b\r\n" is announced as $5, and the CR
// LF inside it is followed by the one that ends the argument. An empty argument still takes its
// place as $0.
TEST(RedisCommand, FormatsArgumentsAsBulkStringsBinarySafe) {
  const std::string value = "a\0b\r\n"s;
  EXPECT_EQ(RedisCommand::of("SET", "k", value).bytes(), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\0b\r\n\r\n"s);
  EXPECT_EQ(RedisCommand::of("ECHO", "").bytes(), "*2\r\n$4\r\nECHO\r\n$0\r\n\r\n");
  const std::uint8_t bytes[] = {0, 255, 13};
  EXPECT_EQ(RedisCommand::of("ECHO", redis_arg(bytes)).bytes(), "*2\r\n$4\r\nECHO\r\n$3\r\n\0\xff\r\r\n"s);
}

// Redis looks a script up by the SHA-1 of its source, so a digest that differed in any digit would
// make EVALSHA miss the cached script.
TEST(RedisScript, DigestIsTheSha1OfTheSource) {
  // Known SHA-1 values (FIPS 180 examples).
  EXPECT_EQ(RedisScript("abc").sha1(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(RedisScript("").sha1(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

}  // namespace
}  // namespace tarnwick::relay
