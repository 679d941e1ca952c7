#include "relay/redis/redis_command.h"

#include <hiredis/hiredis.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace tarnwick::relay {

void RedisCommand::Free::operator()(char* data) const { redisFreeCommand(data); }

RedisCommand::RedisCommand(std::span<const std::string_view> args) {
  // hiredis frames the command with int lengths.
  std::size_t total = 0;
  for (const auto& arg : args) total += arg.size();
  if (total > MAX_COMMAND_BYTES) throw std::length_error("a Redis command beyond 1 GiB");

  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
  pointers.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    // An empty argument may come with a null pointer; hiredis copies none of it.
    pointers.push_back(arg.data() ? arg.data() : "");
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), pointers.data(), lengths.data());
  if (length < 0 || !formatted) throw std::bad_alloc();
  data_.reset(formatted);
  size_ = static_cast<std::size_t>(length);
}

}  // namespace tarnwick::relay
