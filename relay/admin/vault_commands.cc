// vault list, vault stats, vault delete, purge, backup; the key files and
// the dispatch of every command.
#include "relay/admin/admin_commands.h"

#include "relay/admin/admin_output.h"
#include "relay/admin/redis_erasure.h"
#include "relay/store/open_store_admin.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

// Assembles the object by hand: the id goes through append_json_string, while the numbers and the
// per-kind counts are formatted straight in. The totals_row key is left out when the summary has
// none, whereas registered_at and last_push keep their keys either way.
std::string vault_json(const VaultSummary& v) {
  std::string out = "{\"vault_id\":";
  append_json_string(out, v.vault_id);
  out += fmt::format(",\"registered_at\":{},\"rows\":{},\"stored_bytes\":{},\"last_push\":{}",
                     json_or_null(v.registered_at), per_kind_json(v.rows), v.stored_bytes, json_or_null(v.last_push));
  if (v.totals_row) out += fmt::format(",\"totals_row\":{}", *v.totals_row);
  out += "}";
  return out;
}

}  // namespace

// Db errors gain a prefix and Unauthorized drops error.text altogether. The text of every other
// kind is printed as it stands, so it has to make sense alone on a terminal.
std::string admin_error_text(const RelayError& error) {
  switch (error.kind) {
    case RelayErrorKind::Db: return fmt::format("database: {}", error.text);
    case RelayErrorKind::Unauthorized: return "unauthorized";
    default: return error.text;
  }
}

RelayResult<SharedStorageKey> read_admin_key(const std::string& path) {
  auto key = read_storage_key(path);
  if (!key) {
    RelayError e = key.error();
    // The path is added only when the message does not already contain it, so it is not named
    // twice. An empty path counts as contained, and then nothing is added.
    if (e.text.find(path) == std::string::npos) e.text += fmt::format(" (key file '{}')", path);
    return e;
  }
  return key;
}

// As in the other run_ functions here, a returned string is the error text and std::nullopt means
// the output has been printed.
asio::awaitable<CommandResult> run_vault_list(const AdminOptions& o, StoreAdmin& store) {
  auto vaults = co_await store.list_vaults();
  if (!vaults) co_return admin_error_text(vaults.error());
  if (o.json) {
    std::string out = "{\"vaults\":[";
    // The comma goes before each element but the first, so an empty store gives {"vaults":[]}.
    for (std::size_t i = 0; i < vaults->size(); ++i) out += (i ? "," : "") + vault_json((*vaults)[i]);
    std::cout << out << "]}\n";
    co_return std::nullopt;
  }
  std::cout << fmt::format("{:<36}  {:<24}  {:>8} {:>11} {:>9} {:>9} {:>8}  {:>12}  {}\n", "VAULT", "REGISTERED", "OPS",
                           "CHECKPOINTS", "SNAPSHOTS", "APPROVALS", "AUDITS", "BYTES", "LAST PUSH");
  for (const VaultSummary& v : *vaults) {
    // The widths repeat those of the heading and must change with it. Indices 0 to 4 have to
    // follow the heading's order from OPS to AUDITS; a new record kind needs a column in both
    // strings.
    std::cout << fmt::format("{:<36}  {:<24}  {:>8} {:>11} {:>9} {:>9} {:>8}  {:>12}  {}\n", v.vault_id,
                             utc_text(v.registered_at), v.rows[0], v.rows[1], v.rows[2], v.rows[3], v.rows[4],
                             v.stored_bytes, utc_text(v.last_push));
  }
  co_return std::nullopt;
}

// Totals are added up here from the same listing that run_vault_list prints, so the two commands
// share one source of figures.
asio::awaitable<CommandResult> run_vault_stats(const AdminOptions& o, StoreAdmin& store) {
  auto vaults = co_await store.list_vaults();
  if (!vaults) co_return admin_error_text(vaults.error());
  PerKind rows{};
  std::uint64_t bytes = 0;
  std::uint64_t registered = 0;
  std::optional<std::uint64_t> last;
  for (const VaultSummary& v : *vaults) {
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] += v.rows[k];
    bytes += v.stored_bytes;
    if (v.registered_at) ++registered;
    // Keeps the latest push. Vaults without one are skipped: pushes at 5, none and 9 give 9, and
    // no pushes at all leave it empty.
    if (v.last_push && (!last || *v.last_push > *last)) last = v.last_push;
  }
  if (o.json) {
    std::cout << fmt::format("{{\"vaults\":{},\"registered\":{},\"rows\":{},\"stored_bytes\":{},\"last_push\":{}}}\n",
                             vaults->size(), registered, per_kind_json(rows), bytes, json_or_null(last));
    co_return std::nullopt;
  }
  std::cout << fmt::format("store: {}\nvaults: {} ({} registered)\n", store.describe(), vaults->size(), registered);
  for (RecordKind kind : RECORD_KINDS) {
    std::cout << fmt::format("{}: {} rows\n", record_kind_word(kind), rows[kind_index(kind)]);
  }
  std::cout << fmt::format("payload bytes: {}\nlast push: {}\n", bytes, utc_text(last));
  co_return std::nullopt;
}

// A null store means only Redis is to be cleared; o.redis must then be set, as the not-found
// message reads it. The store is erased before Redis, and finding nothing there does not stop the
// Redis step, so the command can be repeated after Redis failed.
asio::awaitable<CommandResult> run_vault_delete(const AdminOptions& o, StoreAdmin* store) {
  auto vault = http::parse_uuid(o.vault);
  if (!vault) co_return fmt::format("'{}' is not a vault id (a UUID)", o.vault);
  const std::string id = vault->to_string();
  // Starts as a success that holds nothing, so a null store reads as "nothing found" further down
  // and not as an error.
  RelayResult<std::optional<VaultErasure>> erased = std::optional<VaultErasure>{};
  if (store) erased = co_await store->delete_vault(*vault);
  if (!erased) co_return admin_error_text(erased.error());
  // Redis's registration goes too, even when the store held nothing of it.
  std::optional<bool> redis_erased;
  if (o.redis) {
    auto gone = co_await delete_redis_registration(*o.redis, *vault);
    if (!gone)
      co_return fmt::format("the store's rows of vault {} are erased, but Redis: {}", id,
                            admin_error_text(gone.error()));
    // Three states matter from here on: empty when Redis was not asked, false when it held no
    // registration, true when one was deleted. Both output forms mention Redis only if it was
    // asked.
    redis_erased = *gone;
  }
  if (!*erased && !redis_erased.value_or(false)) {
    co_return fmt::format("no vault {} in {}", id, store ? store->describe() : "Redis at " + *o.redis);
  }
  // When only Redis held something, a default VaultErasure stands in for the store's part of the
  // report.
  const VaultErasure e = erased->value_or(VaultErasure{});
  if (o.json) {
    // Doubled braces print as single ones, so the four at the end close "deleted" and the outer
    // object. The placeholder before them takes either nothing or the redis_registration member
    // with its own leading comma.
    std::cout << fmt::format(
        "{{\"vault_id\":\"{}\",\"deleted\":{{\"rows\":{},\"registration\":{},\"totals_row\":{}{}}}}}\n", id,
        per_kind_json(e.rows), e.registration, e.totals_row,
        redis_erased ? fmt::format(",\"redis_registration\":{}", *redis_erased) : "");
    co_return std::nullopt;
  }
  std::uint64_t rows = 0;
  for (auto n : e.rows) rows += n;
  std::cout << fmt::format("vault {} erased: {} rows ({}), registration {}{}\n", id, rows, per_kind_text(e.rows),
                           e.registration ? "deleted" : "absent",
                           redis_erased ? fmt::format(", Redis registration {}", *redis_erased ? "deleted" : "absent")
                                        : "");
  co_return std::nullopt;
}

// The removed counts are the difference between a listing before the purge and one after it.
asio::awaitable<CommandResult> run_purge(const AdminOptions& o, StoreAdmin& store) {
  auto before = co_await store.list_vaults();
  if (!before) co_return admin_error_text(before.error());
  if (auto purged = co_await store.purge_expired(o.ttl_hours); !purged) co_return admin_error_text(purged.error());
  auto after = co_await store.list_vaults();
  // By now the purge has run, so an error here does not mean that the rows are still there.
  if (!after) co_return admin_error_text(after.error());
  auto total = [](const std::vector<VaultSummary>& vaults) {
    PerKind rows{};
    for (const auto& v : vaults) {
      for (std::size_t k = 0; k < rows.size(); ++k) rows[k] += v.rows[k];
    }
    return rows;
  };
  PerKind removed{};
  const PerKind was = total(*before), now = total(*after);
  // Clamped at zero because rows may arrive between the listings: 120 before and 90 after gives 30
  // removed, 90 before and 95 after gives 0. The figure is therefore a net one.
  for (std::size_t k = 0; k < removed.size(); ++k) removed[k] = was[k] > now[k] ? was[k] - now[k] : 0;
  if (o.json) {
    std::cout << fmt::format("{{\"ttl_hours\":{},\"removed\":{}}}\n", o.ttl_hours, per_kind_json(removed));
  } else {
    std::cout << fmt::format("purged rows older than {} h: {}\n", o.ttl_hours, per_kind_text(removed));
  }
  co_return std::nullopt;
}

asio::awaitable<CommandResult> run_backup(const AdminOptions& o, StoreAdmin& store) {
  if (auto copied = co_await store.backup(o.out); !copied) co_return admin_error_text(copied.error());
  if (o.json) {
    std::string out = "{\"backup\":";
    append_json_string(out, o.out);
    std::cout << out << ",\"storage_key_included\":false}\n";
  } else {
    std::cout << fmt::format("backup of {} written to {} (the storage key is not in it: keep the key file apart)\n",
                             store.describe(), o.out);
  }
  co_return std::nullopt;
}

// Takes the options by value so that they live in this coroutine's frame; the commands hold
// references to them across their awaits.
asio::awaitable<CommandResult> run_admin_command(AdminOptions o) {
  if (o.command == AdminCommand::Migrate) {
    auto from = co_await open_store_admin(o.db);
    if (!from) co_return admin_error_text(from.error());
    // The source is opened first, so a source that fails to open ends the command before the
    // target is touched. Only the target is opened with AdminSchema::Create.
    auto to = co_await open_store_admin(o.to, AdminSchema::Create);
    if (!to) co_return admin_error_text(to.error());
    co_return co_await run_migrate(o, **from, **to);
  }
  // Has to come before the open below: delete is the one command that runs without a database.
  if (o.command == AdminCommand::VaultDelete && o.db.empty()) co_return co_await run_vault_delete(o, nullptr);
  auto store = co_await open_store_admin(o.db);
  if (!store) co_return admin_error_text(store.error());
  switch (o.command) {
    case AdminCommand::VaultList: co_return co_await run_vault_list(o, **store);
    case AdminCommand::VaultStats: co_return co_await run_vault_stats(o, **store);
    case AdminCommand::VaultDelete: co_return co_await run_vault_delete(o, store->get());
    case AdminCommand::Purge: co_return co_await run_purge(o, **store);
    case AdminCommand::Backup: co_return co_await run_backup(o, **store);
    case AdminCommand::Verify: co_return co_await run_verify(o, **store);
    case AdminCommand::Reseal: co_return co_await run_reseal(o, **store);
    // Already handled above; listed here only to complete the switch.
    case AdminCommand::Migrate: break;
  }
  co_return "unknown command";
}

}  // namespace tarnwick::relay
