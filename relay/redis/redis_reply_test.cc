#include "relay/redis/redis_reply.h"
#include "relay/redis/redis_command.h"
#include "relay/redis/redis_connection.h"
#include "relay/redis/redis_script.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

// What this test binary holds through operator new, so that a case can
// tell what parsing a reply really allocated: the bytes live now, and the
// most live since the last reset. Every form of new and delete is replaced
// (a sanitizer build checks that allocations and frees match).
namespace {
std::atomic<std::size_t> heap_live{0};
std::atomic<std::size_t> heap_peak{0};

void* counted_alloc(std::size_t n) noexcept {
  void* p = std::malloc(n ? n : 1);
  if (!p) return nullptr;
  const std::size_t now = heap_live += malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void counted_free(void* p) noexcept {
  if (!p) return;
  heap_live -= malloc_usable_size(p);
  std::free(p);
}
void* counted_alloc_or_throw(std::size_t n) {
  void* p = counted_alloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc_or_throw(n); }
void* operator new[](std::size_t n) { return counted_alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace tarnwick::relay {
namespace {

using namespace std::string_literals;
using Array = RedisReply::Array;

// Every kind of reply, pipelined, and the values they must parse to.
const std::string STREAM = "+OK\r\n"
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
  const struct {
    const char* name;
    std::string bytes;
    std::size_t limit;
    bool refused_on_feed;
    std::string error_contains;
  } cases[] = {
      {"unknown type byte", "?oops\r\n", 1024, false, "Redis protocol error"},
      {"bad integer", ":12x\r\n", 1024, false, "Redis protocol error"},
      {"bulk beyond the limit", "$100\r\n" + std::string(100, 'x') + "\r\n", 50, true,
       "a Redis reply exceeds 50 bytes"},
      // An array may not announce more elements than its bytes could hold.
      {"array count beyond the limit", "*1000\r\n", 300, false, "announces 1000 elements"},
      {"negative array count", "*-5\r\n", 1024, false, "Redis protocol error"},
      {"nested too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", 1024, false,
       "Redis protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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

// The most bytes held through operator new while `work` ran, beyond what
// was held before it.
template <class F>
std::size_t peak_allocation(F&& work) {
  const std::size_t before = heap_live.load();
  heap_peak = before;
  work();
  return heap_peak.load() - before;
}

// A count is a claim: what an array announces costs nothing until its
// elements come, and a count no budget could hold is refused at once.
TEST(RedisReplyReader, AnnouncedCountsAllocateNothing) {
  const std::size_t budget = RedisConnectionOptions{}.max_reply_bytes;
  const struct {
    const char* name;
    std::string bytes;
    bool refused;
  } cases[] = {
      // 15 bytes announcing 40 million elements, one of which follows.
      {"beyond the budget", "*40000000\r\n:1\r\n", true},
      // Within the budget if it were all sent: taken, but only the one
      // element sent is built.
      {"within the budget", fmt::format("*{}\r\n:1\r\n", budget / sizeof(RedisReply)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t peak = peak_allocation([&] {
      RedisReplyReader reader(budget);
      ASSERT_TRUE(reader.feed(c.bytes).has_value());
      auto next = reader.next();
      if (c.refused) {
        ASSERT_FALSE(next.has_value());
        EXPECT_THAT(next.error(), ::testing::HasSubstr("announces 40000000 elements"));
      } else {
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_FALSE(next->has_value());
      }
    });
    EXPECT_LT(peak, std::size_t{64} << 10) << "allocated " << peak << " bytes for " << c.bytes.size() << " bytes";
    std::printf("%s: %zu bytes allocated for %zu bytes\n", c.name, peak, c.bytes.size());
  }
}

// Elements are charged as they are built: a reply whose elements outgrow
// the budget is refused part-way, before it costs more than the budget,
// however few bytes wait unparsed at any time. One under it passes, and
// each reply has a budget of its own.
TEST(RedisReplyReader, ElementsAreChargedAsTheyArrive) {
  constexpr std::size_t BUDGET = std::size_t{1} << 20;
  const std::string bulk = "$100\r\n" + std::string(100, 'x') + "\r\n";
  const std::string nested = "*8\r\n" + [] {
    std::string ints;
    for (int i = 0; i < 8; ++i) ints += ":1\r\n";
    return ints;
  }();
  const struct {
    const char* name;
    std::string element;
    std::size_t count;  // announced and sent
    bool refused;
  } cases[] = {
      {"bulk strings beyond the budget", bulk, 20000, true},
      {"nested arrays beyond the budget", nested, 20000, true},
      {"bulk strings within it, twice", bulk, 4000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t replies = 0;
    std::string refusal;
    const std::size_t peak = peak_allocation([&] {
      RedisReplyReader reader(BUDGET);
      for (int round = 0; round < 2 && refusal.empty(); ++round) {
        ASSERT_TRUE(reader.feed(fmt::format("*{}\r\n", c.count)).has_value());
        for (std::size_t i = 0; i < c.count && refusal.empty(); ++i) {
          if (auto fed = reader.feed(c.element); !fed) {
            refusal = fed.error();
          } else if (auto next = reader.next(); !next) {
            refusal = next.error();
          } else if (next->has_value()) {
            ASSERT_EQ(i + 1, c.count);
            ASSERT_EQ((**next).array()->size(), c.count);
            ++replies;
          }
        }
      }
    });
    if (c.refused) {
      EXPECT_EQ(refusal, fmt::format("a Redis reply exceeds {} bytes", BUDGET));
      EXPECT_EQ(replies, 0u);
    } else {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(replies, 2u);
    }
    EXPECT_LE(peak, BUDGET + BUDGET / 16);
    std::printf("%s: at most %zu bytes allocated (budget %zu)\n", c.name, peak, BUDGET);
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
