// What Redis answers (RESP2), as values that own their bytes, and the
// parser that turns a byte stream into them.
//
// RedisReplyReader is the connection's protocol core: it does no I/O. Bytes
// go in as they arrive, cut anywhere; complete replies come out in order.
// It wraps hiredis's redisReader with object functions that build RedisReply
// values directly, so a bulk string is copied once out of the read buffer.
// A reply nests at most 8 arrays deep (hiredis's limit).
//
// Bounds, both `max_reply_bytes`: the bytes held for replies not yet
// complete (feeding beyond that is refused), and what one reply costs as it
// is built. Each element is charged as it arrives (its RedisReply, a
// string's bytes, an array's room for more elements as it grows), never
// from the count an array announces: an array that announces more elements
// than the budget could hold is refused at once, and any other is charged
// only for the elements that came. Past the budget the reply is refused
// with "a Redis reply exceeds N bytes" and the reader is unusable. Not
// thread-safe: one reader per connection.
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct redisReader;

namespace tarnwick::relay {

struct RedisNil {
  friend bool operator==(const RedisNil&, const RedisNil&) = default;
};
// A simple string (+OK).
struct RedisStatus {
  std::string text;
  friend bool operator==(const RedisStatus&, const RedisStatus&) = default;
};
// An error reply (-ERR ..., -NOSCRIPT ...): Redis refused one command; the
// connection is fine.
struct RedisErrorReply {
  std::string text;
  friend bool operator==(const RedisErrorReply&, const RedisErrorReply&) = default;
};

class RedisReply {
 public:
  using Array = std::vector<RedisReply>;
  // A bulk string is any bytes, NUL included.
  using Value = std::variant<RedisNil, std::int64_t, RedisStatus, RedisErrorReply, std::string, Array>;

  RedisReply() = default;
  RedisReply(Value value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  bool is_nil() const { return std::holds_alternative<RedisNil>(value_); }
  // Null when the reply is of another kind.
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
  const std::string* bulk() const { return std::get_if<std::string>(&value_); }
  std::string* bulk() { return std::get_if<std::string>(&value_); }
  const RedisStatus* status() const { return std::get_if<RedisStatus>(&value_); }
  const RedisErrorReply* error() const { return std::get_if<RedisErrorReply>(&value_); }
  const Array* array() const { return std::get_if<Array>(&value_); }
  Array* array() { return std::get_if<Array>(&value_); }

  friend bool operator==(const RedisReply&, const RedisReply&) = default;

 private:
  Value value_;
};

// The reply's kind and shape for log lines and test messages, e.g.
// "error(NOSCRIPT No matching script...)", "bulk(12 bytes)", "array(3)".
// Bulk contents are never shown: they may be payloads.
std::string describe(const RedisReply& reply);
// describe() on a stream (test messages).
std::ostream& operator<<(std::ostream& out, const RedisReply& reply);

class RedisReplyReader {
 public:
  explicit RedisReplyReader(std::size_t max_reply_bytes);
  ~RedisReplyReader();
  RedisReplyReader(const RedisReplyReader&) = delete;
  RedisReplyReader& operator=(const RedisReplyReader&) = delete;

  // Appends bytes. The error text says why they were refused: the budget
  // ("a Redis reply exceeds N bytes") or memory.
  boost::system::result<void, std::string> feed(std::string_view bytes);
  // The next complete reply, nullopt while more bytes are needed. A protocol
  // error (hiredis's text) or a reply past the budget leaves the reader
  // unusable.
  boost::system::result<std::optional<RedisReply>, std::string> next();

 private:
  redisReader* reader_;
  std::size_t max_reply_bytes_;
};

}  // namespace tarnwick::relay
