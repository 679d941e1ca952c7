// verify, migrate and reseal: walks over every sealed row, in batches.
#include "relay/admin/admin_commands.h"

#include "relay/admin/admin_output.h"
#include "relay/admin/progress.h"
#include "relay/store/envelope.h"

#include <fmt/format.h>
#include <sodium.h>

#include <iostream>
#include <map>
#include <set>
#include <span>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

// Reseal passes over the store: a row that a relay replaced meanwhile (an
// approval's newer state, sealed with the new key already) is read again in
// the next pass; a pass that finds nothing under the previous key ends it.
constexpr int RESEAL_PASSES = 8;
// Failing rows named in the output; the count is always complete.
constexpr std::size_t NAMED_FAILURES = 100;

// A payload without this leading marker is what verify counts as legacy and reseal leaves alone.
// The size test keeps equal from reading past the end of a short payload.
bool is_envelope(const Bytes& stored) {
  return stored.size() >= envelope::MAGIC_LEN &&
         std::equal(envelope::MAGIC.begin(), envelope::MAGIC.end(), stored.begin());
}

std::string row_text(const SealedRow& row) {
  std::string id(row.id.begin(), row.id.end());
  return fmt::format("{} of vault {} (id '{}', {} {})", record_kind_word(row.kind), row.vault_id, id,
                     row.kind == RecordKind::Ops ? "seq" : "at", row.number);
}

// Adds up a listing made before the walk. Rows that arrive during the walk are not in it, so
// progress may run past these totals.
ProgressTotals expected_of(const std::vector<VaultSummary>& vaults) {
  ProgressTotals t;
  for (const VaultSummary& v : vaults) {
    for (auto n : v.rows) t.rows += n;
    t.bytes += v.stored_bytes;
  }
  return t;
}

// Calls `visit` with every batch of every table, in key order.
template <class Visit>
asio::awaitable<RelayResult<void>> walk_sealed(StoreAdmin& store, std::size_t batch_rows, Visit visit) {
  // Each table starts with an empty cursor, and each later read continues after the last row seen.
  // An error from a read or from visit ends the whole walk, so a visitor that wants to go on after
  // a bad row must record it and return success.
  for (RecordKind kind : RECORD_KINDS) {
    std::optional<SealedCursor> after;
    for (;;) {
      auto rows = co_await store.read_sealed(kind, after, batch_rows);
      if (!rows) co_return rows.error();
      if (rows->empty()) break;
      // The cursor and the size must be taken before the batch is moved into visit, which leaves
      // nothing to read them from.
      after = SealedCursor::after(rows->back());
      // A short batch marks the end of the table and saves a read. With batches of 256, a table of
      // 600 rows takes three reads (256, 256, 88); one of 512 also takes three, the last of them
      // empty.
      const bool last = rows->size() < batch_rows;
      if (auto visited = co_await visit(std::move(*rows)); !visited) co_return visited.error();
      if (last) break;
    }
  }
  co_return RelayResult<void>{};
}

// The first envelope of the store, if any.
asio::awaitable<RelayResult<std::optional<SealedRow>>> first_envelope(StoreAdmin& store) {
  // Reads in small batches and stops at the first match, so a store with envelopes near its start
  // costs little. A store without envelopes is read to its end.
  for (RecordKind kind : RECORD_KINDS) {
    std::optional<SealedCursor> after;
    for (;;) {
      auto rows = co_await store.read_sealed(kind, after, 64);
      if (!rows) co_return rows.error();
      for (SealedRow& row : *rows) {
        if (is_envelope(row.payload)) co_return std::optional<SealedRow>(std::move(row));
      }
      if (rows->size() < 64) break;
      after = SealedCursor::after(rows->back());
    }
  }
  co_return std::optional<SealedRow>{};
}

RelayResult<Bytes> open_row(const StorageKey& key, const SealedRow& row) {
  // The id is stored as text, and opening needs the parsed UUID. A malformed id becomes an error
  // for this row instead of ending the command.
  auto vault = http::parse_uuid(row.vault_id);
  if (!vault) return RelayError::internal(fmt::format("the vault id is not a UUID: {}", vault.error()));
  return open_envelope(key, *vault, row.kind, row.payload);
}

// Nothing when the key opens the store's first envelope (or there is none).
asio::awaitable<CommandResult> probe_key(StoreAdmin& store, const StorageKey& key, const std::string& key_path) {
  auto first = co_await first_envelope(store);
  if (!first) co_return admin_error_text(first.error());
  // Tries one row only, to refuse a wrong key before the long work starts. A later row under
  // another key passes unnoticed here and has to be handled by the walk.
  if (*first && !open_row(key, **first)) {
    co_return fmt::format("the storage key '{}' does not open the payloads of {}", key_path, store.describe());
  }
  co_return std::nullopt;
}

}  // namespace

// Walks all rows and opens each payload, collecting problems instead of stopping at the first. The
// listing read before the walk supplies the sums that the opened lengths are compared with
// afterwards. Only a failed read, a key file that cannot be read or a wrong key ends it early.
asio::awaitable<CommandResult> run_verify(const AdminOptions& o, StoreAdmin& store) {
  auto key = read_admin_key(o.storage_key);
  if (!key) co_return admin_error_text(key.error());
  if (auto refused = co_await probe_key(store, key->value(), o.storage_key)) co_return refused;
  auto vaults = co_await store.list_vaults();
  if (!vaults) co_return admin_error_text(vaults.error());

  Progress progress("verify", expected_of(*vaults), Progress::stderr_is_terminal());
  PerKind rows{};
  std::uint64_t sealed = 0;
  std::map<std::string, std::uint64_t> opened_bytes;  // per vault, plaintext lengths
  std::set<std::string> failing_vaults;               // their sums are not compared again
  std::vector<std::string> failures;
  std::uint64_t failed = 0;
  // Caps the stored texts but not the count: 250 problems give 100 texts and a count of 250.
  auto fail = [&](std::string what) {
    ++failed;
    if (failures.size() < NAMED_FAILURES) failures.push_back(std::move(what));
  };
  auto walked = co_await walk_sealed(store, o.batch_rows,
                                     [&](std::vector<SealedRow> batch) -> asio::awaitable<RelayResult<void>> {
                                       std::uint64_t bytes = 0;
                                       for (const SealedRow& row : batch) {
                                         ++rows[kind_index(row.kind)];
                                         if (is_envelope(row.payload)) ++sealed;
                                         auto plain = open_row(key->value(), row);
                                         if (!plain) {
                                           // This row adds nothing to opened_bytes, so its vault's
                                           // sum will fall short. Remembering the vault keeps that
                                           // shortfall from being reported as a second problem.
                                           failing_vaults.insert(row.vault_id);
                                           fail(fmt::format("{}: {}", row_text(row), plain.error().text));
                                           continue;
                                         }
                                         // There is no continue here: the payload did open, so its
                                         // real length still goes into the sums below.
                                         if (static_cast<std::int64_t>(plain->size()) != row.payload_len) {
                                           failing_vaults.insert(row.vault_id);
                                           fail(fmt::format("{}: holds {} payload bytes, payload_len says {}",
                                                            row_text(row), plain->size(), row.payload_len));
                                         }
                                         opened_bytes[row.vault_id] += plain->size();
                                         bytes += plain->size();
                                       }
                                       // Failed rows count as done too, while the bytes are those
                                       // that opened.
                                       progress.add(batch.size(), bytes);
                                       co_return RelayResult<void>{};
                                     });
  progress.finish();
  if (!walked) co_return admin_error_text(walked.error());

  // Each vault's totals: the rows' lengths, what opened, and a kept row.
  for (const VaultSummary& v : *vaults) {
    // A vault from which nothing was opened has no entry in the map and counts as 0 bytes.
    const std::uint64_t opened = opened_bytes.contains(v.vault_id) ? opened_bytes[v.vault_id] : 0;
    // An absent totals row is no problem; one that is present must agree, even for a vault that
    // already has failing rows.
    if (v.totals_row && *v.totals_row != static_cast<std::int64_t>(v.stored_bytes)) {
      fail(fmt::format("vault {}: its totals row says {} bytes, its rows hold {}", v.vault_id, *v.totals_row,
                       v.stored_bytes));
    }
    if (opened != v.stored_bytes && !failing_vaults.contains(v.vault_id)) {
      fail(fmt::format("vault {}: its rows' lengths sum to {} bytes, their payloads to {}", v.vault_id, v.stored_bytes,
                       opened));
    }
  }
  std::uint64_t total = 0;
  for (auto n : rows) total += n;
  if (o.json) {
    std::string list = "[";
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i) list += ",";
      append_json_string(list, failures[i]);
    }
    // Doubled braces are fmt's escape for a single one. The list was opened with "[" above, and
    // its closing bracket stands in this format string.
    std::cout << fmt::format(
        "{{\"ok\":{},\"vaults\":{},\"rows\":{},\"sealed\":{},\"legacy\":{},\"failed\":{},\"failures\":{}]}}\n",
        failed == 0, vaults->size(), per_kind_json(rows), sealed, total - sealed, failed, list);
  } else {
    for (const std::string& f : failures) std::cout << "FAILED " << f << "\n";
    std::cout << fmt::format("verified {} rows of {} vaults ({}; {} sealed, {} legacy): {}\n", total, vaults->size(),
                             per_kind_text(rows), sealed, total - sealed,
                             failed == 0 ? "every payload opens and every total matches"
                                         : fmt::format("{} problems", failed));
  }
  // The report has been printed by now; returning a text as well makes the tool exit with status
  // 1.
  if (failed != 0) co_return fmt::format("verify found {} problems in {}", failed, store.describe());
  co_return std::nullopt;
}

// Goes in a fixed order: test the key, compare what both stores already hold, copy registrations,
// copy rows, rebuild the totals, then list the target again and compare. Nothing is written to the
// target until the comparison has passed, and an earlier partial copy passes it, which is what
// lets a second run resume.
asio::awaitable<CommandResult> run_migrate(const AdminOptions& o, StoreAdmin& from, StoreAdmin& to) {
  auto key = read_admin_key(o.storage_key);
  if (!key) co_return admin_error_text(key.error());
  if (auto refused = co_await probe_key(from, key->value(), o.storage_key)) co_return refused;

  // The target may hold only what an earlier run of this copy put there.
  auto source_regs = co_await from.registrations();
  if (!source_regs) co_return admin_error_text(source_regs.error());
  auto target_regs = co_await to.registrations();
  if (!target_regs) co_return admin_error_text(target_regs.error());
  auto source_vaults = co_await from.list_vaults();
  if (!source_vaults) co_return admin_error_text(source_vaults.error());
  auto target_vaults = co_await to.list_vaults();
  if (!target_vaults) co_return admin_error_text(target_vaults.error());
  // Holds pointers into source_regs, so that vector must not change while the map is in use.
  std::map<std::string, const Registration*> by_id;
  for (const Registration& r : *source_regs) by_id[r.vault_id] = &r;
  std::set<std::string> source_ids;
  for (const VaultSummary& v : *source_vaults) source_ids.insert(v.vault_id);
  for (const Registration& r : *target_regs) {
    auto it = by_id.find(r.vault_id);
    // The same vault id is not enough: the token hash and the registration time must match too, or
    // the target's vault has a history of its own.
    if (it == by_id.end() || it->second->token_hash != r.token_hash || it->second->registered_at != r.registered_at) {
      co_return fmt::format("the target holds other data (vault {} is not the source's): refusing to copy into it",
                            r.vault_id);
    }
  }
  // A listed vault may have no registration, so the loop above would not see it; the ids of the
  // listing are checked separately.
  for (const VaultSummary& v : *target_vaults) {
    if (!source_ids.contains(v.vault_id)) {
      co_return fmt::format("the target holds other data (vault {} is not in the source): refusing to copy into it",
                            v.vault_id);
    }
  }

  const std::span<const Registration> regs(*source_regs);
  // With 600 registrations and batches of 256, the parts are 256, 256 and 88; std::min keeps the
  // last subspan within the vector.
  for (std::size_t i = 0; i < regs.size(); i += o.batch_rows) {
    const auto part = regs.subspan(i, std::min(o.batch_rows, regs.size() - i));
    auto inserted = co_await to.insert_registrations(std::vector<Registration>(part.begin(), part.end()));
    if (!inserted) co_return admin_error_text(inserted.error());
  }
  Progress progress("migrate", expected_of(*source_vaults), Progress::stderr_is_terminal());
  std::uint64_t inserted_rows = 0;
  auto copied =
      co_await walk_sealed(from, o.batch_rows, [&](std::vector<SealedRow> batch) -> asio::awaitable<RelayResult<void>> {
        std::uint64_t bytes = 0;
        // payload_len is signed. A negative one counts as 0 here, since the cast would turn it
        // into a huge number of bytes.
        for (const SealedRow& row : batch)
          bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.payload_len));
        // Taken before the batch is moved away, for the progress count below.
        const std::size_t n = batch.size();
        auto inserted = co_await to.insert_sealed(std::move(batch));
        if (!inserted) co_return inserted.error();
        // Counts what the target reports as inserted, not what was read, so that a resumed run can
        // tell its own rows from those copied before.
        inserted_rows += *inserted;
        progress.add(n, bytes);
        co_return RelayResult<void>{};
      });
  progress.finish();
  if (!copied) co_return admin_error_text(copied.error());
  // Must come before the listing below, which compares each registered vault's totals row with the
  // source.
  if (auto totals = co_await to.rebuild_totals(); !totals) co_return admin_error_text(totals.error());

  // Counts and totals, vault by vault.
  auto after = co_await to.list_vaults();
  if (!after) co_return admin_error_text(after.error());
  std::map<std::string, const VaultSummary*> target_by_id;
  for (const VaultSummary& v : *after) target_by_id[v.vault_id] = &v;
  // Compares with the listing made before the copy, so rows added to the source meanwhile can show
  // up as a difference.
  for (const VaultSummary& v : *source_vaults) {
    auto it = target_by_id.find(v.vault_id);
    // For a registered vault a missing totals row counts as a difference too, because an empty
    // optional never equals a number.
    if (it == target_by_id.end() || it->second->rows != v.rows || it->second->stored_bytes != v.stored_bytes ||
        (v.registered_at && it->second->totals_row != static_cast<std::int64_t>(v.stored_bytes))) {
      co_return fmt::format("after the copy vault {} differs between the stores (was the source written meanwhile? "
                            "stop its relay and run migrate again)",
                            v.vault_id);
    }
  }
  // The loop has found each source vault in the target, so equal sizes mean that the target has no
  // further ones.
  if (after->size() != source_vaults->size()) co_return "after the copy the target holds other vaults than the source";
  const ProgressTotals expected = expected_of(*source_vaults);
  if (o.json) {
    std::cout << fmt::format("{{\"vaults\":{},\"rows\":{},\"inserted\":{},\"stored_bytes\":{},\"verified\":true}}\n",
                             source_vaults->size(), expected.rows, inserted_rows, expected.bytes);
  } else {
    std::cout << fmt::format("migrated {} vaults, {} rows ({} new in this run), {} payload bytes from {} to {}: "
                             "counts and totals match\n",
                             source_vaults->size(), expected.rows, inserted_rows, expected.bytes, from.describe(),
                             to.describe());
  }
  co_return std::nullopt;
}

// Each pass walks the whole store and replaces the envelopes that only the previous key opens.
// Rows already under the new key are recognised by opening them, not by a saved position, so an
// interrupted run can simply be started again.
asio::awaitable<CommandResult> run_reseal(const AdminOptions& o, StoreAdmin& store) {
  auto next = read_admin_key(o.storage_key);
  if (!next) co_return admin_error_text(next.error());
  auto previous = read_admin_key(o.previous_storage_key);
  if (!previous) co_return admin_error_text(previous.error());
  if (next->value() == previous->value()) co_return "--storage-key and --previous-storage-key hold the same key";
  auto first = co_await first_envelope(store);
  if (!first) co_return admin_error_text(first.error());
  // Either key will do, because a store that was partly resealed earlier holds envelopes under
  // both.
  if (*first && !open_row(next->value(), **first) && !open_row(previous->value(), **first)) {
    co_return fmt::format("neither '{}' nor '{}' opens the payloads of {}", o.storage_key, o.previous_storage_key,
                          store.describe());
  }
  auto vaults = co_await store.list_vaults();
  if (!vaults) co_return admin_error_text(vaults.error());

  std::uint64_t resealed = 0;
  std::uint64_t unopenable = 0;
  std::uint64_t left = 0;
  int pass = 0;
  for (; pass < RESEAL_PASSES; ++pass) {
    Progress progress(pass == 0 ? "reseal" : fmt::format("reseal (pass {})", pass + 1), expected_of(*vaults),
                      Progress::stderr_is_terminal());
    // Both describe the current pass alone, since each pass meets every remaining row again;
    // resealed adds up over all passes.
    left = 0;
    unopenable = 0;
    auto walked = co_await walk_sealed(
        store, o.batch_rows, [&](std::vector<SealedRow> batch) -> asio::awaitable<RelayResult<void>> {
          std::vector<SealedReplacement> replacements;
          std::uint64_t bytes = 0;
          const std::size_t n = batch.size();
          for (SealedRow& row : batch) {
            bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.payload_len));
            // The new key is tried first, so a finished row is not written twice. Payloads that
            // are no envelopes are passed over and appear in none of the counts.
            if (!is_envelope(row.payload) || open_row(next->value(), row)) continue;
            auto plain = open_row(previous->value(), row);
            if (!plain) {
              // Counted and passed over, so that one unreadable row does not keep the others under
              // the old key.
              ++unopenable;
              continue;
            }
            // Dereferenced below without a check: open_row has just parsed the same id
            // successfully.
            auto vault = http::parse_uuid(row.vault_id);
            auto sealed = seal_envelope(next->value(), *vault, row.kind, *plain);
            // Wipes the plaintext before the result of sealing is looked at, so the error return
            // below leaves no copy in this buffer either.
            sodium_memzero(plain->data(), plain->size());
            if (!sealed) co_return sealed.error();
            replacements.push_back({std::move(row), std::move(*sealed)});
          }
          // Taken before the vector is moved into replace_sealed, and compared with its answer
          // afterwards.
          const std::uint64_t wanted = replacements.size();
          if (wanted != 0) {
            auto replaced = co_await store.replace_sealed(std::move(replacements));
            if (!replaced) co_return replaced.error();
            resealed += *replaced;
            // If 256 replacements were wanted and the store reports 250, the 6 that did not take
            // effect are added to left and cause another pass.
            left += wanted - *replaced;
          }
          progress.add(n, bytes);
          co_return RelayResult<void>{};
        });
    progress.finish();
    if (!walked) co_return admin_error_text(walked.error());
    // A pass whose replacements all took effect ends the loop without a confirming one. Rows that
    // neither key opens do not cause another pass, as reading them again would not help.
    if (left == 0) break;
  }
  if (o.json) {
    std::cout << fmt::format(
        "{{\"resealed\":{},\"left_under_previous_key\":{},\"open_under_neither\":{},\"passes\":{}}}\n", resealed, left,
        unopenable, pass + 1);
  } else {
    std::cout << fmt::format("resealed {} rows in {} passes; {}\n", resealed, pass + 1,
                             left == 0 && unopenable == 0
                                 ? "none is left under the previous key: it may go"
                                 : fmt::format("{} still under the previous key, {} open under neither key", left,
                                               unopenable));
  }
  // Returned after the report is printed, so the command exits with status 1 and the operator
  // knows that the previous key is still needed or that some rows could not be opened.
  if (left != 0 || unopenable != 0) {
    co_return fmt::format("reseal left {} rows under the previous key and {} that neither key opens", left, unopenable);
  }
  co_return std::nullopt;
}

}  // namespace tarnwick::relay
