/*
 * Asks Redis for its output buffer limits and words a warning when the pub/sub hard limit is too
 * small. The coroutine fetches the setting, pubsub_hard_limit finds the class in the text, and
 * memory_size converts its size to bytes. Each stage passes failure up as nullopt, so an
 * unreadable limit ends in silence, not in an error.
 */
#include "relay/redis/redis_pubsub_limit.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::relay {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

// "33554432", "32mb", "64MB", "1gb", "512k": Redis's memory sizes.
std::optional<std::size_t> memory_size(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  std::size_t value = 0;
  // No leading digit, or a number too large for size_t, gives nullopt.
  if (digits == 0 || std::from_chars(text.data(), text.data() + digits, value).ec != std::errc{}) return std::nullopt;
  std::string unit(text.substr(digits));
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::size_t factor;
  } units[] = {{"", 1},
               {"b", 1},
               {"k", 1000},
               {"kb", 1024},
               {"m", 1000 * 1000},
               {"mb", MIB},
               {"g", 1000 * 1000 * 1000},
               {"gb", 1024 * MIB}};
  // Bare letters are decimal and the b forms binary: "512k" is 512000, "512kb" is 524288. An
  // unknown suffix matches no row.
  for (const auto& u : units) {
    if (unit == u.name) return value * u.factor;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> pubsub_hard_limit(std::string_view config) {
  std::istringstream in{std::string(config)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(std::move(w));
  // Classes of four words each: name, hard, soft, seconds.
  for (std::size_t i = 0; i + 3 < words.size(); i += 4) {
    // In "normal 0 0 0 pubsub 32mb 8mb 60" the match is at i = 4, and words[5] gives 33554432.
    if (words[i] == "pubsub") return memory_size(words[i + 1]);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> pubsub_limit_warning(std::shared_ptr<RedisClient> client,
                                                                        std::size_t largest) {
  auto reply = co_await client->command(RedisCommand::of("CONFIG", "GET", "client-output-buffer-limit"));
  // CONFIG GET answers with a name and value pair; an error reply or an empty array stops here.
  if (!reply || !reply->array() || reply->array()->size() != 2) co_return std::nullopt;
  const std::string* value = (*reply->array())[1].bulk();
  if (!value) co_return std::nullopt;
  const auto hard = pubsub_hard_limit(*value);
  // Zero means unlimited, so it must be tested before the comparison.
  if (!hard || *hard == 0 || *hard >= largest) co_return std::nullopt;
  // The needed size rounds up: a largest of 1500000 bytes asks for 2 MiB.
  co_return fmt::format(
      "Redis cuts off subscribers holding more than {} KiB (client-output-buffer-limit pubsub): stateless pushes "
      "may reach no other instance; set the limit to 0 or at least {} MiB",
      *hard / 1024, (largest + MIB - 1) / MIB);
}

}  // namespace tarnwick::relay
