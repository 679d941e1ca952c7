// The command line of tarnwick-relay-admin: one subcommand per task, each
// with its own --help. Usage errors print one "error: ..." line (and how to
// get help) to standard error and give exit status 2, as the server's do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarnwick::relay {

enum class AdminCommand { VaultList, VaultStats, VaultDelete, Purge, Backup, Verify, Migrate, Reseal };

struct AdminOptions {
  AdminCommand command = AdminCommand::VaultList;
  bool json = false;                 // --json: one JSON document on standard output
  std::string db;                    // --db, or migrate's --from
  std::string to;                    // migrate: the PostgreSQL URI
  std::string out;                   // backup: the new file
  std::string storage_key;           // --storage-key (reseal: the new key)
  std::string previous_storage_key;  // reseal: the key being retired
  std::string vault;                 // vault delete: the id as given
  std::optional<std::string> redis;  // vault delete: the cluster's registrations
  std::uint64_t ttl_hours = 72;      // purge
  std::size_t batch_rows = 256;      // rows per read and per transaction
};

// The parsed options, or the exit status to end with (0 after --help or
// --version, 2 after a usage error; what to say is printed already).
std::variant<AdminOptions, int> parse_admin_cli(int argc, const char* const* argv);

}  // namespace tarnwick::relay
