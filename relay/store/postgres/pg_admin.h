// PgAdmin: the operator's tool on a cluster's PostgreSQL store
// (store_admin.h), on one connection of its own beside the relays. Each
// call is one transaction; a vault's erasure locks its totals row first, as
// pushes do, so that a push either commits before it (and is erased) or
// finds the vault gone (and is refused as unauthorized).
#pragma once

#include "relay/store/postgres/pg_connection.h"
#include "relay/store/store_admin.h"

#include <chrono>
#include <memory>
#include <string>

namespace tarnwick::relay {

enum class PgSchema { Existing, Create };

class PgAdmin final : public StoreAdmin {
 public:
  // Connects (libpq URI) on `executor`. PgSchema::Existing refuses a
  // database without the relay's tables (RelayError::BadRequest "... is not
  // a relay database"); Create makes them first, as a relay's start does.
  static boost::asio::awaitable<RelayResult<std::unique_ptr<PgAdmin>>> open(std::string uri, PgSchema schema);

  std::string describe() const override { return description_; }
  boost::asio::awaitable<RelayResult<std::vector<VaultSummary>>> list_vaults() override;
  boost::asio::awaitable<RelayResult<std::optional<VaultErasure>>> delete_vault(http::Uuid vault) override;
  boost::asio::awaitable<RelayResult<void>> purge_expired(std::uint64_t ttl_hours) override;
  boost::asio::awaitable<RelayResult<std::vector<SealedRow>>> read_sealed(RecordKind kind,
                                                                          std::optional<SealedCursor> after,
                                                                          std::size_t limit) override;
  boost::asio::awaitable<RelayResult<std::vector<Registration>>> registrations() override;
  boost::asio::awaitable<RelayResult<std::uint64_t>> insert_registrations(
      std::vector<Registration> registrations) override;
  boost::asio::awaitable<RelayResult<std::uint64_t>> insert_sealed(std::vector<SealedRow> rows) override;
  // Every registered vault's row set to what its rows hold: for a store no
  // relay serves yet (a migration's target).
  boost::asio::awaitable<RelayResult<void>> rebuild_totals() override;
  boost::asio::awaitable<RelayResult<std::uint64_t>> replace_sealed(
      std::vector<SealedReplacement> replacements) override;
  // RelayError::BadRequest: pg_dump is the tool; the text says what to dump.
  boost::asio::awaitable<RelayResult<void>> backup(std::string out) override;

 private:
  explicit PgAdmin(std::unique_ptr<PgConnection> conn);
  // Runs the batch; a failed statement is RelayError::Db with its text.
  boost::asio::awaitable<RelayResult<std::vector<PgResult>>> run(const PgBatch& batch);
  // One statement without parameters: its result.
  boost::asio::awaitable<RelayResult<PgResult>> run_one(const char* sql);
  // The rows that the batch's statements returned, in all.
  boost::asio::awaitable<RelayResult<std::uint64_t>> run_counting(const PgBatch& batch);

  std::unique_ptr<PgConnection> conn_;
  std::string description_;
};

}  // namespace tarnwick::relay
