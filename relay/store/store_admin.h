// StoreAdmin: what the operator's tool (tarnwick-relay-admin) does to a store,
// whichever engine holds it: list and erase vaults, purge now, walk the
// sealed rows in batches, copy them into another store, replace their
// envelopes, back the store up. The engines hold the SQL; the tool holds
// none, and the key never reaches an engine: rows go in and out sealed, as
// the relay stored them.
//
// Every call is one transaction of its own (or, for reads, one consistent
// snapshot), so that it may run beside relays serving the same store.
// Errors: RelayError::Db with the engine's message; RelayError::BadRequest
// for what the operator asked that the store cannot do (its text is meant
// for them). Not thread-safe: one caller at a time.
#pragma once

#include "http/uuid.h"
#include "relay/base/records.h"
#include "relay/base/relay_error.h"
#include "relay/store/envelope_format.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::relay {

inline constexpr std::array<RecordKind, 5> RECORD_KINDS = {RecordKind::Ops, RecordKind::Checkpoints,
                                                           RecordKind::Snapshots, RecordKind::Approvals,
                                                           RecordKind::Audits};
using PerKind = std::array<std::uint64_t, RECORD_KINDS.size()>;

constexpr std::size_t kind_index(RecordKind kind) { return static_cast<std::size_t>(kind); }

struct VaultSummary {
  std::string vault_id;                        // hyphenated lower-case text
  std::optional<std::uint64_t> registered_at;  // none: rows without a registration
  PerKind rows{};
  std::uint64_t stored_bytes = 0;          // payload_len summed, as the quota counts
  std::optional<std::uint64_t> last_push;  // greatest received_at; none without rows
  std::optional<std::int64_t> totals_row;  // the engine's kept total (PostgreSQL), if any
};

// What `delete_vault` removed.
struct VaultErasure {
  PerKind rows{};
  bool registration = false;
  bool totals_row = false;
};

// One row of a record table, its payload as stored. `id` is the device,
// request or audit id; `number` the seq, timestamp, created_at or
// updated_at; `device_seq` only for checkpoints.
struct SealedRow {
  RecordKind kind = RecordKind::Ops;
  std::string vault_id;
  Bytes id;
  std::int64_t number = 0;
  std::int64_t device_seq = 0;
  Bytes payload;
  std::int64_t payload_len = 0;
  std::int64_t received_at = 0;
};

// Where a walk over one table stands: rows after this key come next (the
// primary key's order; approvals and audits are keyed by vault and id).
struct SealedCursor {
  std::string vault_id;
  Bytes id;
  std::int64_t number = 0;
  static SealedCursor after(const SealedRow& row) { return {row.vault_id, row.id, row.number}; }
};

struct Registration {
  std::string vault_id;
  std::string token_hash;
  std::uint64_t registered_at = 0;
};

// A row's envelope to replace, if it still holds `stored` (a relay may have
// replaced the row meanwhile: an approval's newer state).
struct SealedReplacement {
  SealedRow row;  // key columns and the envelope it held when read
  Bytes sealed;   // the new envelope
};

class StoreAdmin {
 public:
  virtual ~StoreAdmin() = default;

  // "SQLite database /var/lib/tarnwick-relay/relay.db", never a password.
  virtual std::string describe() const = 0;

  // Every vault registered or holding rows, by id.
  virtual boost::asio::awaitable<RelayResult<std::vector<VaultSummary>>> list_vaults() = 0;

  // Every row of every kind of the vault, its kept total and its
  // registration, in one transaction. Nothing (and nothing changed) when the
  // store knows no such vault.
  virtual boost::asio::awaitable<RelayResult<std::optional<VaultErasure>>> delete_vault(http::Uuid vault) = 0;

  // The relay's TTL purge, now, with this TTL.
  virtual boost::asio::awaitable<RelayResult<void>> purge_expired(std::uint64_t ttl_hours) = 0;

  // Up to `limit` rows of one table after `after` (from the first without),
  // in key order.
  virtual boost::asio::awaitable<RelayResult<std::vector<SealedRow>>> read_sealed(RecordKind kind,
                                                                                  std::optional<SealedCursor> after,
                                                                                  std::size_t limit) = 0;

  // Every registration, by vault id (token hashes included: for copying).
  virtual boost::asio::awaitable<RelayResult<std::vector<Registration>>> registrations() = 0;

  // Copying into this store: registrations and rows that it lacks are
  // inserted as given, those it holds are left alone (so a copy may be run
  // again); one transaction per call. Returns the rows inserted.
  virtual boost::asio::awaitable<RelayResult<std::uint64_t>> insert_registrations(
      std::vector<Registration> registrations) = 0;
  virtual boost::asio::awaitable<RelayResult<std::uint64_t>> insert_sealed(std::vector<SealedRow> rows) = 0;
  // After a copy: each vault's kept total set from its rows (nothing for an
  // engine that keeps none).
  virtual boost::asio::awaitable<RelayResult<void>> rebuild_totals() = 0;

  // Replaces envelopes in one transaction, each only where the row still
  // holds what was read; lengths and totals stay (the plaintext is the
  // same). Returns the rows replaced.
  virtual boost::asio::awaitable<RelayResult<std::uint64_t>> replace_sealed(
      std::vector<SealedReplacement> replacements) = 0;

  // A consistent copy of the whole store into a new file `out`, while
  // relays serve. RelayError::BadRequest when the engine has no such copy
  // (its text says what to use instead) or `out` exists.
  virtual boost::asio::awaitable<RelayResult<void>> backup(std::string out) = 0;
};

}  // namespace tarnwick::relay
