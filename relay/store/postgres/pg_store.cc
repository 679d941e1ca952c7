// Start-up, registration, push and purge of the PostgreSQL engine; the pull
// is in pg_reads.cc.
#include "relay/store/postgres/pg_store.h"

#include "relay/store/previous_key.h"

#include "core/crypto/constant_time.h"
#include "relay/store/postgres/pg_schema.h"
#include "relay/store/postgres/pg_sql.h"
#include "relay/store/storage_key.h"

#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

std::string first_failure_text(const std::vector<PgResult>& results) {
  for (const auto& result : results) {
    if (!result.ok()) return result.error();
  }
  return {};
}

bool all_ok(const std::vector<PgResult>& results) {
  return std::all_of(results.begin(), results.end(), [](const PgResult& r) { return r.ok(); });
}

// One record of a push, flattened in the order the push stores them: ops,
// checkpoints, snapshots, approvals, audits.
struct PendingRecord {
  RecordKind kind;
  std::string_view id;
  std::uint64_t number;      // seq, timestamp, created_at, updated_at, timestamp
  std::uint64_t device_seq;  // checkpoints only
  std::size_t plaintext_len;
  std::span<const std::uint8_t> plaintext;
};

std::vector<PendingRecord> flatten(const PushOpsRequest& request) {
  std::vector<PendingRecord> out;
  out.reserve(request.ops.size() + request.checkpoints.size() + request.snapshots.size() + request.approvals.size() +
              request.audits.size());
  for (const auto& r : request.ops)
    out.push_back({RecordKind::Ops, r.device_id, r.seq, 0, r.payload.size(), r.payload});
  for (const auto& r : request.checkpoints) {
    out.push_back({RecordKind::Checkpoints, r.device_id, r.timestamp, r.device_seq, r.payload.size(), r.payload});
  }
  for (const auto& r : request.snapshots) {
    out.push_back({RecordKind::Snapshots, r.device_id, r.created_at, 0, r.payload.size(), r.payload});
  }
  for (const auto& r : request.approvals) {
    out.push_back({RecordKind::Approvals, r.request_id, r.updated_at, 0, r.payload.size(), r.payload});
  }
  for (const auto& r : request.audits) {
    out.push_back({RecordKind::Audits, r.audit_id, r.timestamp, 0, r.payload.size(), r.payload});
  }
  return out;
}

std::int64_t bits(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// A byte count as the database's bigint holds it, saturating.
std::int64_t clamped(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Adds the statement that stores `record` (already sealed as `sealed`).
void add_insert(PgBatch& batch, const std::string& vault_text, const PendingRecord& record, const Bytes& sealed,
                std::int64_t received_at) {
  switch (record.kind) {
    case RecordKind::Ops: batch.sql(pg_sql::INSERT_OP); break;
    case RecordKind::Checkpoints: batch.sql(pg_sql::INSERT_CHECKPOINT); break;
    case RecordKind::Snapshots: batch.sql(pg_sql::INSERT_SNAPSHOT); break;
    case RecordKind::Approvals: batch.sql(pg_sql::UPSERT_APPROVAL); break;
    case RecordKind::Audits: batch.sql(pg_sql::INSERT_AUDIT); break;
  }
  batch.text(vault_text).bytes(as_bytes(record.id)).int8(bits(record.number)).bytes(sealed);
  batch.int8(static_cast<std::int64_t>(record.plaintext_len)).int8(received_at);
  if (record.kind == RecordKind::Checkpoints) batch.int8(bits(record.device_seq));
}

// Whether a record statement's answer says it stored nothing (a duplicate).
bool not_stored(const PendingRecord& record, const PgResult& result) {
  return record.kind != RecordKind::Approvals && result.rows() == 1;
}

asio::awaitable<void> rollback(PgPool::Lease& lease) {
  PgBatch batch;
  batch.sql(pg_sql::ROLLBACK);
  (void)co_await lease.run(batch);
}

// What one round trip's answers may hold: a pull reads at most the vault's
// quota of payloads (sealed, a little larger) and a row per record.
std::size_t reply_budget(std::uint64_t max_buffer_bytes) {
  constexpr std::uint64_t ROWS = std::uint64_t{256} << 20;
  const std::uint64_t cap = std::numeric_limits<std::size_t>::max() / 4;
  return static_cast<std::size_t>(ROWS + 2 * std::min(max_buffer_bytes, cap));
}

bool matches(const PgResult& token_row, std::string_view presented) {
  if (token_row.rows() != 1) return false;
  auto stored = token_row.text(0, 0);
  return stored && core::constant_time_equal(*stored, presented);
}

}  // namespace

bool is_postgres_uri(std::string_view location) {
  const auto starts_with = [&](std::string_view scheme) {
    if (location.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(location[i])) != scheme[i]) return false;
    }
    return true;
  };
  return starts_with("postgres://") || starts_with("postgresql://");
}

bool is_libpq_keyword_string(std::string_view location) {
  // libpq takes an empty string too (all defaults): a value must name at
  // least one keyword to be read as one.
  if (is_postgres_uri(location) || location.find('=') == std::string_view::npos) return false;
  std::string text(location);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  sodium_memzero(text.data(), text.size());  // it may hold a password
  if (error) PQfreemem(error);
  if (!options) return false;
  PQconninfoFree(options);
  return true;
}

std::string redacted_uri(std::string_view uri) {
  // scheme://user:password@host... : the password is between the first ':'
  // after the scheme and the last '@' of the authority.
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = uri.find_first_of("/?", authority);
  const std::string_view auth = uri.substr(authority, authority_end - authority);
  const std::size_t at = auth.rfind('@');
  std::string out(uri);
  if (at != std::string_view::npos) {
    const std::size_t colon = auth.substr(0, at).find(':');
    if (colon != std::string_view::npos) out.replace(authority + colon + 1, at - colon - 1, "***");
  }
  // A password may also come as a query parameter.
  const std::size_t query = out.find('?');
  if (query != std::string::npos) {
    std::size_t pos = out.find("password=", query);
    while (pos != std::string::npos) {
      const std::size_t end = out.find('&', pos);
      out.replace(pos + 9, (end == std::string::npos ? out.size() : end) - pos - 9, "***");
      pos = out.find("password=", pos + 12);
    }
  }
  return out;
}

PgStore::PgStore(PgStoreOptions options, SharedStorageKey key)
    : key_(std::move(key)),
      ttl_ms_(ttl_hours_to_ms(options.ttl_hours)),
      max_buffer_bytes_(options.max_buffer_bytes),
      clock_(options.clock ? std::move(options.clock) : WallClockMs(system_wall_clock_ms)),
      on_commit_(std::move(options.on_commit)),
      connections_(options.connections),
      pool_(std::make_unique<PgPool>(
          PgPoolOptions{.conninfo = options.conninfo,
                        .size = options.connections,
                        .request_timeout = options.request_timeout,
                        .connection = {.max_reply_bytes = reply_budget(options.max_buffer_bytes)}})) {}

PgStore::~PgStore() = default;

RelayResult<void> PgStore::accept_previous_key(const std::string& path) {
  auto previous = load_previous_storage_key(path, key_);
  if (!previous) return previous.error();
  previous_key_ = std::move(*previous);
  return {};
}

RelayResult<std::shared_ptr<PgStore>> PgStore::open(PgStoreOptions options) {
  auto key = load_or_create_storage_key(options.key_path);
  if (!key) return key.error();
  std::shared_ptr<PgStore> store(new PgStore(std::move(options), std::move(*key)));

  // Start-up work runs on a loop of its own, before the runtime exists; the
  // pool's connections open later, on the io threads that use them.
  asio::io_context io;
  auto started = asio::co_spawn(
      io,
      [](PgStore* self) -> asio::awaitable<RelayResult<void>> {
        auto conn = co_await self->pool_->connect_direct();
        if (!conn) co_return conn.error();
        self->description_ = fmt::format("PostgreSQL {} (up to {} connections)", (*conn)->server_text(),
                                         self->pool_->options().size);
        const PgPoolOptions& limits = self->pool_->options();
        if (auto schema = co_await create_schema(**conn, PgDeadline::after(limits.request_timeout)); !schema) {
          co_return schema.error();
        }
        PgConnection& direct = **conn;
        const PgDeadline purge = PgDeadline::after(limits.purge_timeout);
        co_return co_await purge_on([&direct, purge](const PgBatch& batch) { return direct.run(batch, purge); },
                                    purge_cutoff_ms(self->clock_(), self->ttl_ms_));
      }(store.get()),
      asio::use_future);
  io.run();
  if (auto result = started.get(); !result) return result.error();
  return store;
}

asio::awaitable<RelayResult<bool>> PgStore::register_token(http::Uuid vault, std::string token_hash) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return lease.error();
  const std::string vault_text = vault.to_string();
  PgBatch batch;
  batch.sql(pg_sql::INSERT_TOKEN).text(vault_text).text(token_hash).int8(bits(clock_()));
  batch.sql(pg_sql::SELECT_TOKEN).text(vault_text);
  auto results = co_await lease->run(batch);
  if (!results) co_return results.error();
  if (!all_ok(*results)) co_return RelayError::db(first_failure_text(*results));
  if ((*results)[0].rows() == 1) co_return true;
  // Another registration came first (maybe through another instance): its
  // row is committed and visible to the second statement.
  if (!matches((*results)[1], token_hash)) co_return RelayError::unauthorized();
  co_return false;
}

asio::awaitable<bool> PgStore::verify_token(http::Uuid vault, std::string token_hash) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return false;
  auto registered = co_await token_matches(*lease, vault, token_hash);
  co_return registered&&* registered;
}

asio::awaitable<RelayResult<bool>> PgStore::token_matches(PgPool::Lease& lease, const http::Uuid& vault,
                                                          std::string_view token_hash) {
  PgBatch batch;
  batch.sql(pg_sql::SELECT_TOKEN).text(vault.to_string());
  auto results = co_await lease.run(batch);
  if (!results) co_return results.error();
  if (!results->front().ok()) co_return RelayError::db(results->front().error());
  co_return matches(results->front(), token_hash);
}

asio::awaitable<RelayResult<std::uint64_t>> PgStore::push(http::Uuid vault, std::string token_hash,
                                                          PushOpsRequest request) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return lease.error();
  if (auto valid = validate_store_push(request); !valid) {
    // The token is decided first.
    auto registered = co_await token_matches(*lease, vault, token_hash);
    if (!registered) co_return registered.error();
    if (!*registered) co_return RelayError::unauthorized();
    co_return valid.error();
  }
  const std::string vault_text = vault.to_string();

  // Seal what will be sent. A record that cannot be sealed ends the push
  // there: the records before it are still stored.
  const std::vector<PendingRecord> records = flatten(request);
  std::vector<Bytes> sealed;
  sealed.reserve(records.size());
  std::optional<RelayError> stop;
  for (const auto& record : records) {
    auto envelope = seal_envelope(key_.value(), vault, record.kind, record.plaintext);
    if (!envelope) {
      stop = envelope.error();
      break;
    }
    sealed.push_back(std::move(*envelope));
  }
  const std::int64_t incoming = clamped(incoming_payload_bytes(request));
  const std::int64_t max_buffer = clamped(max_buffer_bytes_);
  const std::int64_t received_at = bits(clock_());

  // One round trip: the admission on the totals row (token, quota, the
  // bytes reserved), the records, COMMIT. A refusal raised by the admission
  // skips the rest. A record the database refuses fails the transaction:
  // the second pass writes the records before it again, which it accepted
  // once, in a transaction of its own (admitted anew: another push may have
  // come in between, as if it had come first).
  std::size_t count = sealed.size();
  for (int pass = 0; pass < 2; ++pass) {
    const auto began = on_commit_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    PgBatch writes;
    if (pass > 0) writes.sql(pg_sql::ROLLBACK);  // the failed transaction of the first pass
    writes.sql(pg_sql::BEGIN);
    const std::size_t admit = writes.size();
    writes.sql(pg_sql::ADMIT_PUSH).text(vault_text).text(token_hash).int8(incoming).int8(max_buffer);
    // What will not be written (the records after a refusal) is given back.
    std::int64_t unwritten = 0;
    for (std::size_t i = count; i < records.size(); ++i)
      unwritten += static_cast<std::int64_t>(records[i].plaintext_len);
    if (unwritten > 0) writes.sql(pg_sql::ADD_TOTALS).text(vault_text).int8(-unwritten);
    const std::size_t first_record = writes.size();
    for (std::size_t i = 0; i < count; ++i) add_insert(writes, vault_text, records[i], sealed[i], received_at);
    writes.sql(pg_sql::COMMIT);
    auto run = co_await lease->run(writes);
    if (!run) co_return run.error();
    const std::vector<PgResult>& written = *run;

    for (std::size_t i = 0; i < first_record; ++i) {
      if (written[i].ok()) continue;
      co_await rollback(*lease);
      const std::string& state = written[i].sqlstate();
      if (i == admit && state == pg_sql::UNAUTHORIZED_STATE) co_return RelayError::unauthorized();
      if (i == admit && state == pg_sql::OVER_QUOTA_STATE) co_return RelayError::payload_too_large();
      co_return RelayError::db(written[i].error());
    }
    std::uint64_t new_ops = 0;
    std::optional<std::size_t> refused;
    for (std::size_t i = 0; i < count; ++i) {
      const PgResult& result = written[first_record + i];
      if (!result.ok()) {
        refused = i;
        break;
      }
      if (records[i].kind == RecordKind::Ops && !not_stored(records[i], result)) ++new_ops;
    }
    if (refused) {
      // It comes before any record that was never sent, so its error wins.
      stop = RelayError::db(written[first_record + *refused].error());
      count = *refused;
      continue;
    }
    if (!written.back().ok()) co_return RelayError::db(written.back().error());
    if (on_commit_) on_commit_(std::chrono::steady_clock::now() - began);
    if (stop) co_return *stop;
    co_return new_ops;
  }
  co_await rollback(*lease);
  co_return stop ? *stop : RelayError::db("push could not be written");
}

asio::awaitable<RelayResult<void>> PgStore::purge_on(PgRun run, std::uint64_t cutoff) {
  PgBatch claim;
  claim.sql(pg_sql::BEGIN);
  claim.sql(pg_sql::TRY_PURGE_LOCK).int8(PURGE_LOCK_KEY);
  auto claimed = co_await run(claim);
  if (!claimed) co_return claimed.error();
  auto held = all_ok(*claimed) ? (*claimed)[1].boolean(0, 0)
                               : RelayResult<bool>(RelayError::db(first_failure_text(*claimed)));
  PgBatch work;
  if (held && *held) {
    // Totals rows first, in one order, as pushes lock them: a push and the
    // purge never wait on each other's rows in a cycle.
    work.sql(pg_sql::LOCK_PURGED_TOTALS).int8(bits(cutoff));
    for (const char* step : pg_sql::PURGE_STEPS) work.sql(step).int8(bits(cutoff));
    work.sql(pg_sql::COMMIT);
  } else {
    work.sql(pg_sql::ROLLBACK);  // another instance is purging
  }
  auto done = co_await run(work);
  if (!done) co_return done.error();
  if (!all_ok(*done)) {
    PgBatch undo;
    undo.sql(pg_sql::ROLLBACK);
    (void)co_await run(undo);
    co_return RelayError::db(first_failure_text(*done));
  }
  if (!held) co_return held.error();
  co_return RelayResult<void>{};
}

asio::awaitable<std::optional<StoreTotals>> PgStore::totals() {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return std::nullopt;
  PgBatch batch;
  batch.sql(pg_sql::SELECT_TOTALS);
  auto results = co_await lease->run(batch);
  if (!results || !all_ok(*results)) co_return std::nullopt;
  auto bytes = (*results)[0].int8(0, 0);
  auto vaults = (*results)[0].int8(0, 1);
  if (!bytes || !vaults) co_return std::nullopt;
  co_return StoreTotals{.stored_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *bytes)),
                        .vaults = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *vaults))};
}

asio::awaitable<void> PgStore::purge_expired() {
  auto lease = co_await pool_->acquire(PgUse::Purge);
  if (!lease) co_return;
  PgPool::Lease& leased = *lease;
  (void)co_await purge_on([&leased](const PgBatch& batch) { return leased.run(batch); },
                          purge_cutoff_ms(clock_(), ttl_ms_));
}

}  // namespace tarnwick::relay
