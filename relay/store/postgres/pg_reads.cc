// The pull of the PostgreSQL engine: one REPEATABLE READ transaction in
// two round trips (the token check, unless the vault's registration was
// seen before, with the version vector, the checkpoints' lengths and the
// size of every other part of the answer; the payloads of every part and
// COMMIT). Nothing with a payload is fetched before the answer's shape is
// admitted; a refused token skips the rest of its round trip. The keep and
// page rules are the store's shared ones (reads.h); payloads are opened
// only for rows they keep.
#include "relay/store/postgres/pg_sql.h"
#include "relay/store/postgres/pg_store.h"
#include "relay/store/previous_key.h"

#include "http/utf8.h"

#include <fmt/format.h>

#include <algorithm>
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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Rows of (id, number, payload) with every row kept: snapshots, approvals
// and audits.
template <class Record>
RelayResult<std::vector<Record>> all_rows(const PgResult& result, const SharedStorageKey& key,
                                          const std::optional<SharedStorageKey>& previous, const http::Uuid& vault,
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
    auto payload = open_envelope_either(key, previous, vault, kind, *sealed);
    if (!payload) return payload.error();
    out.push_back(Record{std::string(*id), *number, std::move(*payload)});
  }
  return out;
}

// Adds one row of a TARNWICK_PG_SHAPE statement to `shape`; the largest
// payload so far in `largest`.
RelayResult<void> add_shape(const PgResult& result, AnswerShape& shape, std::uint64_t& largest) {
  if (result.rows() != 1) return RelayError::db("a shape query returned no row");
  std::uint64_t columns[4];
  for (int column = 0; column < 4; ++column) {
    auto value = seq_column(result, 0, column);
    if (!value) return value.error();
    columns[column] = *value;
  }
  shape.records += columns[0];
  shape.id_bytes += columns[1];
  shape.payload_bytes += columns[2];
  largest = std::max(largest, columns[3]);
  return {};
}

}  // namespace

asio::awaitable<RelayResult<std::optional<http::ResponseText>>> PgStore::pull(http::Uuid vault, std::string token_hash,
                                                                              PullFilter filter, PullAnswer answer) {
  auto lease = co_await pool_->acquire();
  if (!lease) co_return lease.error();
  auto response = co_await read_pull(*lease, vault, token_hash, filter, answer.admit);
  if (!response || !*response) {
    // A read transaction has nothing to keep; a connection left mid-way is
    // dropped by its lease.
    PgBatch end;
    end.sql(pg_sql::ROLLBACK);
    (void)co_await lease->run(end);
    if (!response) co_return response.error();
    co_return std::nullopt;
  }
  co_return answer.encode(**response);
}

asio::awaitable<RelayResult<std::optional<PullOpsResponse>>> PgStore::read_pull(PgPool::Lease& lease,
                                                                                const http::Uuid& vault,
                                                                                std::string_view token_hash,
                                                                                const PullFilter& filter,
                                                                                const AdmitTest& admit) {
  const std::string vault_text = vault.to_string();

  // The since map narrows the rows sent.
  std::vector<std::string_view> since_ids;
  std::vector<std::int64_t> since_numbers;
  for (const auto& [device, seq] : filter.since) {
    since_ids.push_back(device);
    since_numbers.push_back(static_cast<std::int64_t>(std::min(seq, MAX_STORED_SEQ)));
  }
  const std::string since_id_array = bytea_array(since_ids);
  const std::string since_number_array = int8_array(since_numbers);

  // What the answer will hold, from stored lengths: the version vector, the
  // checkpoint page and the size of everything else.
  PgBatch sizes;
  sizes.sql(pg_sql::BEGIN_SNAPSHOT);
  sizes.sql(pg_sql::CHECK_TOKEN).text(vault_text).text(token_hash);
  const std::size_t first_size = sizes.size();
  if (!filter.checkpoints_only) {
    sizes.sql(pg_sql::SHAPE_OPS).text(vault_text).text(since_id_array).text(since_number_array);
    sizes.sql(pg_sql::READ_VERSION_VECTOR).text(vault_text);
  }
  sizes.sql(pg_sql::READ_CHECKPOINT_INDEX).text(vault_text);
  if (!filter.checkpoints_only) {
    sizes.sql(pg_sql::SHAPE_LATEST_SNAPSHOTS).text(vault_text);
    sizes.sql(pg_sql::SHAPE_APPROVALS).text(vault_text);
    sizes.sql(pg_sql::SHAPE_AUDITS).text(vault_text);
  }
  auto sized = co_await lease.run(sizes);
  if (!sized) co_return sized.error();
  if (!(*sized)[1].ok() && (*sized)[1].sqlstate() == pg_sql::UNAUTHORIZED_STATE) {
    co_return RelayError::unauthorized();
  }
  for (const auto& result : *sized) {
    if (!result.ok()) co_return RelayError::db(result.error());
  }
  std::size_t next = first_size;
  PullOpsResponse out;
  AnswerShape shape;
  std::uint64_t largest = 0;
  if (!filter.checkpoints_only) {
    if (auto added = add_shape((*sized)[next++], shape, largest); !added) co_return added.error();
    const PgResult& vector = (*sized)[next++];
    for (int row = 0; row < vector.rows(); ++row) {
      auto device = id_column(vector, row, 0);
      if (!device) co_return device.error();
      auto max_seq = seq_column(vector, row, 1);
      if (!max_seq) co_return max_seq.error();
      out.version_vector[std::string(*device)] = *max_seq;
    }
  }

  // The page, decided on the stored plaintext lengths; the first kept
  // checkpoint is always taken, however large.
  const PgResult& index = (*sized)[next++];
  const KeepTest keep_checkpoint = keep_after(filter.checkpoint_since);
  std::vector<std::string_view> page_ids;
  std::vector<std::int64_t> page_timestamps;
  std::uint64_t taken_bytes = 0;
  for (int row = 0; row < index.rows(); ++row) {
    auto device = id_column(index, row, 0);
    if (!device) co_return device.error();
    auto timestamp = bits_column(index, row, 1);
    if (!timestamp) co_return timestamp.error();
    auto length = seq_column(index, row, 2);
    if (!length) co_return length.error();
    auto stored_length = seq_column(index, row, 3);
    if (!stored_length) co_return stored_length.error();
    if (!keep_checkpoint(*device, *timestamp)) continue;
    if (!page_ids.empty() && checkpoint_page_full(page_ids.size(), taken_bytes, *length)) {
      out.checkpoints_has_more = true;
      break;
    }
    taken_bytes = saturating_add(taken_bytes, *length);
    page_ids.push_back(*device);
    page_timestamps.push_back(static_cast<std::int64_t>(*timestamp));
    shape.add(device->size(), *stored_length);
    largest = std::max(largest, *stored_length);
  }
  if (!filter.checkpoints_only) {
    for (int i = 0; i < 3; ++i) {
      if (auto added = add_shape((*sized)[next++], shape, largest); !added) co_return added.error();
    }
  }
  // libpq holds every row of the reads at once, and the cipher one more
  // payload while it opens it.
  shape.read_buffer_bytes = saturating_add(shape.payload_bytes, largest);
  if (admit && !admit(shape)) co_return std::nullopt;

  PgBatch reads;
  if (!filter.checkpoints_only) {
    reads.sql(pg_sql::READ_OPS).text(vault_text).text(since_id_array).text(since_number_array);
    reads.sql(pg_sql::READ_LATEST_SNAPSHOTS).text(vault_text);
    reads.sql(pg_sql::READ_APPROVALS).text(vault_text);
    reads.sql(pg_sql::READ_AUDITS).text(vault_text);
  }
  if (!page_ids.empty()) {
    reads.sql(pg_sql::READ_CHECKPOINT_PAGE)
        .text(vault_text)
        .text(bytea_array(page_ids))
        .text(int8_array(page_timestamps));
  }
  reads.sql(pg_sql::COMMIT);
  auto read = co_await lease.run(reads);
  if (!read) co_return read.error();
  for (const auto& result : *read) {
    if (!result.ok()) co_return RelayError::db(result.error());
  }
  next = 0;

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
      auto payload = open_envelope_either(key_, previous_key_, vault, RecordKind::Ops, *sealed);
      if (!payload) co_return payload.error();
      out.ops.push_back(RelayOp{std::string(*device), *seq, std::move(*payload)});
    }
    auto snapshots = all_rows<RelaySnapshot>((*read)[next++], key_, previous_key_, vault, RecordKind::Snapshots);
    if (!snapshots) co_return snapshots.error();
    out.snapshots = std::move(*snapshots);
    auto approvals = all_rows<RelayApproval>((*read)[next++], key_, previous_key_, vault, RecordKind::Approvals);
    if (!approvals) co_return approvals.error();
    out.approvals = std::move(*approvals);
    auto audits = all_rows<RelayAudit>((*read)[next++], key_, previous_key_, vault, RecordKind::Audits);
    if (!audits) co_return audits.error();
    out.audits = std::move(*audits);
  }
  if (!page_ids.empty()) {
    const PgResult& page = (*read)[next++];
    for (int row = 0; row < page.rows(); ++row) {
      auto device = id_column(page, row, 0);
      if (!device) co_return device.error();
      auto timestamp = bits_column(page, row, 1);
      if (!timestamp) co_return timestamp.error();
      auto sealed = page.bytes(row, 2);
      if (!sealed) co_return sealed.error();
      auto device_seq = bits_column(page, row, 3);
      if (!device_seq) co_return device_seq.error();
      auto payload = open_envelope_either(key_, previous_key_, vault, RecordKind::Checkpoints, *sealed);
      if (!payload) co_return payload.error();
      out.checkpoints.push_back(RelayCheckpoint{std::string(*device), *timestamp, std::move(*payload), *device_seq});
    }
  }
  co_return out;
}

}  // namespace tarnwick::relay
