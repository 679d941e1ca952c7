// Per-vault payload byte totals kept beside the connection, so that the
// quota check of a push costs the same whatever the vault holds.
//
// A total is computed from the tables the first time a vault is asked for,
// then adjusted by this connection's own writes and purges. Totals are valid
// for one value of SQLite's PRAGMA data_version, which changes exactly when
// another connection (possibly another process) commits to the database
// file; when it moves, every total is dropped and recomputed on demand.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace tarnwick::relay {

struct VaultTotals {
  static constexpr std::int64_t UNKNOWN_VERSION = -1;

  std::int64_t data_version = UNKNOWN_VERSION;
  std::unordered_map<std::string, std::uint64_t> bytes;  // vault id text -> total

  // Drops everything if the file has moved on since the totals were taken.
  void observe_data_version(std::int64_t version) {
    if (version != data_version) {
      bytes.clear();
      data_version = version;
    }
  }

  bool knows(const std::string& vault) const { return bytes.contains(vault); }

  // Adds a signed change to a known total; a result below zero means the
  // total was wrong, so it is forgotten and recomputed next time.
  void adjust(const std::string& vault, std::int64_t delta) {
    auto it = bytes.find(vault);
    if (it == bytes.end()) return;
    if (delta < 0 && static_cast<std::uint64_t>(-(delta + 1)) + 1 > it->second) {
      bytes.erase(it);
      return;
    }
    it->second += static_cast<std::uint64_t>(delta);  // modular: also right for negative deltas
  }

  void forget(const std::string& vault) { bytes.erase(vault); }

  void forget_all() {
    bytes.clear();
    data_version = UNKNOWN_VERSION;
  }
};

}  // namespace tarnwick::relay
