#include "relay/redis/redis_reply.h"

#include <fmt/format.h>
#include <hiredis/read.h>

#include <algorithm>
#include <memory>
#include <new>
#include <ostream>

namespace tarnwick::relay {
namespace {

// What the reply being built has cost so far, against its budget. The root
// reply is allocated; every element is appended to its parent's array as
// hiredis hands it over, in order. hiredis keeps pointers only to the
// arrays still being filled, each the last element of its parent, and a
// parent does not grow while its last element is being filled: the pointers
// stay valid.
struct Building {
  std::size_t budget;
  std::size_t charged = 0;
  std::string fault;  // why the last object was refused

  bool charge(std::size_t bytes) {
    if (bytes > budget - charged) {
      fault = fmt::format("a Redis reply exceeds {} bytes", budget);
      return false;
    }
    charged += bytes;
    return true;
  }
};

Building& building_of(const redisReadTask* task) { return *static_cast<Building*>(task->privdata); }

void* place(const redisReadTask* task, RedisReply::Value value) noexcept {
  try {
    if (!task->parent) return new RedisReply(std::move(value));
    auto& siblings = *static_cast<RedisReply*>(task->parent->obj)->array();
    if (siblings.size() == siblings.capacity()) {
      // Room grows by doubling, up to what the array announced, and each
      // step is paid for before it is taken.
      const std::size_t announced = static_cast<std::size_t>(task->parent->elements);
      const std::size_t room = std::min(announced, std::max<std::size_t>(4, 2 * siblings.capacity()));
      if (!building_of(task).charge((room - siblings.capacity()) * sizeof(RedisReply))) return nullptr;
      siblings.reserve(room);
    }
    siblings.push_back(RedisReply(std::move(value)));
    return &siblings.back();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The root's own RedisReply; an element's is paid with its parent's room.
bool charge_root(const redisReadTask* task, std::size_t bytes) {
  return building_of(task).charge(bytes + (task->parent ? 0 : sizeof(RedisReply)));
}

void* create_string(const redisReadTask* task, char* data, size_t length) {
  if (!charge_root(task, length)) return nullptr;
  std::string text;
  try {
    text.assign(data, length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  switch (task->type) {
    case REDIS_REPLY_STATUS: return place(task, RedisStatus{std::move(text)});
    case REDIS_REPLY_ERROR: return place(task, RedisErrorReply{std::move(text)});
    default: return place(task, std::move(text));
  }
}

void* create_array(const redisReadTask* task, int elements) {
  auto& building = building_of(task);
  // The count is only a claim: nothing is allocated for it. One that the
  // budget could never hold is refused before any element comes.
  if (elements < 0 || static_cast<std::size_t>(elements) > building.budget / sizeof(RedisReply)) {
    building.fault = fmt::format("a Redis array announces {} elements, more than a reply of at most {} bytes holds",
                                 elements, building.budget);
    return nullptr;
  }
  if (!charge_root(task, 0)) return nullptr;
  return place(task, RedisReply::Array());
}

void* create_integer(const redisReadTask* task, long long value) {
  if (!charge_root(task, 0)) return nullptr;
  return place(task, static_cast<std::int64_t>(value));
}

void* create_nil(const redisReadTask* task) {
  if (!charge_root(task, 0)) return nullptr;
  return place(task, RedisNil{});
}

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

RedisReplyReader::RedisReplyReader(std::size_t max_reply_bytes)
    : reader_(redisReaderCreateWithFunctions(&OBJECT_FUNCTIONS)), max_reply_bytes_(max_reply_bytes) {
  if (!reader_) throw std::bad_alloc();
  reader_->privdata = new Building{.budget = max_reply_bytes};
}

RedisReplyReader::~RedisReplyReader() {
  // The reader does not own its privdata, and the pointer has to be read before the reader is
  // freed.
  delete static_cast<Building*>(reader_->privdata);
  redisReaderFree(reader_);
}

boost::system::result<void, std::string> RedisReplyReader::feed(std::string_view bytes) {
  const std::size_t held = reader_->len - reader_->pos;
  if (held + bytes.size() > max_reply_bytes_) {
    return {boost::system::in_place_error, fmt::format("a Redis reply exceeds {} bytes", max_reply_bytes_)};
  }
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) {
    return {boost::system::in_place_error, fmt::format("Redis reply reader: {}", reader_->errstr)};
  }
  return {};
}

boost::system::result<std::optional<RedisReply>, std::string> RedisReplyReader::next() {
  void* raw = nullptr;
  auto* building = static_cast<Building*>(reader_->privdata);
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    std::string text = building->fault.empty() ? fmt::format("Redis protocol error: {}", reader_->errstr)
                                               : building->fault;
    return {boost::system::in_place_error, std::move(text)};
  }
  if (!raw) return std::optional<RedisReply>();
  building->charged = 0;  // the next reply has a budget of its own
  std::unique_ptr<RedisReply> reply(static_cast<RedisReply*>(raw));
  return std::optional<RedisReply>(std::move(*reply));
}

}  // namespace tarnwick::relay
