/*
 * Declares the tool's subcommands with CLI11 and turns argv into one AdminOptions or an exit
 * status. The options are bound by reference to fields of a single local object, which parsing
 * fills in; afterwards the subcommand that was parsed selects the command. What CLI11 cannot
 * express as a required option is checked last, once the command is known.
 */
#include "relay/admin/admin_cli.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <utility>

namespace tarnwick::relay {
namespace {

// Returns the status so that a caller can return this call directly as the variant's int. The text
// goes to standard error, which keeps standard output free for results.
int usage_error(const std::string& reason) {
  std::cerr << "error: " << reason << "\nFor more information, try '--help'.\n";
  return 2;
}

}  // namespace

std::variant<AdminOptions, int> parse_admin_cli(int argc, const char* const* argv) {
  AdminOptions o;
  CLI::App app{"Tarnwick Relay operator's tool: backup, verification, migration, key rotation and vault erasure",
               "tarnwick-relay-admin"};
  app.set_version_flag("-V,--version", "tarnwick-relay-admin 1.0.0");
  // Exactly one subcommand per run. Several of them bind the same field, such as o.db or
  // o.storage_key, and this keeps them from overwriting each other.
  app.require_subcommand(1);
  app.fallthrough();  // --json after the subcommand too
  app.add_flag("--json", o.json, "Print one JSON document instead of text");

  auto db_option = [&](CLI::App* sub) {
    sub->add_option("--db", o.db, "The store: an SQLite file or a postgres:// URI")->required();
  };
  // The lower bound matters: run_migrate steps through the registrations by batch_rows, and a step
  // of 0 would never advance.
  auto batch_option = [&](CLI::App* sub) {
    sub->add_option("--batch-rows", o.batch_rows, "Rows per read and per transaction")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  };

  CLI::App* vault = app.add_subcommand("vault", "List, count or erase vaults");
  // Plain "vault" is refused as well, because the table after parsing has no command for it.
  vault->require_subcommand(1);
  CLI::App* list = vault->add_subcommand("list", "Every vault: id, registered at, rows per kind, bytes, last push");
  db_option(list);
  CLI::App* stats = vault->add_subcommand("stats", "Vaults, rows per kind and bytes of the whole store");
  db_option(stats);
  CLI::App* erase = vault->add_subcommand(
      "delete", "Erase one vault: every row of every kind, its totals and its registration, in one transaction");
  erase->add_option("ID", o.vault, "The vault's UUID")->required();
  // Either or both: a stateless cluster keeps its registrations in Redis alone.
  erase->add_option("--db", o.db, "The store: an SQLite file or a postgres:// URI");
  erase->add_option("--redis", o.redis, "redis://host:port[/db]: also (or only) erase the registration there");

  CLI::App* purge = app.add_subcommand("purge", "Run the TTL purge now");
  db_option(purge);
  purge->add_option("--ttl-hours", o.ttl_hours, "Message TTL in hours, as the relays run with")->capture_default_str();

  CLI::App* backup = app.add_subcommand(
      "backup", "A consistent copy of an SQLite store while relays serve it (PostgreSQL: says what pg_dump to run)");
  db_option(backup);
  backup->add_option("--out", o.out, "The new file (must not exist)")->required();

  CLI::App* verify = app.add_subcommand(
      "verify", "Open every sealed payload and check each vault's totals against its rows; changes nothing");
  db_option(verify);
  verify->add_option("--storage-key", o.storage_key, "The store's storage key file")->required();
  batch_option(verify);

  CLI::App* migrate = app.add_subcommand(
      "migrate", "Copy an SQLite store into PostgreSQL, sealed bytes as they are; may be run again to resume");
  // The source goes into o.db, the field that --db fills for the other commands; o.to holds the
  // target.
  migrate->add_option("--from", o.db, "The SQLite file")->required();
  migrate->add_option("--to", o.to, "The PostgreSQL URI")->required();
  migrate->add_option("--storage-key", o.storage_key, "The storage key file both stores use")->required();
  batch_option(migrate);

  CLI::App* reseal = app.add_subcommand(
      "reseal", "Seal every payload still under the previous key with the new one, while relays serve");
  db_option(reseal);
  reseal->add_option("--storage-key", o.storage_key, "The new storage key file")->required();
  reseal->add_option("--previous-storage-key", o.previous_storage_key, "The storage key file being retired")
      ->required();
  batch_option(reseal);

  // CLI11 reports help and version requests as exceptions derived from ParseError. Their handlers
  // must stand before the general one, or --help would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // exit prints the help text and returns 0 for these requests.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  // Lists the leaf subcommands only: for "vault list" the parent counts as parsed too, but it
  // names no command.
  const std::pair<CLI::App*, AdminCommand> commands[] = {
      {list, AdminCommand::VaultList},  {stats, AdminCommand::VaultStats}, {erase, AdminCommand::VaultDelete},
      {purge, AdminCommand::Purge},     {backup, AdminCommand::Backup},    {verify, AdminCommand::Verify},
      {migrate, AdminCommand::Migrate}, {reseal, AdminCommand::Reseal},
  };
  for (const auto& [sub, command] : commands) {
    if (sub->parsed()) o.command = command;
  }
  // Runs after the loop because it depends on o.command. An empty --db value counts as absent
  // here.
  if (o.command == AdminCommand::VaultDelete && o.db.empty() && !o.redis) {
    return usage_error("vault delete needs --db, --redis or both");
  }
  return o;
}

}  // namespace tarnwick::relay
