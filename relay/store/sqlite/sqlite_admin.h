// SqliteAdmin: the operator's tool on a relay's SQLite file (store_admin.h).
// Its own connection beside the relays that may be serving the file: each
// write is one BEGIN IMMEDIATE transaction, waiting up to the busy timeout
// (5000 ms) for theirs; the relays' kept totals follow because SQLite tells
// them another connection wrote (PRAGMA data_version).
#pragma once

#include "relay/store/store_admin.h"

#include <memory>
#include <string>

namespace tarnwick::relay {

class SqliteConnection;

class SqliteAdmin final : public StoreAdmin {
 public:
  // Opens an existing relay database; creates nothing. RelayError::BadRequest
  // "no such file '{path}'" or "'{path}' is not a relay database" (no
  // vault_auth table), RelayError::Db when SQLite cannot open it.
  static RelayResult<std::unique_ptr<SqliteAdmin>> open(const std::string& path);
  ~SqliteAdmin() override;

  std::string describe() const override;
  boost::asio::awaitable<RelayResult<std::vector<VaultSummary>>> list_vaults() override;
  boost::asio::awaitable<RelayResult<std::optional<VaultErasure>>> delete_vault(http::Uuid vault) override;
  boost::asio::awaitable<RelayResult<void>> purge_expired(std::uint64_t ttl_hours) override;
  boost::asio::awaitable<RelayResult<std::vector<SealedRow>>> read_sealed(RecordKind kind,
                                                                          std::optional<SealedCursor> after,
                                                                          std::size_t limit) override;
  boost::asio::awaitable<RelayResult<std::vector<Registration>>> registrations() override;
  // Copying into SQLite is not offered: RelayError::BadRequest.
  boost::asio::awaitable<RelayResult<std::uint64_t>> insert_registrations(std::vector<Registration>) override;
  boost::asio::awaitable<RelayResult<std::uint64_t>> insert_sealed(std::vector<SealedRow>) override;
  // SQLite keeps no totals rows: nothing to do.
  boost::asio::awaitable<RelayResult<void>> rebuild_totals() override;
  boost::asio::awaitable<RelayResult<std::uint64_t>> replace_sealed(
      std::vector<SealedReplacement> replacements) override;
  // SQLite's online backup, in one read transaction (WAL: the relays' writes
  // go on meanwhile); the copy is made owner-only.
  boost::asio::awaitable<RelayResult<void>> backup(std::string out) override;

 private:
  SqliteAdmin(std::unique_ptr<SqliteConnection> conn, std::string path);
  // Runs `work` inside BEGIN IMMEDIATE ... COMMIT, rolled back on failure.
  template <class Work>
  auto in_write_transaction(Work work) -> decltype(work());

  std::unique_ptr<SqliteConnection> conn_;
  std::string path_;
};

}  // namespace tarnwick::relay
