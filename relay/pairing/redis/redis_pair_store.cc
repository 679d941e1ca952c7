/*
 * Keeps pairing sessions in Redis as versioned records and changes them without holding a lock
 * between a read and its write. A change goes through step(): load the record, let a rule from
 * core::pair_rules edit the copy in memory, then write it back with a script that stores nothing
 * if the version has moved on; a lost write starts over from a new load. Creates are guarded in
 * the same way by an epoch shared under the key prefix, since their limits depend on other
 * sessions. Sorted sets scored by expiry supply the counts, and purge_expired() trims them.
 */
#include "relay/pairing/redis/redis_pair_store.h"

#include "relay/base/logging.h"
#include "relay/pairing/pairing_responses.h"
#include "relay/redis/pair_session_record.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
namespace scripts = redis_pair_scripts;
using core::SessionChange;

// Redis takes expiry times as signed 64-bit milliseconds; a session whose
// expiry saturated at 2^64 - 1 keeps its record as long as Redis can.
constexpr std::uint64_t LATEST_EXPIRY_MS = std::numeric_limits<std::int64_t>::max();
// The purge reads the expired members in pages of this many; the sets hold
// about max_sessions members, as every create drops the expired ones.
constexpr std::size_t PURGE_PAGE = 4096;

RelayError refused(std::string_view what, const RedisReply& reply) {
  return RelayError::internal(fmt::format("Redis refused {}: {}", what, describe(reply)));
}

RelayError unexpected(std::string_view what, const RedisReply& reply) {
  return RelayError::internal(fmt::format("unexpected Redis reply to {}: {}", what, describe(reply)));
}

// When Redis may delete the record: the session's expiry plus the grace, capped at
// LATEST_EXPIRY_MS. A negative grace counts as 0. Comparing against the limit minus the grace
// keeps the addition from overflowing: 1000 with a grace of 500 gives 1500, while 2^64 - 1 gives
// 2^63 - 1.
std::uint64_t record_expiry_ms(std::uint64_t expires_at_ms, std::chrono::milliseconds grace) {
  const std::uint64_t g = std::min<std::uint64_t>(std::max<std::int64_t>(grace.count(), 0), LATEST_EXPIRY_MS);
  return expires_at_ms >= LATEST_EXPIRY_MS - g ? LATEST_EXPIRY_MS : expires_at_ms + g;
}

// Takes the whole text or nothing: "12" gives 12, while "", "-1", "12x" and a number above 2^64 -
// 1 give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// ---- Script calls, built outside coroutines (GCC 12 mishandles braced
// lists inside them) and run by eval() below.

struct ScriptCall {
  const RedisScript* script;
  const char* name;  // for log lines
  // In the order of the script's KEYS, as args follow its ARGV. The scripts address both by
  // position, so a builder and its script must change together.
  std::vector<std::string> keys;
  std::vector<std::string> args;
};

std::vector<std::string_view> views(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

ScriptCall counts_call(const RedisPairKeys& keys, const core::StoredSession& s, std::uint64_t now) {
  return {&scripts::counts(),
          "the pairing count",
          {keys.all(), keys.vault(s.vault_id), keys.epoch()},
          {std::to_string(now)}};
}

// Two expiries go in. The record's deletion time includes the grace, while the sets are scored
// with the plain expires_at_ms, so a session stops counting once its expiry has passed although
// its record stays for the grace. With an expiry of 1700000300000 and a grace of 60000 the score
// is 1700000300000 and the hash is deleted at 1700000360000.
ScriptCall insert_call(const RedisPairKeys& keys, const core::NewPairSession& fresh, const std::string& record,
                       const std::string& epoch, std::chrono::milliseconds grace) {
  const core::StoredSession& s = fresh.session;
  return {&scripts::insert(),
          "the pairing insert",
          {keys.session(fresh.session_id), keys.all(), keys.vault(s.vault_id), keys.epoch()},
          {epoch, record, std::to_string(record_expiry_ms(s.expires_at_ms, grace)),
           RedisPairKeys::all_member(s.vault_id, fresh.session_id), boost::uuids::to_string(fresh.session_id),
           std::to_string(s.expires_at_ms)}};
}

// Stores the edited session as version + 1, provided the hash still has `version`: read at 3, it
// is written as 4. The script leaves the hash's expiry alone, so the one set at insert stays in
// force.
ScriptCall replace_call(const RedisPairKeys& keys, const boost::uuids::uuid& id, const core::StoredSession& s,
                        std::uint64_t version, std::uint64_t now) {
  // A session that no longer counts for its vault (consumed) leaves the
  // vault's set, so the set's size is the vault's count.
  const bool leaves = !core::pair_rules::counts_for_vault(s, s.vault_id, now);
  return {&scripts::replace(),
          "the pairing replace",
          {keys.session(id), keys.vault(s.vault_id)},
          {std::to_string(version), std::to_string(version + 1), encode_pair_record(s), leaves ? "1" : "0",
           boost::uuids::to_string(id)}};
}

ScriptCall remove_call(const RedisPairKeys& keys, const boost::uuids::uuid& id, const core::StoredSession& s,
                       std::uint64_t version) {
  return {&scripts::remove(),
          "the pairing remove",
          {keys.session(id), keys.all(), keys.vault(s.vault_id)},
          {std::to_string(version), RedisPairKeys::all_member(s.vault_id, id), boost::uuids::to_string(id)}};
}

// The reply of a script; an error reply is a failure.
asio::awaitable<RelayResult<RedisReply>> eval(std::shared_ptr<RedisClient> client, ScriptCall call) {
  // `call` is taken by value and so lives in the coroutine frame; the views made here stay valid
  // while the reply is awaited.
  const std::vector<std::string_view> key_views = views(call.keys);
  const std::vector<std::string_view> arg_views = views(call.args);
  const std::span<const std::string_view> keys(key_views);
  const std::span<const std::string_view> args(arg_views);
  auto reply = co_await client->eval(*call.script, keys, args);
  if (reply && reply->error()) co_return refused(call.name, *reply);
  co_return reply;
}

// 0 or 1 from replace and remove.
RelayResult<bool> won(const RelayResult<RedisReply>& reply, std::string_view what) {
  if (!reply) return reply.error();
  const std::int64_t* n = reply->integer();
  // 1 means the script stored its change, 0 that the version or epoch had moved on and nothing was
  // written. Another number is treated as a failure, not as a lost race, so it isn't retried.
  if (!n || (*n != 0 && *n != 1)) return unexpected(what, *reply);
  return *n == 1;
}

struct Counted {
  core::PairSessionCounts counts;
  // Kept as the text Redis gave, since the insert script compares it as a string. Both scripts
  // read a missing epoch as "0", so the first create matches too.
  std::string epoch;
};

// {held, live, epoch}.
std::optional<Counted> read_counts(const RedisReply::Array& a) {
  if (a.size() != 3) return std::nullopt;
  const std::int64_t* held = a[0].integer();
  const std::int64_t* live = a[1].integer();
  const std::string* epoch = a[2].bulk();
  // Checked before the casts, as a negative count would turn into a huge unsigned one.
  if (!held || !live || !epoch || *held < 0 || *live < 0) return std::nullopt;
  return Counted{{static_cast<std::uint64_t>(*held), static_cast<std::uint64_t>(*live)}, *epoch};
}

// The count's answer.
RelayResult<Counted> counted_now(const RelayResult<RedisReply>& reply) {
  if (!reply) return reply.error();
  const RedisReply::Array* a = reply->array();
  if (auto counted = a ? read_counts(*a) : std::nullopt) return std::move(*counted);
  return unexpected("the pairing count", *reply);
}

// The client logged an outage already; anything else is logged here.
void log_purge_failure(const RelayError& e) {
  if (!e.logged) log_error("pairing purge failed: {}", diagnostic(e));
}

// A random pause before the next try of a create that lost a race, of up to
// 1, 2, 4, then 8 ms.
std::chrono::microseconds jitter(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  // In microseconds: attempt 1 gives 500 << 1 = 1000, attempt 4 and later 500 << 4 = 8000. The
  // clamp keeps the shift, and so the wait, bounded.
  const int cap = 500 << std::clamp(attempt, 1, 4);
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, cap)(random));
}

asio::awaitable<void> pause(std::chrono::microseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// Rules that take a value the step may need again: the bundle goes into the
// session and comes back out of it after a lost race, uncopied.
struct UploadRule {
  core::PairTokenHash host_token;
  std::string bundle;

  // Gives the bundle away, so a further call has to be preceded by take_back().
  core::PairStep<void> operator()(core::StoredSession* s, std::uint64_t now) {
    return core::pair_rules::upload_bundle(s, host_token, std::move(bundle), now);
  }
  void take_back(core::StoredSession& s) {
    // write() only encodes the session, so the bundle is still in it after a lost write.
    if (s.bundle_b64) bundle = std::move(*s.bundle_b64);
  }
};

}  // namespace

// keys_ is built from options_, not from the moved-from parameter, so options_ has to stay
// declared before keys_ in the class.
RedisPairStore::RedisPairStore(std::shared_ptr<RedisClient> client, RedisPairStoreOptions options,
                               core::PairClock clock)
    : client_(std::move(client)), options_(std::move(options)), keys_(options_.key_prefix), clock_(std::move(clock)) {}

asio::awaitable<RelayResult<RedisPairStore::Loaded>> RedisPairStore::load(boost::uuids::uuid session_id) {
  const std::string key = keys_.session(session_id);
  // One HMGET fetches both fields, so the record and the version belong to the same write; two
  // separate reads could straddle another relay's replace.
  RedisCommand command = RedisCommand::of("HMGET", key, "v", "r");
  auto reply = co_await client_->command(std::move(command));
  if (!reply) co_return reply.error();
  co_return read_loaded(session_id, *reply);
}

RelayResult<RedisPairStore::Loaded> RedisPairStore::read_loaded(const boost::uuids::uuid& session_id,
                                                                const RedisReply& reply) {
  if (reply.error()) return refused("HMGET", reply);
  const RedisReply::Array* fields = reply.array();
  if (!fields || fields->size() != 2) return unexpected("HMGET", reply);
  const RedisReply& v = (*fields)[0];
  const RedisReply& r = (*fields)[1];
  Loaded loaded;
  // Redis answers a missing hash with two nils. That is no error: the session stays empty and the
  // rule gets a null pointer to judge. One nil alone is a damaged record and fails below.
  if (v.is_nil() && r.is_nil()) return loaded;
  std::string_view why;
  const auto version = v.bulk() ? parse_u64(*v.bulk()) : std::nullopt;
  if (!version || *version == 0) {
    why = "bad version";
  } else if (!r.bulk()) {
    why = "no record";
  } else if (auto session = decode_pair_record(*r.bulk()); !session) {
    why = session.error();
  } else {
    loaded.session = std::move(*session);
    loaded.version = *version;
    return loaded;
  }
  return RelayError::internal(
      fmt::format("malformed pair session record {}: {}", boost::uuids::to_string(session_id), why));
}

asio::awaitable<RelayResult<bool>> RedisPairStore::write(boost::uuids::uuid session_id, const Loaded& loaded,
                                                         SessionChange change, std::uint64_t now) {
  // The rules ask for a change only of a session they were given.
  const core::StoredSession& s = *loaded.session;
  // Whatever isn't Replace is handled as a removal, so the caller must have dealt with None
  // already.
  if (change == SessionChange::Replace) {
    ScriptCall call = replace_call(keys_, session_id, s, loaded.version, now);
    auto reply = co_await eval(client_, std::move(call));
    co_return won(reply, "the pairing replace");
  }
  ScriptCall call = remove_call(keys_, session_id, s, loaded.version);
  auto reply = co_await eval(client_, std::move(call));
  co_return won(reply, "the pairing remove");
}

// Runs `rule` on a newly loaded session until its change is stored, it asks for none, or something
// fails. The rule edits the loaded copy in place and may run up to max_attempts times, so it must
// not use up what it captured unless it has a take_back(). Example: two confirmations read version
// 3; the first write makes it 4, the second finds 4 instead of 3 and stores nothing, and its rule
// runs again on version 4, which holds the first one's change.
template <class T, class Rule>
asio::awaitable<RelayResult<T>> RedisPairStore::step(boost::uuids::uuid session_id, Rule rule) {
  for (int attempt = 0; attempt < options_.max_attempts; ++attempt) {
    auto loaded = co_await load(session_id);
    if (!loaded) co_return loaded.error();
    // Read after the load and again for each attempt, so the time spent waiting for Redis counts
    // towards expiry.
    const std::uint64_t now = clock_();
    core::StoredSession* session = loaded->session ? &*loaded->session : nullptr;
    core::PairStep<T> done = rule(session, now);
    if (done.change == SessionChange::None) co_return relay_result(std::move(done.answer));
    auto written = co_await write(session_id, *loaded, done.change, now);
    if (!written) co_return written.error();
    // Answer only what was stored: a Ready whose write lost is not given.
    if (*written) co_return relay_result(std::move(done.answer));
    // Compiled in for rules with a take_back(). It has to run here, as `loaded` and the session
    // inside it are gone at the next iteration.
    if constexpr (requires { rule.take_back(*session); }) {
      if (done.change == SessionChange::Replace) rule.take_back(*session);
    }
  }
  co_return RelayError::internal(fmt::format("pair session {} changed under {} attempts in a row",
                                             boost::uuids::to_string(session_id), options_.max_attempts));
}

asio::awaitable<RelayResult<core::PairSessionCreated>> RedisPairStore::create(core::PairSessionCreateParams params) {
  const std::uint64_t now = clock_();
  core::NewPairSession fresh = core::pair_rules::new_session(options_.limits, std::move(params), now);
  co_return co_await admit_and_insert(std::move(fresh), now);
}

asio::awaitable<RelayResult<core::PairSessionCreated>> RedisPairStore::admit_and_insert(core::NewPairSession fresh,
                                                                                        std::uint64_t now) {
  const std::string record = encode_pair_record(fresh.session);
  for (int attempt = 0; attempt < options_.max_attempts; ++attempt) {
    // Creates that met here would meet again if they went on in step.
    if (attempt > 0) co_await pause(jitter(attempt));
    // Example: two creates both see epoch "7". The insert that runs first raises it to 8; the
    // other gets 0, pauses and counts again with the first session included, so two creates can't
    // share the last free place.
    ScriptCall count = counts_call(keys_, fresh.session, now);
    auto reply = co_await eval(client_, std::move(count));
    RelayResult<Counted> counted = counted_now(reply);
    if (!counted) co_return counted.error();
    // The limits are the rules', here in the relay; the insert below only
    // checks that nobody was admitted since these counts were taken.
    auto admitted = core::pair_rules::admit(options_.limits, counted->counts);
    if (!admitted) co_return to_relay_error(admitted.error());
    ScriptCall insert = insert_call(keys_, fresh, record, counted->epoch, options_.expiry_grace);
    auto answer = co_await eval(client_, std::move(insert));
    auto stored = won(answer, "the pairing insert");
    if (!stored) co_return stored.error();
    if (*stored) co_return std::move(fresh.created);
  }
  co_return RelayError::internal(
      fmt::format("pair session create lost to other creates {} times in a row", options_.max_attempts));
}

asio::awaitable<RelayResult<core::PairJoinInfo>> RedisPairStore::join_info(boost::uuids::uuid session_id,
                                                                           core::PairTokenHash join_token) {
  auto rule = [join_token](core::StoredSession* s, std::uint64_t now) {
    return core::pair_rules::get_join_info(s, join_token, now);
  };
  co_return co_await step<core::PairJoinInfo>(session_id, rule);
}

asio::awaitable<RelayResult<void>> RedisPairStore::submit_client_auth(boost::uuids::uuid session_id,
                                                                      core::PairTokenHash join_token,
                                                                      core::PairClientAuthPayload payload) {
  // A few short texts: each attempt takes a copy.
  auto rule = [join_token, payload = std::move(payload)](core::StoredSession* s, std::uint64_t now) {
    return core::pair_rules::submit_client_auth(s, join_token, payload, now);
  };
  co_return co_await step<void>(session_id, std::move(rule));
}

asio::awaitable<RelayResult<core::PairClientAuthStatus>> RedisPairStore::poll_client_auth(
    boost::uuids::uuid session_id, core::PairTokenHash host_token) {
  auto rule = [host_token](core::StoredSession* s, std::uint64_t now) {
    return core::pair_rules::poll_client_auth(s, host_token, now);
  };
  co_return co_await step<core::PairClientAuthStatus>(session_id, rule);
}

asio::awaitable<RelayResult<core::PairRole>> RedisPairStore::confirm(boost::uuids::uuid session_id,
                                                                     core::PairTokenHash token,
                                                                     core::SasDecision decision) {
  auto rule = [token, decision](core::StoredSession* s, std::uint64_t now) {
    return core::pair_rules::submit_confirmation(s, token, decision, now);
  };
  co_return co_await step<core::PairRole>(session_id, rule);
}

asio::awaitable<RelayResult<void>> RedisPairStore::upload_bundle(boost::uuids::uuid session_id,
                                                                 core::PairTokenHash host_token,
                                                                 std::string bundle_b64) {
  UploadRule rule{host_token, std::move(bundle_b64)};
  co_return co_await step<void>(session_id, std::move(rule));
}

asio::awaitable<RelayResult<core::PairBundleStatus>> RedisPairStore::consume_bundle(boost::uuids::uuid session_id,
                                                                                    core::PairTokenHash join_token) {
  auto rule = [join_token](core::StoredSession* s, std::uint64_t now) {
    return core::pair_rules::consume_bundle(s, join_token, now);
  };
  // Of two consumers that read the same version only one write succeeds, and the loser's answer,
  // with any bundle in it, is dropped before the rule runs again.
  co_return co_await step<core::PairBundleStatus>(session_id, rule);
}

asio::awaitable<RelayResult<core::PairBundleStatus>> RedisPairStore::peek_bundle(boost::uuids::uuid session_id,
                                                                                 core::PairTokenHash join_token) {
  // Goes round step(), as this rule returns an answer and no change; nothing is written.
  auto loaded = co_await load(session_id);
  if (!loaded) co_return loaded.error();
  const std::uint64_t now = clock_();
  co_return relay_result(core::pair_rules::peek_bundle(loaded->session ? &*loaded->session : nullptr, join_token, now));
}

asio::awaitable<void> RedisPairStore::purge_expired() {
  const std::uint64_t now = clock_();
  // The parenthesis makes the bound exclusive, as in the counts script: a member that expires
  // exactly at `now` stays.
  const std::string before = "(" + std::to_string(now);
  const std::string all = keys_.all();
  const std::string page = std::to_string(PURGE_PAGE);
  RedisCommand list = RedisCommand::of("ZRANGEBYSCORE", all, "-inf", before, "LIMIT", "0", page);
  auto expired = co_await client_->command(std::move(list));
  if (expired && (expired->error() || !expired->array())) expired = unexpected("ZRANGEBYSCORE", *expired);
  if (!expired) {
    log_purge_failure(expired.error());
    co_return;
  }
  // The vaults' sets first, then the one they were found in: members left
  // behind by a purge that stopped half-way are found by the next one.
  std::set<std::string> keys;
  // The set holds a vault's key once, however many of its sessions expired, which saves repeated
  // commands. Members of another shape name no vault and are passed over.
  for (const RedisReply& member : *expired->array()) {
    if (!member.bulk()) continue;
    if (auto vault = keys_.vault_of_member(*member.bulk())) keys.insert(std::move(*vault));
  }
  std::vector<std::string> order(keys.begin(), keys.end());
  order.push_back(all);
  for (const std::string& key : order) {
    // This trims the sorted sets alone; the session hashes go by the expiry set when they were
    // inserted.
    RedisCommand drop = RedisCommand::of("ZREMRANGEBYSCORE", key, "-inf", before);
    auto dropped = co_await client_->command(std::move(drop));
    if (dropped && dropped->error()) dropped = refused("ZREMRANGEBYSCORE", *dropped);
    // Stopping here leaves the set of all sessions untouched if a vault's set failed, since it
    // comes last in `order`.
    if (!dropped) {
      log_purge_failure(dropped.error());
      co_return;
    }
  }
}

}  // namespace tarnwick::relay
