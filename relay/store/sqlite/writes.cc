// The five record writers, the push batch, and the TTL purge.
//
// A batch runs in one SQLite transaction, so a push of n records costs one
// commit (one fsync) instead of n. Observably it behaves as if every row had
// committed on its own: on the first failing record, the rows before it are
// committed and the rest are not attempted.

#include "relay/store/sqlite/batch.h"
#include "relay/store/sqlite/purge_sql.h"
#include "relay/store/sqlite/relay_db.h"
#include "relay/store/sqlite/sqlite_stmt.h"
#include "relay/store/sqlite/use_guard.h"
#include "relay/store/sqlite/vault_totals.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick::relay {
namespace {

// A row whose key is already stored is ignored: run_row then sees no change, and the op is left
// out of both the count and the byte total.
constexpr char SQL_INSERT_OP[] =
    "INSERT OR IGNORE INTO relay_ops (vault_id, device_id, seq, payload, payload_len, received_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// The device_seq column takes ?6 here, which moves received_at to ?7. The index that write()
// passes to store() must follow this order.
constexpr char SQL_INSERT_CHECKPOINT[] =
    "INSERT OR IGNORE INTO relay_checkpoints "
    "(vault_id, device_id, timestamp, payload, payload_len, device_seq, received_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr char SQL_INSERT_SNAPSHOT[] =
    "INSERT OR IGNORE INTO relay_snapshots (vault_id, device_id, created_at, payload, payload_len, received_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Only a strictly newer updated_at replaces the stored row. With 5 stored, an incoming 5 or 4
// changes nothing and counts as not stored, while 6 replaces the payload and also renews
// received_at, which restarts the row's time to live.
constexpr char SQL_UPSERT_APPROVAL[] =
    "INSERT INTO relay_approvals (vault_id, request_id, updated_at, payload, payload_len, received_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(vault_id, request_id) DO UPDATE SET updated_at = excluded.updated_at, "
    "payload = excluded.payload, payload_len = excluded.payload_len, received_at = excluded.received_at "
    "WHERE excluded.updated_at > relay_approvals.updated_at";
constexpr char SQL_INSERT_AUDIT[] =
    "INSERT OR IGNORE INTO relay_audits (vault_id, audit_id, timestamp, payload, payload_len, received_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// The stored length of an approval that an upsert may replace, so that the
// vault's byte total can follow the replacement.
constexpr char SQL_APPROVAL_LEN[] =
    "SELECT COALESCE(payload_len, length(payload)) FROM relay_approvals WHERE vault_id = ?1 AND request_id = ?2";

// Called before the first row of a push is written, so a refusal here stores nothing of it. That
// differs from a row failing midway, where the rows before it are kept.
RelayResult<void> validate_batch(const PushBatchView& batch) {
  return validate_sequence_numbers(batch.ops, batch.checkpoints);
}

// Totals count plaintext bytes, not the longer sealed envelope, and signed so that a delta can go
// below zero.
std::int64_t length_of(std::span<const std::uint8_t> payload) { return static_cast<std::int64_t>(payload.size()); }

// Writes the records of one batch inside an open transaction.
class BatchWriter {
 public:
  // `sealed` (may be null: seal here) holds the batch's envelopes, sealed
  // beforehand in the order the records are written.
  BatchWriter(SqliteConnection& conn, const RelayDb& db, const WallClockMs& clock, const http::Uuid& vault,
              const std::string& vault_text, bool track_total, const RelayDb::SealedPush* sealed = nullptr)
      : conn_(conn),
        db_(db),
        clock_(clock),
        vault_(vault),
        vault_text_(vault_text),
        track_total_(track_total),
        sealed_(sealed) {}

  // Writes the records in the fixed order (ops, checkpoints, snapshots,
  // approvals, audits), at most `limit` of them, stopping at the first error.
  RelayResult<void> write(const PushBatchView& batch, std::size_t limit) {
    limit_ = limit;
    for (const auto& op : batch.ops) {
      auto r = store(RecordKind::Ops, SQL_INSERT_OP, op.payload, 6, counts.ops,
                     [&](SqliteStmt& s) { return both(s.bind_text(2, op.device_id), s.bind_u64_bits(3, op.seq)); });
      if (!r || done()) return r;
    }
    for (const auto& cp : batch.checkpoints) {
      auto r = store(RecordKind::Checkpoints, SQL_INSERT_CHECKPOINT, cp.payload, 7, counts.checkpoints,
                     [&](SqliteStmt& s) {
                       return both(both(s.bind_text(2, cp.device_id), s.bind_u64_bits(3, cp.timestamp)),
                                   s.bind_u64_bits(6, cp.device_seq));
                     });
      if (!r || done()) return r;
    }
    for (const auto& sn : batch.snapshots) {
      auto r = store(RecordKind::Snapshots, SQL_INSERT_SNAPSHOT, sn.payload, 6, counts.snapshots, [&](SqliteStmt& s) {
        return both(s.bind_text(2, sn.device_id), s.bind_u64_bits(3, sn.created_at));
      });
      if (!r || done()) return r;
    }
    for (const auto& ap : batch.approvals) {
      auto r = store_approval(ap);
      if (!r || done()) return r;
    }
    for (const auto& au : batch.audits) {
      auto r = store(RecordKind::Audits, SQL_INSERT_AUDIT, au.payload, 6, counts.audits, [&](SqliteStmt& s) {
        return both(s.bind_text(2, au.audit_id), s.bind_u64_bits(3, au.timestamp));
      });
      if (!r || done()) return r;
    }
    return {};
  }

  // Records that ran without error, stored or ignored. After a failure this is the length of the
  // prefix to keep, and passing it back as `limit` stops just before the record that failed.
  std::size_t written() const { return written_; }

  BatchCounts counts;
  std::int64_t byte_delta = 0;  // change of the vault's stored payload bytes

 private:
  bool done() const { return written_ >= limit_; }

  static RelayResult<void> both(const RelayResult<void>& a, const RelayResult<void>& b) { return a ? b : a; }

  // The next record's envelope: the one sealed beforehand, or sealed now
  // into `here`. A sealing failure comes back at the record it belongs to.
  RelayResult<std::span<const std::uint8_t>> envelope(RecordKind kind, std::span<const std::uint8_t> payload,
                                                      Bytes& here) {
    const std::size_t index = next_record_++;
    if (sealed_ != nullptr) {
      if (index < sealed_->envelopes.size()) return std::span<const std::uint8_t>(sealed_->envelopes[index]);
      if (sealed_->error) return *sealed_->error;
      return RelayError::internal("relay at-rest encrypt failed: no envelope for the record");
    }
    auto sealed = db_.encrypt_payload(vault_, kind, payload);
    if (!sealed) return sealed.error();
    here = std::move(*sealed);
    return std::span<const std::uint8_t>(here);
  }

  // Seals, binds and runs one row; true if the row was stored. Parameters 1,
  // 4 and 5 are the same in every statement (vault id, envelope, plaintext
  // length); `bind_keys` binds the record's own columns.
  template <class BindKeys>
  RelayResult<bool> run_row(RecordKind kind, const char* sql, std::span<const std::uint8_t> payload,
                            int received_at_index, BindKeys&& bind_keys) {
    Bytes sealed_here;
    auto sealed = envelope(kind, payload, sealed_here);
    if (!sealed) return sealed.error();
    auto stmt = conn_.prepare(sql);
    if (!stmt) return stmt.error();
    RelayResult<void> bound = stmt->bind_text(1, vault_text_);
    if (bound) bound = bind_keys(*stmt);
    if (bound) bound = stmt->bind_blob(4, *sealed);
    if (bound) bound = stmt->bind_int64(5, length_of(payload));
    if (bound) bound = stmt->bind_u64_bits(received_at_index, clock_());
    if (!bound) return bound.error();
    if (auto ran = stmt->run(); !ran) return ran.error();
    return stmt->changes() > 0;
  }

  template <class BindKeys>
  RelayResult<void> store(RecordKind kind, const char* sql, std::span<const std::uint8_t> payload,
                          int received_at_index, std::uint64_t& count, BindKeys&& bind_keys) {
    auto stored = run_row(kind, sql, payload, received_at_index, bind_keys);
    if (!stored) return stored.error();
    if (*stored) {
      ++count;
      byte_delta += length_of(payload);
    }
    // Advances for ignored rows too. Two ops with the same key give a count of 1 but a written()
    // of 2, and a rewrite needs the 2 to cover the same records.
    ++written_;
    return {};
  }

  RelayResult<void> store_approval(const RelayApproval& ap) {
    // The old length must be read before the upsert overwrites it. Replacing 100 bytes by 60 gives
    // a delta of 60 - 100 = -40; a new request has no old length and adds its full 60.
    std::optional<std::int64_t> old_len;
    // Without tracking, the delta ignores the replaced bytes. That does no harm, because the total
    // is then unknown and adjust() skips it, or the delta is never used, as in a rewrite.
    if (track_total_) {
      auto q = conn_.prepare(SQL_APPROVAL_LEN);
      if (!q) return q.error();
      auto bound = both(q->bind_text(1, vault_text_), q->bind_text(2, ap.request_id));
      if (!bound) return bound.error();
      auto row = q->step();
      if (!row) return row.error();
      if (*row) old_len = q->column_int64(0);
    }
    auto stored = run_row(RecordKind::Approvals, SQL_UPSERT_APPROVAL, ap.payload, 6, [&](SqliteStmt& s) {
      return both(s.bind_text(2, ap.request_id), s.bind_u64_bits(3, ap.updated_at));
    });
    if (!stored) return stored.error();
    if (*stored) {
      ++counts.approvals;
      byte_delta += length_of(ap.payload) - old_len.value_or(0);
    }
    ++written_;
    return {};
  }

  SqliteConnection& conn_;
  const RelayDb& db_;
  const WallClockMs& clock_;
  const http::Uuid& vault_;
  const std::string& vault_text_;
  const bool track_total_;
  const RelayDb::SealedPush* sealed_;
  std::size_t next_record_ = 0;
  std::size_t limit_ = 0;
  std::size_t written_ = 0;
};

}  // namespace

RelayResult<BatchCounts> RelayDb::run_batch(const http::Uuid& vault_id, const PushBatchView& batch) {
  StoreUseGuard guard(*in_use_);
  if (auto valid = validate_batch(batch); !valid) return valid.error();
  if (batch.size() == 0) return BatchCounts{};

  const std::string vault_text = vault_id.to_string();
  if (auto begun = conn_->run(SQL_BEGIN_IMMEDIATE); !begun) return begun.error();
  // Done under the write lock, so no other connection can commit between this check and the
  // batch's own writes.
  if (auto synced = sync_totals_with_file(); !synced) {
    conn_->rollback_if_open();
    return synced.error();
  }
  // Asked only after the sync, which may have dropped the total.
  const bool track_total = totals_->knows(vault_text);
  BatchWriter writer(*conn_, *this, clock_, vault_id, vault_text, track_total);
  auto wrote = writer.write(batch, batch.size());

  if (wrote) {
    if (auto committed = conn_->run(SQL_COMMIT); !committed) {
      conn_->rollback_if_open();
      totals_->forget(vault_text);
      return committed.error();
    }
    // Applied only once the commit has succeeded, so a total never includes rows that were rolled
    // back.
    totals_->adjust(vault_text, writer.byte_delta);
    return writer.counts;
  }

  // A record failed. Keep what came before it, as separate commits would have.
  const std::size_t kept = writer.written();
  // SQLite usually undoes just the failing statement and leaves the transaction open, with the
  // earlier rows in it. They are committed, yet the caller still gets the record's error.
  if (conn_->in_transaction()) {
    if (auto committed = conn_->run(SQL_COMMIT); !committed) {
      conn_->rollback_if_open();
      totals_->forget(vault_text);
      return wrote.error();
    }
    totals_->adjust(vault_text, writer.byte_delta);
    return wrote.error();
  }
  // Some errors (I/O, disk full, a trigger's RAISE(ROLLBACK)) make SQLite
  // roll back the whole transaction: write the surviving prefix again.
  totals_->forget(vault_text);
  // A best effort: whether or not the prefix can be stored again, the caller gets the first error.
  // The total was forgotten above, so this writer need not track it.
  if (kept > 0 && conn_->run(SQL_BEGIN_IMMEDIATE)) {
    BatchWriter again(*conn_, *this, clock_, vault_id, vault_text, false);
    if (!again.write(batch, kept) || !conn_->run(SQL_COMMIT)) conn_->rollback_if_open();
  }
  return wrote.error();
}

std::vector<RelayResult<std::uint64_t>> RelayDb::push_group(std::span<const QueuedPush> pushes) {
  StoreUseGuard guard(*in_use_);
  std::vector<RelayResult<std::uint64_t>> outcomes(pushes.size(), std::uint64_t{0});
  const auto fail_all = [&](const RelayError& error) {
    for (auto& outcome : outcomes) outcome = error;
    return outcomes;
  };
  if (auto begun = conn_->run(SQL_BEGIN_IMMEDIATE); !begun) return fail_all(begun.error());
  if (auto synced = sync_totals_with_file(); !synced) {
    conn_->rollback_if_open();
    return fail_all(synced.error());
  }

  // What each push wrote, so that the group can be written again should
  // SQLite roll the whole transaction back (I/O error, disk full).
  std::vector<std::size_t> kept(pushes.size(), 0);
  std::vector<bool> wrote(pushes.size(), false);
  // Writes the first `count` pushes again as far as they got; on failure
  // every push that wrote, and every later one, gets the error.
  const auto rewrite_after_rollback = [&](std::size_t count) -> bool {
    totals_->forget_all();
    RelayResult<void> redone = conn_->run(SQL_BEGIN_IMMEDIATE);
    for (std::size_t j = 0; redone && j < count; ++j) {
      if (kept[j] == 0) continue;
      const std::string text = pushes[j].vault->to_string();
      BatchWriter again(*conn_, *this, clock_, *pushes[j].vault, text, false, pushes[j].sealed);
      redone = again.write(PushBatchView::of(*pushes[j].request), kept[j]);
    }
    if (redone) return true;
    conn_->rollback_if_open();
    for (std::size_t j = 0; j < pushes.size(); ++j) {
      if (j >= count || wrote[j]) outcomes[j] = redone.error();
    }
    return false;
  };

  for (std::size_t i = 0; i < pushes.size(); ++i) {
    if (!conn_->in_transaction() && !rewrite_after_rollback(i)) return outcomes;
    const QueuedPush& push = pushes[i];
    const std::string vault_text = push.vault->to_string();
    // A token seen before is trusted only if no other connection has
    // committed since (the operator may have erased the vault).
    const bool trusted = push.token_known && push.foreign_commits == foreign_commits();
    if (!trusted && !verify_token_unguarded(vault_text, push.token_hash)) {
      outcomes[i] = RelayError::unauthorized();
      continue;
    }
    const PushBatchView batch = PushBatchView::of(*push.request);
    if (auto valid = validate_batch(batch); !valid) {
      outcomes[i] = valid.error();
      continue;
    }
    wrote[i] = true;  // from here on the outcome depends on the group's writes
    auto stored = stored_bytes_in_transaction(vault_text);
    if (!stored) {
      outcomes[i] = stored.error();
      continue;
    }
    const std::uint64_t incoming = incoming_payload_bytes(*push.request);
    if (exceeds_quota(*stored, incoming, max_buffer_bytes_)) {
      outcomes[i] = RelayError::payload_too_large();
      continue;
    }
    BatchWriter writer(*conn_, *this, clock_, *push.vault, vault_text, true, push.sealed);
    auto written = writer.write(batch, batch.size());
    kept[i] = writer.written();
    if (written) {
      outcomes[i] = writer.counts.ops;
    } else {
      outcomes[i] = written.error();
    }
    if (conn_->in_transaction()) {
      totals_->adjust(vault_text, writer.byte_delta);
    } else if (!rewrite_after_rollback(i + 1)) {
      return outcomes;
    }
  }
  if (!conn_->in_transaction() && !rewrite_after_rollback(pushes.size())) return outcomes;

  if (auto committed = conn_->run(SQL_COMMIT); !committed) {
    conn_->rollback_if_open();
    totals_->forget_all();
    for (std::size_t i = 0; i < pushes.size(); ++i) {
      if (wrote[i]) outcomes[i] = committed.error();
    }
  }
  return outcomes;
}

RelayDb::SealedPush RelayDb::seal_push(const http::Uuid& vault_id, const PushOpsRequest& request) const {
  SealedPush out;
  out.envelopes.reserve(PushBatchView::of(request).size());
  const auto seal_all = [&](RecordKind kind, const auto& records) {
    for (const auto& record : records) {
      auto sealed = encrypt_payload(vault_id, kind, record.payload);
      if (!sealed) {
        out.error = sealed.error();
        return false;
      }
      out.envelopes.push_back(std::move(*sealed));
    }
    return true;
  };
  (void)(seal_all(RecordKind::Ops, request.ops) && seal_all(RecordKind::Checkpoints, request.checkpoints) &&
         seal_all(RecordKind::Snapshots, request.snapshots) && seal_all(RecordKind::Approvals, request.approvals) &&
         seal_all(RecordKind::Audits, request.audits));
  return out;
}

RelayResult<std::uint64_t> RelayDb::push_ops(const http::Uuid& vault_id, std::span<const RelayOp> ops) {
  // The other four spans stay empty. The result counts newly stored rows, so pushing the same ops
  // again returns 0.
  auto counts = run_batch(vault_id, PushBatchView{.ops = ops});
  if (!counts) return counts.error();
  return counts->ops;
}

RelayResult<std::uint64_t> RelayDb::push_checkpoints(const http::Uuid& vault_id, std::span<const RelayCheckpoint> cps) {
  auto counts = run_batch(vault_id, PushBatchView{.checkpoints = cps});
  if (!counts) return counts.error();
  return counts->checkpoints;
}

RelayResult<std::uint64_t> RelayDb::push_snapshots(const http::Uuid& vault_id,
                                                   std::span<const RelaySnapshot> snapshots) {
  auto counts = run_batch(vault_id, PushBatchView{.snapshots = snapshots});
  if (!counts) return counts.error();
  return counts->snapshots;
}

RelayResult<std::uint64_t> RelayDb::push_approvals(const http::Uuid& vault_id,
                                                   std::span<const RelayApproval> approvals) {
  auto counts = run_batch(vault_id, PushBatchView{.approvals = approvals});
  if (!counts) return counts.error();
  // Counts replaced approvals as well as new ones; stale ones are left out.
  return counts->approvals;
}

RelayResult<std::uint64_t> RelayDb::push_audits(const http::Uuid& vault_id, std::span<const RelayAudit> audits) {
  auto counts = run_batch(vault_id, PushBatchView{.audits = audits});
  if (!counts) return counts.error();
  return counts->audits;
}

RelayResult<std::uint64_t> RelayDb::push_batch(const http::Uuid& vault_id, const PushOpsRequest& request) {
  auto counts = run_batch(vault_id, PushBatchView::of(request));
  if (!counts) return counts.error();
  // Records of all five kinds are written, but only the new ops are counted.
  return counts->ops;
}

RelayResult<void> RelayDb::run_with_cutoff(const char* sql, std::uint64_t cutoff) {
  auto stmt = conn_->prepare(sql);
  if (!stmt) return stmt.error();
  if (auto bound = stmt->bind_int64(1, static_cast<std::int64_t>(cutoff)); !bound) return bound.error();
  return stmt->run();
}

// Collects, for the vaults whose totals are known, the payload bytes that a
// purge step is about to delete; nothing when the query fails.
std::optional<RelayDb::RemovedBytes> RelayDb::sum_removed_bytes(const char* sql, std::uint64_t cutoff) {
  auto stmt = conn_->prepare(sql);
  if (!stmt || !stmt->bind_int64(1, static_cast<std::int64_t>(cutoff))) return std::nullopt;
  RemovedBytes removed;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) return removed;
    std::string vault(stmt->column_text(0));
    if (totals_->knows(vault)) removed.emplace_back(std::move(vault), stmt->column_int64(1));
  }
}

void RelayDb::purge_expired() {
  StoreUseGuard guard(*in_use_);
  const std::uint64_t cutoff = purge_cutoff_ms(clock_(), ttl_ms_);

  for (const PurgeStep& step : PURGE_STEPS) {
    // Each step commits on its own; a failed step is skipped and the next runs.
    if (!conn_->run(SQL_BEGIN_IMMEDIATE) || !sync_totals_with_file()) {
      conn_->rollback_if_open();
      totals_->forget_all();
      (void)run_with_cutoff(step.remove, cutoff);
      continue;
    }
    RemovedBytes removed;
    if (!totals_->bytes.empty()) {
      if (auto summed = sum_removed_bytes(step.sums, cutoff)) {
        removed = std::move(*summed);
      } else {
        totals_->forget_all();
      }
    }
    if (!run_with_cutoff(step.remove, cutoff)) {
      conn_->rollback_if_open();
      continue;
    }
    if (!conn_->run(SQL_COMMIT)) {
      conn_->rollback_if_open();
      totals_->forget_all();
      continue;
    }
    for (const auto& [vault, bytes] : removed) totals_->adjust(vault, -bytes);
  }
}

}  // namespace tarnwick::relay
