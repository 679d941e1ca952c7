// The pull of the PostgreSQL engine: one REPEATABLE READ transaction in
// one round trip (the token check unless the vault's registration was seen
// before, every part of the answer, COMMIT); a refused token skips the
// reads, and its ROLLBACK is a second round trip. The keep and page rules
// are the store's shared ones (reads.h): the checkpoints' are applied in
// SQL, the ops' there and again here; payloads are opened only for rows
// they keep.
#include "relay/store/postgres/pg_sql.h"
#include "relay/store/postgres/pg_store.h"

#include "core/crypto/constant_time.h"
#include "http/utf8.h"

#include <fmt/format.h>

#include <limits>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

// A PostgreSQL array literal of bytea values, each in hex ("\\x..." once
// the array's own escaping is undone).
std::string bytea_array(const std::vector<std::string_view>& items) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += "\"\\\\x";
    for (unsigned char c : items[i]) {
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string int8_array(const std::vector<std::int64_t>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += fmt::format_int(items[i]).c_str();
  }
  out += '}';
  return out;
}

RelayResult<std::string_view> id_column(const PgResult& result, int row, int column) {
  auto raw = result.bytes(row, column);
  if (!raw) return raw.error();
  const std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!http::is_utf8(text)) return RelayError::db(fmt::format("invalid UTF-8 text at column {}", column));
  return text;
}

RelayResult<std::uint64_t> seq_column(const PgResult& result, int row, int column) {
  auto value = result.int8(row, column);
  if (!value) return value.error();
  if (*value < 0) return RelayError::db(fmt::format("integral value out of range at column {}", column));
  return static_cast<std::uint64_t>(*value);
}

RelayResult<std::uint64_t> bits_column(const PgResult& result, int row, int column) {
  auto value = result.int8(row, column);
  if (!value) return value.error();
  return static_cast<std::uint64_t>(*value);
}

// Rows of (id, number, payload) with every row kept: snapshots, approvals
// and audits.
template <class Record>
RelayResult<std::vector<Record>> all_rows(const PgResult& result, const StorageKey& key, const http::Uuid& vault,
                                          RecordKind kind) {
  if (!result.ok()) return RelayError::db(result.error());
  std::vector<Record> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    auto id = id_column(result, row, 0);
    if (!id) return id.error();
    auto number = bits_column(result, row, 1);
    if (!number) return number.error();
    auto sealed = result.bytes(row, 2);
    if (!sealed) return sealed.error();
    auto payload = open_envelope(key, vault, kind, *sealed);
    if (!payload) return payload.error();
    out.push_back(Record{std::string(*id), *number, std::move(*payload)});
  }
  return out;
}

}  // namespace

asio::awaitable<RelayResult<std::string>> PgStore::pull(const http::Uuid& vault, std::string_view token_hash,
                                                        const PullFilter& filter, const PullAnswer& answer) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return lease.error();
  auto response = co_await read_pull(*lease, vault, token_hash, filter);
  if (!response) {
    // A read transaction has nothing to keep; a connection left mid-way is
    // dropped by its lease.
    PgBatch end;
    end.sql(pg_sql::ROLLBACK);
    (void)co_await lease->run(end);
    co_return response.error();
  }
  co_return answer(*response);
}

asio::awaitable<RelayResult<PullOpsResponse>> PgStore::read_pull(PgPool::Lease& lease, const http::Uuid& vault,
                                                                 std::string_view token_hash,
                                                                 const PullFilter& filter) {
  const bool check_token = !tokens_.matches(vault, token_hash);
  const std::string vault_text = vault.to_string();

  // The since maps narrow the rows sent.
  std::vector<std::string_view> since_ids;
  std::vector<std::int64_t> since_numbers;
  for (const auto& [device, seq] : filter.since) {
    since_ids.push_back(device);
    since_numbers.push_back(static_cast<std::int64_t>(std::min(seq, MAX_STORED_SEQ)));
  }
  std::vector<std::string_view> checkpoint_ids;
  std::vector<std::int64_t> checkpoint_numbers;
  for (const auto& [device, timestamp] : filter.checkpoint_since) {
    checkpoint_ids.push_back(device);
    checkpoint_numbers.push_back(static_cast<std::int64_t>(timestamp));  // compared as unsigned
  }

  PgBatch reads;
  reads.sql(pg_sql::BEGIN_SNAPSHOT);
  if (check_token) reads.sql(pg_sql::CHECK_TOKEN).text(vault_text).text(token_hash);
  const std::size_t first_read = reads.size();
  if (!filter.checkpoints_only) {
    reads.sql(pg_sql::READ_OPS).text(vault_text).text(bytea_array(since_ids)).text(int8_array(since_numbers));
    reads.sql(pg_sql::READ_VERSION_VECTOR).text(vault_text);
  }
  reads.sql(pg_sql::READ_CHECKPOINT_PAGE)
      .text(vault_text)
      .text(bytea_array(checkpoint_ids))
      .text(int8_array(checkpoint_numbers))
      .int8(static_cast<std::int64_t>(checkpoint_page::MAX_ITEMS))
      .int8(static_cast<std::int64_t>(checkpoint_page::MAX_BYTES));
  if (!filter.checkpoints_only) {
    reads.sql(pg_sql::READ_LATEST_SNAPSHOTS).text(vault_text);
    reads.sql(pg_sql::READ_APPROVALS).text(vault_text);
    reads.sql(pg_sql::READ_AUDITS).text(vault_text);
  }
  reads.sql(pg_sql::COMMIT);
  auto read = co_await lease.run(reads);
  if (!read) co_return read.error();
  if (check_token && !(*read)[1].ok() && (*read)[1].sqlstate() == pg_sql::UNAUTHORIZED_STATE) {
    co_return RelayError::unauthorized();
  }
  for (const auto& result : *read) {
    if (!result.ok()) co_return RelayError::db(result.error());
  }
  if (check_token) tokens_.remember(vault, token_hash);
  std::size_t next = first_read;
  PullOpsResponse out;

  if (!filter.checkpoints_only) {
    const PgResult& ops = (*read)[next++];
    const KeepTest keep = keep_after(filter.since);
    for (int row = 0; row < ops.rows(); ++row) {
      auto device = id_column(ops, row, 0);
      if (!device) co_return device.error();
      auto seq = seq_column(ops, row, 1);
      if (!seq) co_return seq.error();
      auto sealed = ops.bytes(row, 2);
      if (!sealed) co_return sealed.error();
      if (!keep(*device, *seq)) continue;
      auto payload = open_envelope(key_, vault, RecordKind::Ops, *sealed);
      if (!payload) co_return payload.error();
      out.ops.push_back(RelayOp{std::string(*device), *seq, std::move(*payload)});
    }
    const PgResult& vector = (*read)[next++];
    for (int row = 0; row < vector.rows(); ++row) {
      auto device = id_column(vector, row, 0);
      if (!device) co_return device.error();
      auto max_seq = seq_column(vector, row, 1);
      if (!max_seq) co_return max_seq.error();
      out.version_vector[std::string(*device)] = *max_seq;
    }
  }

  // The page, then at most one row without a payload: that more follow.
  const PgResult& page = (*read)[next++];
  for (int row = 0; row < page.rows(); ++row) {
    if (page.is_null(row, 2)) {
      out.checkpoints_has_more = true;
      break;
    }
    auto device = id_column(page, row, 0);
    if (!device) co_return device.error();
    auto timestamp = bits_column(page, row, 1);
    if (!timestamp) co_return timestamp.error();
    auto sealed = page.bytes(row, 2);
    if (!sealed) co_return sealed.error();
    auto device_seq = bits_column(page, row, 3);
    if (!device_seq) co_return device_seq.error();
    auto payload = open_envelope(key_, vault, RecordKind::Checkpoints, *sealed);
    if (!payload) co_return payload.error();
    out.checkpoints.push_back(RelayCheckpoint{std::string(*device), *timestamp, std::move(*payload), *device_seq});
  }

  if (!filter.checkpoints_only) {
    auto snapshots = all_rows<RelaySnapshot>((*read)[next++], key_, vault, RecordKind::Snapshots);
    if (!snapshots) co_return snapshots.error();
    out.snapshots = std::move(*snapshots);
    auto approvals = all_rows<RelayApproval>((*read)[next++], key_, vault, RecordKind::Approvals);
    if (!approvals) co_return approvals.error();
    out.approvals = std::move(*approvals);
    auto audits = all_rows<RelayAudit>((*read)[next++], key_, vault, RecordKind::Audits);
    if (!audits) co_return audits.error();
    out.audits = std::move(*audits);
  }
  co_return out;
}

}  // namespace tarnwick::relay
