// PgConnection: one libpq connection driven by Asio. Its socket is watched by
// the runtime's reactor and libpq runs non-blocking, so no io thread ever
// waits on PostgreSQL. Every statement is sent in pipeline mode: a PgBatch of
// any length costs one round trip.
//
// Deadlines: every run has one (PgDeadline). A run not answered whole by
// then fails with RelayError::Db "no answer from PostgreSQL within N ms"
// and leaves the connection broken: its answer may still come, so it is
// never used again.
//
// Reply budget: left to itself libpq keeps a statement's whole result, as
// many rows as the server sends. Here every statement runs in single-row
// mode and each row is copied out as it arrives, charged (its values and
// cells) to the run's budget, max_reply_bytes. libpq still holds one
// protocol message (a row) whole before handing it over, and takes any
// length a server announces (up to 2 GiB), growing as the bytes arrive: so
// the bytes the kernel took in for the run (TCP) count against the same
// budget too, checked after each read. libpq reads a long message for as
// long as bytes are waiting, so a server that sends faster than the relay
// reads can overrun the budget by what one read takes in. Past it:
// RelayError::Db "a PostgreSQL reply exceeds N bytes", the connection
// broken.
//
// Threading contract: a connection is used by one coroutine at a time (the
// pool hands it out exclusively); it may move between io threads between
// operations.
#pragma once

#include "relay/base/relay_error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace tarnwick::relay {

// Statements and their parameters, sent as one pipeline. Statement texts must
// be string literals (or otherwise outlive the connection): each is prepared
// once per connection, keyed by its address. Parameters go as text, except
// bytes (bytea, binary); results always come back in binary.
class PgBatch {
 public:
  // Starts a statement; the parameters added next are its $1, $2, ...
  PgBatch& sql(const char* statement);
  PgBatch& text(std::string_view value);
  PgBatch& int8(std::int64_t value);
  // Referenced, not copied: must outlive the run.
  PgBatch& bytes(std::span<const std::uint8_t> value);

  std::size_t size() const { return statements_.size(); }
  bool empty() const { return statements_.empty(); }

 private:
  friend class PgConnection;
  struct Param {
    std::string owned;
    const std::uint8_t* data = nullptr;  // bytes() only
    std::size_t length = 0;
    bool binary = false;
  };
  struct Statement {
    const char* sql;
    std::size_t first_param;
    std::size_t param_count;
  };
  std::vector<Statement> statements_;
  std::vector<Param> params_;
};

// When a run must be answered, and how long that was (for the error text).
struct PgDeadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds timeout;
  static PgDeadline after(std::chrono::milliseconds timeout) {
    return {std::chrono::steady_clock::now() + timeout, timeout};
  }
};

struct PgConnectionOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // What one run's answers may hold (see above).
  std::size_t max_reply_bytes = std::size_t{256} << 20;
};

// One statement's result (binary format), copied out of libpq: it owns its
// rows. A failed statement has ok() false and its error text; statements
// after a failure in the same pipeline are "aborted" (not run).
class PgResult {
 public:
  PgResult() = default;
  PgResult(PgResult&&) noexcept = default;
  PgResult& operator=(PgResult&&) noexcept = default;
  PgResult(const PgResult&) = delete;  // its cells point into its own chunks
  PgResult& operator=(const PgResult&) = delete;

  bool ok() const { return status_ == Status::Ok; }
  bool aborted() const { return status_ == Status::Aborted; }
  std::string error() const;
  // A failed statement's SQLSTATE (five characters); empty otherwise.
  const std::string& sqlstate() const { return sqlstate_; }
  int rows() const { return ok() ? rows_ : 0; }
  bool is_null(int row, int column) const;
  // Column readers check the column's type and size: RelayError::Db
  // otherwise.
  RelayResult<std::int64_t> int8(int row, int column) const;
  RelayResult<bool> boolean(int row, int column) const;
  RelayResult<std::string_view> text(int row, int column) const;
  RelayResult<std::span<const std::uint8_t>> bytes(int row, int column) const;

 private:
  friend class PgConnection;
  enum class Status { None, Ok, Aborted, Failed };
  struct Column {
    unsigned type_oid;
    int format;
    std::string name;
  };
  struct Cell {
    const char* data;
    int length;  // negative: NULL
  };
  // What copying row `row` of `result` costs.
  static std::size_t row_cost(const pg_result* result, int row);
  void add_row(const pg_result* result, int row);
  // The statement's end: its status and error text.
  void finish(const pg_result* result);
  const char* keep(const char* data, std::size_t length);
  RelayResult<std::string_view> raw(int row, int column, unsigned type_oid, const char* type_name) const;

  Status status_ = Status::None;
  std::string error_;
  std::string sqlstate_;
  std::vector<Column> columns_;
  std::vector<Cell> cells_;  // row after row
  int rows_ = 0;
  // The values' bytes, in chunks that never move.
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* chunk_end_ = nullptr;
  std::size_t chunk_left_ = 0;
};

class PgConnection {
 public:
  // Connects to `conninfo` (a libpq URI or key=value text) within
  // options.connect_timeout, on a socket watched by `executor`'s reactor.
  // RelayError::Db with libpq's message on failure.
  static boost::asio::awaitable<RelayResult<std::unique_ptr<PgConnection>>> connect(
      boost::asio::any_io_executor executor, std::string conninfo, PgConnectionOptions options);

  ~PgConnection();
  PgConnection(const PgConnection&) = delete;

  // The database, server and user this connection reached, as libpq
  // resolved them: "database 'tarnwick' on db.example:5432 as user
  // 'tarnwick'" (a Unix socket shows as its directory).
  std::string server_text() const;
  PgConnection& operator=(const PgConnection&) = delete;

  // Sends the whole batch, then reads one result per statement. A failing
  // statement does not fail the run: it shows in its result. RelayError::Db
  // when the connection itself fails (closed, reset, protocol error, the
  // deadline, the reply budget); the connection is then broken for good.
  boost::asio::awaitable<RelayResult<std::vector<PgResult>>> run(const PgBatch& batch, PgDeadline deadline);

  // False once the connection failed, or when the server has sent anything
  // while it sat idle (its goodbye before closing; checked without waiting).
  bool usable();
  // The executor whose reactor watches the socket. A connection used from
  // another io thread is moved there first (rebind: the socket leaves one
  // reactor for the other), so that the socket's readiness does not wake a
  // second thread on every round trip.
  boost::asio::any_io_executor executor() const;
  void rebind(boost::asio::any_io_executor executor);

  // A run was left unfinished (its coroutine ended mid-way): the protocol
  // state is unknown and the connection must not be reused.
  bool interrupted() const { return running_; }

 private:
  struct Socket;
  PgConnection(pg_conn* conn, PgConnectionOptions options);
  struct Prepared {
    const char* sql;  // by address
    std::string name;
  };
  boost::asio::awaitable<RelayResult<void>> flush(const PgDeadline& deadline);
  boost::asio::awaitable<RelayResult<pg_result*>> next_result(const PgDeadline& deadline);
  // What came after input was taken in: the reply's budget, or nothing.
  std::optional<RelayError> over_budget();
  RelayError failure(std::string_view what);
  RelayError late(const PgDeadline& deadline);

  pg_conn* conn_ = nullptr;
  PgConnectionOptions options_;
  std::optional<std::uint64_t> received_at_start_;  // TCP bytes in when the run began
  std::size_t charged_ = 0;                         // the run's rows so far
  std::unique_ptr<Socket> socket_;
  std::vector<Prepared> prepared_;  // statements prepared on this connection
  unsigned next_name_ = 0;
  bool broken_ = false;
  bool running_ = false;
};

}  // namespace tarnwick::relay
