/*
 * Spends and refunds budgets through one Lua script on Redis, where a charge is a shift of the
 * time at which the budget is whole again. take() and refund() turn a cost into microseconds with
 * refill_time(), and run() sends it, negative for a refund. When run() brings no answer, the same
 * call goes to this instance's fallback buckets.
 */
#include "relay/limits/redis/redis_rate_limiter.h"

#include <fmt/format.h>

#include <array>

namespace tarnwick::relay {

// With 3 per minute a charge adds 20 s: three leave the budget whole 60 s from now, a fourth would
// make it 80 s, so the script writes nothing and answers 20 s. A refund skips that test, and one
// reaching the present deletes the key. The '%.0f' keeps Lua from storing the time in exponent
// form, which would lose digits; the expiry rounds up so that the key does not vanish before the
// budget is whole.
const RedisScript& rate_script() {
  // Numbers stay below 2^53 (microseconds since 1970, plus a year at
  // most), so Lua's doubles hold them exactly.
  static const RedisScript script(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local add, period = tonumber(ARGV[1]), tonumber(ARGV[2])
local whole = tonumber(redis.call('GET', KEYS[1]) or '0')
if whole < now then whole = now end
local after = whole + add
if add > 0 and after - now > period then return after - now - period end
if after <= now then
  redis.call('DEL', KEYS[1])
else
  redis.call('SET', KEYS[1], string.format('%.0f', after), 'PX', math.ceil((after - now) / 1000))
end
return 0
)lua");
  return script;
}

std::string rate_key(RateKind kind, const std::string& address) {
  return fmt::format("{}{}:{}", RATE_KEY_PREFIX, to_string(kind), address);
}

boost::asio::awaitable<std::optional<std::int64_t>> RedisRateLimiter::run(RateKind kind, const std::string& key,
                                                                          std::int64_t refill_us) {
  // These strings are named locals because keys and args only view them, and they must outlive the
  // suspended eval.
  const std::string redis_key = rate_key(kind, key);
  const std::string add = std::to_string(refill_us);
  const std::string period = std::to_string(std::chrono::microseconds(limits_.of(kind).period).count());
  const std::array<std::string_view, 1> keys = {redis_key};
  const std::array<std::string_view, 2> args = {add, period};
  auto reply = co_await client_->eval(rate_script(), keys, args);
  if (!reply) {
    // An outage is logged by the client, once.
    if (!reply.error().logged) script_errors_.write(fmt::format("Redis rate limit failed: {}", reply.error().text));
    co_return std::nullopt;
  }
  if (const auto* wait = reply->integer()) co_return *wait;
  script_errors_.write(fmt::format("unexpected Redis reply to the rate limit script: {}", describe(*reply)));
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::chrono::microseconds>> RedisRateLimiter::take(
    RateKind kind, boost::asio::ip::address address, std::uint64_t cost) {
  const RateLimit& limit = limits_.of(kind);
  // A limit that is off or a zero cost is admitted without a round trip to Redis.
  if (!limit.enabled() || cost == 0) co_return std::nullopt;
  const std::string key = address_key(address);
  auto wait = co_await run(kind, key, refill_time(limit, cost).count());
  if (!wait) co_return fallback_.take_now(kind, key, cost);
  // Zero is the script's "done"; passed on as a wait, it would read as a refusal.
  if (*wait <= 0) co_return std::nullopt;
  co_return std::chrono::microseconds(*wait);
}

boost::asio::awaitable<void> RedisRateLimiter::refund(RateKind kind, boost::asio::ip::address address,
                                                      std::uint64_t cost) {
  const RateLimit& limit = limits_.of(kind);
  // The same test as in take(), so what was never charged is never given back.
  if (!limit.enabled() || cost == 0) co_return;
  const std::string key = address_key(address);
  // A charge taken here while Redis was away may be given back to Redis:
  // the refund never takes a budget beyond whole, so no harm is done.
  if (!co_await run(kind, key, -refill_time(limit, cost).count())) fallback_.refund_now(kind, key, cost);
}

}  // namespace tarnwick::relay
