// The commands of tarnwick-relay-admin, each over a StoreAdmin
// (store_admin.h) and nothing else of the store: they hold no SQL. Each
// prints its result on standard output (text, or one JSON document with
// --json) and returns nothing, or the one line that says why it failed
// (the caller prints it and exits 1). A command that fails on its input
// (a wrong key, a missing file, foreign data, an unknown vault) fails before
// it writes anything.
#pragma once

#include "relay/admin/admin_cli.h"
#include "relay/base/relay_error.h"
#include "relay/store/storage_key.h"
#include "relay/store/store_admin.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace tarnwick::relay {

using CommandResult = std::optional<std::string>;  // nothing: success

// The operator's words for an engine's error.
std::string admin_error_text(const RelayError& error);

// A storage key file that must exist, read for a command (storage_key.h's
// read texts, with the path when they lack it).
RelayResult<SharedStorageKey> read_admin_key(const std::string& path);

boost::asio::awaitable<CommandResult> run_vault_list(const AdminOptions& o, StoreAdmin& store);
boost::asio::awaitable<CommandResult> run_vault_stats(const AdminOptions& o, StoreAdmin& store);
// `store` may be null: --redis alone (a stateless cluster's registrations).
boost::asio::awaitable<CommandResult> run_vault_delete(const AdminOptions& o, StoreAdmin* store);
boost::asio::awaitable<CommandResult> run_purge(const AdminOptions& o, StoreAdmin& store);
boost::asio::awaitable<CommandResult> run_backup(const AdminOptions& o, StoreAdmin& store);
boost::asio::awaitable<CommandResult> run_verify(const AdminOptions& o, StoreAdmin& store);
boost::asio::awaitable<CommandResult> run_migrate(const AdminOptions& o, StoreAdmin& from, StoreAdmin& to);
boost::asio::awaitable<CommandResult> run_reseal(const AdminOptions& o, StoreAdmin& store);

// Every command by its options: opens the store(s), runs, closes.
boost::asio::awaitable<CommandResult> run_admin_command(AdminOptions o);

}  // namespace tarnwick::relay
