// One command as it goes on the wire (RESP2: an array of bulk strings),
// formatted by hiredis's redisFormatCommandArgv when it is built, on the
// caller's thread.
//
// Arguments are binary-safe: any bytes, NUL included; they are copied into
// the command, so the caller's buffers may go once it is built. Building
// throws std::bad_alloc when memory runs out and std::length_error for
// arguments of more than MAX_COMMAND_BYTES together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tarnwick::relay {

inline constexpr std::size_t MAX_COMMAND_BYTES = std::size_t{1} << 30;

// Bytes as an argument.
inline std::string_view redis_arg(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class RedisCommand {
 public:
  explicit RedisCommand(std::span<const std::string_view> args);

  // RedisCommand::of("SET", key, value): each argument converts to a
  // std::string_view. (A braced list would serve too, but GCC 12 miscompiles
  // one built inside a coroutine.)
  template <class... Args>
  static RedisCommand of(const Args&... args) {
    const std::array<std::string_view, sizeof...(Args)> list{std::string_view(args)...};
    return RedisCommand(std::span<const std::string_view>(list));
  }

  std::string_view bytes() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(char* data) const;
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
};

}  // namespace tarnwick::relay
