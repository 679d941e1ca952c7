/*
 * Builds RedisReply values straight from hiredis's parser, without its own reply structs. Bytes go
 * in through feed(), which bounds what is held unread; next() then parses, and hiredis calls the
 * create functions below for every value it meets. They reach the reader's limits, and report a
 * refusal, through the Building in its privdata. A reply may arrive over several feeds, and one
 * feed may hold several replies, so next() is to be called until it gives an empty optional.
 */
#include "relay/redis/redis_reply.h"

#include <fmt/format.h>
#include <hiredis/read.h>

#include <memory>
#include <ostream>
#include <new>

namespace tarnwick::relay {
namespace {

// Where hiredis's object functions put what they build. The root reply is
// allocated; every element is built in place in its parent's array, which
// hiredis sizes before filling, so the pointers it keeps stay valid.
struct Building {
  std::size_t max_elements;
  std::string fault;  // why the last object was refused
};

// Returns the address hiredis will pass back as the parent of nested elements, so it must be that
// of the slot and not of a temporary. It is called from C code, which no exception may cross; a
// null result tells hiredis that memory ran out.
void* place(const redisReadTask* task, RedisReply::Value value) noexcept {
  try {
    if (!task->parent) return new RedisReply(std::move(value));
    auto* parent = static_cast<RedisReply*>(task->parent->obj);
    auto& slot = (*parent->array())[static_cast<std::size_t>(task->idx)];
    slot = RedisReply(std::move(value));
    return &slot;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* create_string(const redisReadTask* task, char* data, size_t length) {
  std::string text;
  try {
    text.assign(data, length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  switch (task->type) {
    case REDIS_REPLY_STATUS:
      return place(task, RedisStatus{std::move(text)});
    case REDIS_REPLY_ERROR:
      return place(task, RedisErrorReply{std::move(text)});
    default:
      return place(task, std::move(text));
  }
}

void* create_array(const redisReadTask* task, int elements) {
  auto* building = static_cast<Building*>(task->privdata);
  // Each element takes at least three bytes on the wire, so a count beyond
  // what the buffer may hold is a lie that would only cost memory.
  if (elements < 0 || static_cast<std::size_t>(elements) > building->max_elements) {
    building->fault = fmt::format("a Redis array announces {} elements, more than its bytes may hold", elements);
    return nullptr;
  }
  try {
    // The array gets its full size at once, filled with default replies that place() overwrites by
    // index. Growing it later would move the elements hiredis points to.
    return place(task, RedisReply::Array(static_cast<std::size_t>(elements)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* create_integer(const redisReadTask* task, long long value) {
  return place(task, static_cast<std::int64_t>(value));
}

void* create_nil(const redisReadTask* task) { return place(task, RedisNil{}); }

// Only roots are freed by hiredis: elements belong to their parent.
void free_object(void* object) { delete static_cast<RedisReply*>(object); }

redisReplyObjectFunctions OBJECT_FUNCTIONS = {create_string, create_array, create_integer, create_nil, free_object};

}  // namespace

std::string describe(const RedisReply& reply) {
  struct Describe {
    std::string operator()(const RedisNil&) const { return "nil"; }
    std::string operator()(std::int64_t value) const { return fmt::format("integer({})", value); }
    std::string operator()(const RedisStatus& s) const { return fmt::format("status({})", s.text); }
    std::string operator()(const RedisErrorReply& e) const { return fmt::format("error({})", e.text); }
    std::string operator()(const std::string& bulk) const { return fmt::format("bulk({} bytes)", bulk.size()); }
    std::string operator()(const RedisReply::Array& array) const { return fmt::format("array({})", array.size()); }
  };
  return std::visit(Describe{}, reply.value());
}

std::ostream& operator<<(std::ostream& out, const RedisReply& reply) { return out << describe(reply); }

RedisReplyReader::RedisReplyReader(std::size_t max_buffered_bytes)
    : reader_(redisReaderCreateWithFunctions(&OBJECT_FUNCTIONS)), max_buffered_bytes_(max_buffered_bytes) {
  if (!reader_) throw std::bad_alloc();
  // With a limit of 30 bytes, an array may announce at most 10 elements.
  auto* building = new Building{max_buffered_bytes / 3, {}};
  reader_->privdata = building;
}

RedisReplyReader::~RedisReplyReader() {
  // The reader does not own its privdata, and the pointer has to be read before the reader is
  // freed.
  delete static_cast<Building*>(reader_->privdata);
  redisReaderFree(reader_);
}

boost::system::result<void, std::string> RedisReplyReader::feed(std::string_view bytes) {
  // Only bytes not yet parsed count, so a long-lived connection does not use up the limit.
  const std::size_t held = reader_->len - reader_->pos;
  if (held + bytes.size() > max_buffered_bytes_) {
    return {boost::system::in_place_error, fmt::format("a Redis reply exceeds {} bytes", max_buffered_bytes_)};
  }
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) {
    return {boost::system::in_place_error, fmt::format("Redis reply reader: {}", reader_->errstr)};
  }
  return {};
}

boost::system::result<std::optional<RedisReply>, std::string> RedisReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    auto* building = static_cast<Building*>(reader_->privdata);
    // To hiredis a refused array looks like failed memory, so the reason noted in Building takes
    // precedence over its text.
    std::string text = building->fault.empty() ? fmt::format("Redis protocol error: {}", reader_->errstr)
                                               : building->fault;
    return {boost::system::in_place_error, std::move(text)};
  }
  // Null means the reply is still incomplete; a Redis nil arrives as an object holding RedisNil.
  if (!raw) return std::optional<RedisReply>();
  // Ownership of the root passes to us here; its contents are moved out and the emptied object is
  // freed.
  std::unique_ptr<RedisReply> reply(static_cast<RedisReply*>(raw));
  return std::optional<RedisReply>(std::move(*reply));
}

}  // namespace tarnwick::relay
