/*
 * Carries batches of SQL to PostgreSQL over one non-blocking libpq connection and copies the
 * answers into results that own their bytes. A caller fills a batch, then run() queues every
 * statement, flushes, and reads the answers back in the order they were queued, through
 * next_result(). Each row is charged to a budget before PgResult copies it, and the typed readers
 * later decode the copies. The waits of one run share the socket's timer, so one deadline covers
 * sending and reading. An error of the connection itself sets broken_, after which run() and
 * usable() refuse the connection.
 */
#include "relay/store/postgres/pg_connection.h"

#include "http/use_tuple.h"
#include "relay/store/postgres/tcp_bytes_received.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using http::use_tuple;

// Type OIDs of the binary columns the store reads.
constexpr unsigned BOOL_OID = 16;
constexpr unsigned BYTEA_OID = 17;
constexpr unsigned INT8_OID = 20;
constexpr unsigned TEXT_OID = 25;

// Accepts null, which becomes an empty string. libpq ends its messages with a newline, which would
// otherwise land in the middle of the composed error texts.
std::string trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// ---- PgBatch

PgBatch& PgBatch::sql(const char* statement) {
  // Records where this statement's parameters begin in the shared params_ list; the calls that
  // follow raise its count. For A with two parameters and then B with one, A gets first_param 0
  // and param_count 2, B gets 2 and 1.
  statements_.push_back(Statement{statement, params_.size(), 0});
  return *this;
}

// Copies the value, so the caller's string may go away before the run. A statement must have been
// started: the count is raised on statements_.back(), which does not exist in an empty batch.
PgBatch& PgBatch::text(std::string_view value) {
  params_.push_back(Param{std::string(value), nullptr, value.size(), false});
  ++statements_.back().param_count;
  return *this;
}

// Sends the number as decimal text; the server converts it to the type it inferred for that
// parameter.
PgBatch& PgBatch::int8(std::int64_t value) {
  std::string digits = fmt::format_int(value).str();
  // Read before the move below, which leaves the string's size unspecified.
  const std::size_t length = digits.size();
  params_.push_back(Param{std::move(digits), nullptr, length, false});
  ++statements_.back().param_count;
  return *this;
}

// Keeps only the pointer and length. An empty span may carry a null pointer, which run() replaces
// before handing it to libpq.
PgBatch& PgBatch::bytes(std::span<const std::uint8_t> value) {
  params_.push_back(Param{{}, value.data(), value.size(), true});
  ++statements_.back().param_count;
  return *this;
}

// ---- PgResult

namespace {
// Values share chunks of this size; a larger one gets a chunk of its own.
constexpr std::size_t CHUNK_BYTES = 64 * 1024;
}  // namespace

std::string PgResult::error() const {
  switch (status_) {
    case Status::None: return "no result";
    case Status::Aborted: return "statement not run: an earlier statement of its pipeline failed";
    case Status::Ok:
    case Status::Failed: return error_;
  }
  return error_;
}

// Cells lie row after row: with 3 columns, row 2 column 1 is cell 2 * 3 + 1 = 7. Unlike the typed
// readers this checks no bounds, so the caller must stay below rows() and the column count.
bool PgResult::is_null(int row, int column) const {
  return cells_[static_cast<std::size_t>(row) * columns_.size() + static_cast<std::size_t>(column)].length < 0;
}

// Counts the bookkeeping as well as the bytes, so that many tiny or NULL values still use up the
// budget. With 16-byte cells, a row of 8, 16 and 100 byte values costs 48 + 124 = 172.
std::size_t PgResult::row_cost(const pg_result* result, int row) {
  const int fields = PQnfields(result);
  std::size_t cost = static_cast<std::size_t>(fields) * sizeof(Cell);
  for (int column = 0; column < fields; ++column) cost += static_cast<std::size_t>(PQgetlength(result, row, column));
  return cost;
}

// Copies a value and returns a pointer that stays valid while the result lives, also when it is
// moved: growing chunks_ moves the owning pointers, not the blocks they own.
const char* PgResult::keep(const char* data, std::size_t length) {
  if (length == 0) return "";
  // From 16,385 bytes up a value gets its own block. As shared values are therefore at most 16
  // KiB, less than that is left unused when a shared chunk is given up. chunk_end_ is untouched
  // here and still points into the older shared chunk.
  if (length > CHUNK_BYTES / 4) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(length));
    std::memcpy(chunks_.back().get(), data, length);
    return chunks_.back().get();
  }
  if (length > chunk_left_) {
    // Kept last, so that the next small value still finds its room.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(CHUNK_BYTES));
    chunk_end_ = chunks_.back().get();
    chunk_left_ = CHUNK_BYTES;
  }
  char* out = chunk_end_;
  std::memcpy(out, data, length);
  chunk_end_ += length;
  chunk_left_ -= length;
  return out;
}

// Takes the column descriptions from the first row only and relies on later rows of the statement
// having the same shape. Everything is copied, since run() clears the libpq result right after.
void PgResult::add_row(const pg_result* result, int row) {
  const int fields = PQnfields(result);
  if (columns_.empty()) {
    for (int column = 0; column < fields; ++column) {
      columns_.push_back(Column{PQftype(result, column), PQfformat(result, column), PQfname(result, column)});
    }
  }
  for (int column = 0; column < fields; ++column) {
    if (PQgetisnull(result, row, column)) {
      // libpq reports length 0 for NULL and for an empty value alike; -1 keeps the two apart.
      cells_.push_back(Cell{"", -1});
      continue;
    }
    const int length = PQgetlength(result, row, column);
    cells_.push_back(Cell{keep(PQgetvalue(result, row, column), static_cast<std::size_t>(length)), length});
  }
  ++rows_;
}

// Called once per statement, with the result that ends it. Until then the status is None and
// rows() reports 0, even though rows may already have been added.
void PgResult::finish(const pg_result* result) {
  switch (PQresultStatus(result)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK: status_ = Status::Ok; break;
    case PGRES_PIPELINE_ABORTED: status_ = Status::Aborted; break;
    default:
      status_ = Status::Failed;
      error_ = trimmed(PQresultErrorMessage(result));
      if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate_ = state;
      break;
  }
  if (status_ != Status::Ok) {
    // Rows that came before a failure mean nothing.
    cells_ = std::vector<Cell>();
    // Assigning a new vector frees the memory, where clear() would hold on to the vector's
    // capacity.
    chunks_ = std::vector<std::unique_ptr<char[]>>();
    // chunk_end_ now points into freed memory; with nothing left, keep() must open a new chunk
    // before it writes a byte.
    chunk_left_ = 0;
    rows_ = 0;
  } else if (columns_.empty()) {
    // A query without rows did not pass through add_row(), so its columns are described from the
    // final result. A command that returns no columns adds none.
    for (int column = 0; column < PQnfields(result); ++column) {
      columns_.push_back(Column{PQftype(result, column), PQfformat(result, column), PQfname(result, column)});
    }
  }
}

// The common gate of the typed readers: bounds, then type and binary format, then NULL. A failed
// result has rows() 0, so every read of it is refused here. The type must match exactly: text()
// refuses a varchar column, so the SQL has to cast. The view points into this result and must not
// outlive it.
RelayResult<std::string_view> PgResult::raw(int row, int column, unsigned type_oid, const char* type_name) const {
  if (row < 0 || column < 0 || row >= rows() || static_cast<std::size_t>(column) >= columns_.size()) {
    return RelayError::db("result has no such row or column");
  }
  const Column& described = columns_[static_cast<std::size_t>(column)];
  if (described.type_oid != type_oid || described.format != 1) {
    return RelayError::db(
        fmt::format("invalid column type at column {} ({}), expected {}", column, described.name, type_name));
  }
  const Cell& cell = cells_[static_cast<std::size_t>(row) * columns_.size() + static_cast<std::size_t>(column)];
  if (cell.length < 0) return RelayError::db(fmt::format("unexpected NULL at column {} ({})", column, described.name));
  return std::string_view(cell.data, static_cast<std::size_t>(cell.length));
}

RelayResult<std::int64_t> PgResult::int8(int row, int column) const {
  auto value = raw(row, column, INT8_OID, "bigint");
  if (!value) return value.error();
  if (value->size() != 8) return RelayError::db("bigint column of the wrong size");
  std::uint64_t bits = 0;
  // Binary integers arrive with the highest byte first: six zero bytes, then 01 02, give 1 * 256 +
  // 2 = 258. Reading through unsigned char stops bytes above 7F from being sign-extended; eight FF
  // bytes become -1 in the final cast.
  for (unsigned char byte : *value) bits = (bits << 8) | byte;
  return static_cast<std::int64_t>(bits);
}

RelayResult<bool> PgResult::boolean(int row, int column) const {
  auto value = raw(row, column, BOOL_OID, "boolean");
  if (!value) return value.error();
  if (value->size() != 1) return RelayError::db("boolean column of the wrong size");
  return (*value)[0] != 0;
}

RelayResult<std::string_view> PgResult::text(int row, int column) const { return raw(row, column, TEXT_OID, "text"); }

// A view into this result's chunks, not a copy: the result must outlive it.
RelayResult<std::span<const std::uint8_t>> PgResult::bytes(int row, int column) const {
  auto value = raw(row, column, BYTEA_OID, "bytea");
  if (!value) return value.error();
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value->data()), value->size());
}

// ---- PgConnection

// libpq owns the descriptor: the Asio object only watches it and gives it
// back unclosed.
struct PgConnection::Socket {
  Socket(asio::any_io_executor executor, int fd) : descriptor(executor, fd), timer(executor) {}
  ~Socket() { descriptor.release(); }
  asio::posix::stream_descriptor descriptor;
  // Holds the deadline of the current connect or run; each wait on the socket races against it.
  asio::steady_timer timer;
};

// Takes ownership of `conn`, which may be null: connect() wraps the handle first and checks it
// afterwards.
PgConnection::PgConnection(pg_conn* conn, PgConnectionOptions options) : conn_(conn), options_(options) {}

// The descriptor must leave the reactor before PQfinish closes it. Left to member destruction, the
// release would come after the close.
PgConnection::~PgConnection() {
  socket_.reset();
  if (conn_) PQfinish(conn_);
}

asio::awaitable<RelayResult<std::unique_ptr<PgConnection>>> PgConnection::connect(asio::any_io_executor executor,
                                                                                  std::string conninfo,
                                                                                  PgConnectionOptions options) {
  // Dead peers of idle connections are noticed by the kernel: keepalives,
  // and a send timeout. Values in `conninfo` override these (they come
  // later). A busy connection has its run's deadline.
  const char* keywords[] = {"keepalives_idle",  "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout",
                            "dbname",           nullptr};
  // An idle peer that vanishes is noticed after about 25 seconds: 10 of silence, then 3 probes 5
  // seconds apart. The send timeout is in milliseconds. `conninfo` goes in as dbname, which libpq
  // expands into its separate settings because of the final argument 1 below.
  const char* values[] = {"10", "5", "3", "30000", conninfo.c_str(), nullptr};
  const auto timeout = options.connect_timeout;
  // Owned from the start, so that each early return below also frees the libpq handle, which must
  // be finished even when connecting failed.
  std::unique_ptr<PgConnection> conn(new PgConnection(PQconnectStartParams(keywords, values, 1), options));
  if (!conn->conn_) co_return RelayError::db("out of memory for a PostgreSQL connection");
  if (PQstatus(conn->conn_) == CONNECTION_BAD) co_return RelayError::db(trimmed(PQerrorMessage(conn->conn_)));

  // One deadline for the whole attempt, however many addresses libpq tries.
  const auto deadline = Clock::now() + timeout;
  // libpq requires the first wait to be for writing, before PQconnectPoll has been called at all.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  for (;;) {
    if (polling == PGRES_POLLING_OK) break;
    if (polling == PGRES_POLLING_FAILED) co_return RelayError::db(trimmed(PQerrorMessage(conn->conn_)));
    // The socket may change while libpq tries the addresses of a host.
    const int fd = PQsocket(conn->conn_);
    if (fd < 0) co_return RelayError::db("PostgreSQL connection has no socket");
    if (!conn->socket_ || conn->socket_->descriptor.native_handle() != fd) {
      conn->socket_.reset();
      conn->socket_ = std::make_unique<Socket>(executor, fd);
    }
    auto& socket = *conn->socket_;
    // Set on every pass because the Socket may be new; the time point is the same, so the limit is
    // not extended.
    socket.timer.expires_at(deadline);
    const auto wait = polling == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                       : asio::posix::descriptor_base::wait_write;
    // Whichever finishes first cancels the other: index 0 is the socket, index 1 the timer.
    auto ready = co_await (socket.descriptor.async_wait(wait, use_tuple) || socket.timer.async_wait(use_tuple));
    if (ready.index() == 1) co_return RelayError::db(fmt::format("connection timed out after {} ms", timeout.count()));
    if (auto [ec] = std::get<0>(ready); ec) co_return RelayError::db(ec.message());
    polling = PQconnectPoll(conn->conn_);
  }
  // The server's notices (a ROLLBACK with nothing to roll back) are not
  // ours to print on standard error.
  PQsetNoticeProcessor(
      conn->conn_, [](void*, const char*) {}, nullptr);
  // Non-blocking comes first, so that queueing and flushing a pipeline cannot stall the io thread.
  // Pipeline mode needs an established, idle connection, hence its place after the polling loop.
  if (PQsetnonblocking(conn->conn_, 1) != 0 || PQenterPipelineMode(conn->conn_) != 1) {
    co_return RelayError::db(trimmed(PQerrorMessage(conn->conn_)));
  }
  co_return conn;
}

std::string PgConnection::server_text() const {
  const auto text = [](const char* value) { return value != nullptr ? value : ""; };
  return fmt::format("database '{}' on {}:{} as user '{}'", text(PQdb(conn_)), text(PQhost(conn_)), text(PQport(conn_)),
                     text(PQuser(conn_)));
}

asio::any_io_executor PgConnection::executor() const { return socket_->descriptor.get_executor(); }

// The old reactor lets go of the descriptor before the new one registers it. No wait may be
// pending. The new timer has no deadline yet; run() sets it.
void PgConnection::rebind(asio::any_io_executor executor) {
  const int fd = socket_->descriptor.release();
  socket_ = std::make_unique<Socket>(std::move(executor), fd);
}

// Marks the connection broken and builds the error in one step, so callers can return it directly.
// libpq's own message is appended when there is one.
RelayError PgConnection::failure(std::string_view what) {
  broken_ = true;
  std::string detail = trimmed(PQerrorMessage(conn_));
  return RelayError::db(detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail));
}

bool PgConnection::usable() {
  if (broken_ || running_ || PQstatus(conn_) != CONNECTION_OK) return false;
  // The server has nothing to say to an idle session of ours (we LISTEN to
  // nothing): whatever waits there is its goodbye (a restart, a terminate)
  // before the end of the stream, so the connection is given up unused.
  pollfd probe{PQsocket(conn_), POLLIN, 0};
  // A timeout of 0 returns at once. A failing poll (-1) counts the same as waiting input: the
  // connection is given up for good.
  if (::poll(&probe, 1, 0) != 0) broken_ = true;
  return !broken_;
}

RelayError PgConnection::late(const PgDeadline& deadline) {
  broken_ = true;
  return RelayError::db(fmt::format("no answer from PostgreSQL within {} ms", deadline.timeout.count()));
}

// Without a count from the start of the run, or without one now, this check is skipped and only
// the charge per row applies. With the default budget, 268,435,456 bytes since the start still
// pass and one more fails.
std::optional<RelayError> PgConnection::over_budget() {
  if (!received_at_start_) return std::nullopt;
  const auto now = tcp_bytes_received(PQsocket(conn_));
  if (!now || *now - *received_at_start_ <= options_.max_reply_bytes) return std::nullopt;
  broken_ = true;
  return RelayError::db(fmt::format("a PostgreSQL reply exceeds {} bytes", options_.max_reply_bytes));
}

asio::awaitable<RelayResult<void>> PgConnection::flush(const PgDeadline& deadline) {
  auto& socket = *socket_;
  for (;;) {
    // PQflush returns 0 when all is sent, 1 when the socket would block and -1 on error.
    const int pending = PQflush(conn_);
    if (pending == 0) co_return RelayResult<void>{};
    if (pending < 0) co_return failure("sending to PostgreSQL failed");
    // The server may be blocked writing results that we have not read yet:
    // read while waiting to write, or both sides would wait forever.
    auto ready = co_await (socket.descriptor.async_wait(asio::posix::descriptor_base::wait_write, use_tuple) ||
                           socket.descriptor.async_wait(asio::posix::descriptor_base::wait_read, use_tuple) ||
                           socket.timer.async_wait(use_tuple));
    if (ready.index() == 2) co_return late(deadline);
    const auto [ec] = ready.index() == 0 ? std::get<0>(ready) : std::get<1>(ready);
    if (ec) co_return failure(ec.message());
    if (ready.index() == 1 && PQconsumeInput(conn_) == 0) co_return failure("reading from PostgreSQL failed");
    if (auto over = over_budget()) co_return *over;
  }
}

// Waits until libpq holds a complete result, as PQgetResult would block before that. A null
// pointer is a success value here: it ends a statement's results. The caller owns the result and
// must PQclear it.
asio::awaitable<RelayResult<pg_result*>> PgConnection::next_result(const PgDeadline& deadline) {
  auto& socket = *socket_;
  while (PQisBusy(conn_)) {
    auto ready = co_await (socket.descriptor.async_wait(asio::posix::descriptor_base::wait_read, use_tuple) ||
                           socket.timer.async_wait(use_tuple));
    if (ready.index() == 1) co_return late(deadline);
    if (auto [ec] = std::get<0>(ready); ec) co_return failure(ec.message());
    if (PQconsumeInput(conn_) == 0) co_return failure("reading from PostgreSQL failed");
    if (auto over = over_budget()) co_return *over;
  }
  co_return PQgetResult(conn_);
}

// Queues preparations and executions, sends them behind one sync, then reads the answers in the
// same order. An empty batch sends just the sync and returns no results.
asio::awaitable<RelayResult<std::vector<PgResult>>> PgConnection::run(const PgBatch& batch, PgDeadline deadline) {
  if (broken_) co_return RelayError::db("PostgreSQL connection is broken");
  // Cleared only when the run ends in step. After an error, or when the coroutine is destroyed
  // midway, it stays true and usable() refuses the connection.
  running_ = true;
  socket_->timer.expires_at(deadline.at);
  received_at_start_ = tcp_bytes_received(PQsocket(conn_));
  charged_ = 0;

  // What each result answers: a statement's preparation (not returned) or
  // its execution.
  std::vector<bool> is_prepare;
  // Held apart from prepared_ until the server confirms each one. On a fresh connection the batch
  // A, A, B queues prepare A, run A, run A, prepare B, run B: two entries here, five in is_prepare
  // and three results returned.
  std::vector<Prepared> newly_prepared;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  const auto find = [](std::vector<Prepared>& list, const char* sql) {
    return std::find_if(list.begin(), list.end(), [sql](const Prepared& p) { return p.sql == sql; });
  };
  for (const auto& statement : batch.statements_) {
    // Points into one of the two vectors, so it holds only for this pass: a later push_back may
    // move the names.
    const std::string* name = nullptr;
    if (auto known = find(prepared_, statement.sql); known != prepared_.end()) {
      name = &known->name;
    } else if (auto queued = find(newly_prepared, statement.sql); queued != newly_prepared.end()) {
      name = &queued->name;
    } else {
      // Names are not reused, even after a failed preparation, so a retry cannot collide with a
      // name the server already knows.
      newly_prepared.push_back(Prepared{statement.sql, fmt::format("s{}", next_name_++)});
      name = &newly_prepared.back().name;
      if (PQsendPrepare(conn_, name->c_str(), statement.sql, 0, nullptr) != 1) {
        co_return failure("queueing a statement failed");
      }
      is_prepare.push_back(true);
    }
    values.clear();
    lengths.clear();
    formats.clear();
    for (std::size_t i = 0; i < statement.param_count; ++i) {
      const auto& param = batch.params_[statement.first_param + i];
      // An empty bytea still needs a non-null pointer (null means SQL NULL).
      const char* data = param.binary ? reinterpret_cast<const char*>(param.data) : param.owned.c_str();
      values.push_back(data ? data : "");
      // Counts for binary parameters only; libpq reads text parameters up to their terminating
      // zero.
      lengths.push_back(static_cast<int>(param.length));
      formats.push_back(param.binary ? 1 : 0);
    }
    // The final 1 asks for binary results, which raw() insists on. libpq copies the values into
    // its send buffer, so the scratch vectors can be reused for the next statement.
    if (PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(values.size()), values.data(), lengths.data(),
                            formats.data(), 1) != 1) {
      co_return failure("queueing a statement failed");
    }
    is_prepare.push_back(false);
  }
  // After a failing statement the server skips everything up to this sync. It also ends the
  // implicit transaction of statements sent without an explicit BEGIN.
  if (PQpipelineSync(conn_) != 1) co_return failure("queueing a pipeline sync failed");
  if (auto sent = co_await flush(deadline); !sent) co_return sent.error();

  std::vector<PgResult> results;
  results.reserve(batch.size());
  std::size_t prepare_index = 0;
  for (const bool prepare : is_prepare) {
    // Rows one at a time, each charged before it is kept (refused by libpq
    // for a preparation, which has none).
    if (!prepare) PQsetSingleRowMode(conn_);
    PgResult answer;
    bool ended = false;
    for (;;) {
      auto next = co_await next_result(deadline);
      if (!next) co_return next.error();
      std::unique_ptr<pg_result, void (*)(pg_result*)> result(*next, PQclear);
      if (!result) break;  // the statement's results end with a null result
      // Anything after the closing result means that answers and statements no longer line up.
      if (ended) co_return failure("PostgreSQL sent more than one result for a statement");
      const auto status = PQresultStatus(result.get());
      // In single-row mode each row arrives as its own SINGLE_TUPLE result, and a TUPLES_OK result
      // without rows closes the query.
      if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(result.get()); ++row) {
          const std::size_t cost = PgResult::row_cost(result.get(), row);
          // charged_ does not exceed the budget, so the subtraction cannot wrap, whereas adding a
          // huge cost could. With a budget of 1000 and 900 charged, a row costing 100 passes and
          // 101 fails.
          if (cost > options_.max_reply_bytes - charged_) {
            broken_ = true;
            co_return RelayError::db(fmt::format("a PostgreSQL reply exceeds {} bytes", options_.max_reply_bytes));
          }
          charged_ += cost;
          answer.add_row(result.get(), row);
        }
      }
      if (status != PGRES_SINGLE_TUPLE) {
        answer.finish(result.get());
        ended = true;
      }
    }
    if (!ended) co_return failure("PostgreSQL sent no result for a statement");
    if (prepare) {
      // Remembered only once the server accepted it; otherwise a later run prepares it again. The
      // index advances either way, to stay in step with newly_prepared.
      if (answer.ok()) prepared_.push_back(std::move(newly_prepared[prepare_index]));
      ++prepare_index;
    } else {
      results.push_back(std::move(answer));
    }
  }
  // The sync has an answer of its own. Left unread, it would be taken for the first answer of the
  // next run.
  auto sync = co_await next_result(deadline);
  if (!sync) co_return sync.error();
  const bool synced = *sync && PQresultStatus(*sync) == PGRES_PIPELINE_SYNC;
  if (*sync) PQclear(*sync);
  if (!synced) co_return failure("PostgreSQL pipeline out of step");
  running_ = false;
  co_return results;
}

}  // namespace tarnwick::relay
