// The vault token registry: a vault is bound to the BLAKE3 hash of the first
// bearer token that registers it, for good.

#include "relay/store/sqlite/relay_db.h"

#include "core/crypto/constant_time.h"
#include "relay/store/sqlite/sqlite_stmt.h"
#include "relay/store/sqlite/use_guard.h"

#include <sqlite3.h>

#include <optional>

namespace tarnwick::relay {
namespace {

constexpr char SQL_SELECT_TOKEN[] = "SELECT token_hash FROM vault_auth WHERE vault_id = ?1";
constexpr char SQL_INSERT_TOKEN[] = "INSERT INTO vault_auth (vault_id, token_hash, registered_at) VALUES (?1, ?2, ?3)";

// The stored hash, nullopt when there is no row or the lookup failed.
std::optional<std::string> stored_hash(SqliteConnection& conn, const std::string& vault_text) {
  auto stmt = conn.prepare(SQL_SELECT_TOKEN);
  if (!stmt || !stmt->bind_text(1, vault_text)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
  return std::string(stmt->column_text(0));
}

// Byte-for-byte equality whose time does not depend on where the texts differ.
bool same_hash(std::string_view stored, std::string_view presented) {
  return core::constant_time_equal(stored, presented);
}

}  // namespace

bool RelayDb::verify_token(const http::Uuid& vault_id, std::string_view token_hash) {
  StoreUseGuard guard(*in_use_);
  return verify_token_unguarded(vault_id.to_string(), token_hash);
}

bool RelayDb::verify_token_unguarded(const std::string& vault_text, std::string_view token_hash) {
  const auto stored = stored_hash(*conn_, vault_text);
  return stored && same_hash(*stored, token_hash);
}

RelayResult<bool> RelayDb::register_token(const http::Uuid& vault_id, std::string_view token_hash) {
  StoreUseGuard guard(*in_use_);
  const std::string vault_text = vault_id.to_string();
  if (const auto stored = stored_hash(*conn_, vault_text)) {
    if (same_hash(*stored, token_hash)) return false;
    return RelayError::unauthorized();
  }
  // No row, or the lookup failed: if a row exists after all, the primary key
  // refuses the insert, so an existing binding is never overwritten.
  auto stmt = conn_->prepare(SQL_INSERT_TOKEN);
  if (!stmt) return stmt.error();
  RelayResult<void> bound = stmt->bind_text(1, vault_text);
  if (bound) bound = stmt->bind_text(2, token_hash);
  if (bound) bound = stmt->bind_u64_bits(3, clock_());
  if (!bound) return bound.error();
  if (auto ran = stmt->run(); !ran) return ran.error();
  return true;
}

}  // namespace tarnwick::relay
