// PgConnection: one libpq connection driven by Asio. Its socket is watched by
// the runtime's reactor and libpq runs non-blocking, so no io thread ever
// waits on PostgreSQL. Every statement is sent in pipeline mode: a PgBatch of
// any length costs one round trip.
//
// Threading contract: a connection is used by one coroutine at a time (the
// pool hands it out exclusively); it may move between io threads between
// operations.
#pragma once

#include "relay/server/relay_error.h"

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

// One statement's result (binary format). A failed statement has ok() false
// and its error text; statements after a failure in the same pipeline are
// "aborted" (not run).
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result);
  PgResult(PgResult&&) noexcept;
  PgResult& operator=(PgResult&&) noexcept;
  ~PgResult();

  bool ok() const;
  bool aborted() const;
  std::string error() const;
  int rows() const;
  bool is_null(int row, int column) const;
  // Column readers check the column's type and size: RelayError::Db
  // otherwise.
  RelayResult<std::int64_t> int8(int row, int column) const;
  RelayResult<bool> boolean(int row, int column) const;
  RelayResult<std::string_view> text(int row, int column) const;
  RelayResult<std::span<const std::uint8_t>> bytes(int row, int column) const;

 private:
  RelayResult<std::string_view> raw(int row, int column, unsigned type_oid, const char* type_name) const;
  pg_result* result_ = nullptr;
};

class PgConnection {
 public:
  // Connects to `conninfo` (a libpq URI or key=value text) within `timeout`,
  // on a socket watched by `executor`'s reactor. RelayError::Db with libpq's
  // message on failure.
  static boost::asio::awaitable<RelayResult<std::unique_ptr<PgConnection>>> connect(
      boost::asio::any_io_executor executor, std::string conninfo, std::chrono::milliseconds timeout);

  ~PgConnection();
  PgConnection(const PgConnection&) = delete;

  // The database, server and user this connection reached, as libpq
  // resolved them: "database 'tarnwick' on db.example:5432 as user
  // 'tarnwick'" (a Unix socket shows as its directory).
  std::string server_text() const;
  PgConnection& operator=(const PgConnection&) = delete;

  // Sends the whole batch, then reads one result per statement. A failing
  // statement does not fail the run: it shows in its result. RelayError::Db
  // when the connection itself fails (closed, reset, protocol error); the
  // connection is then broken for good. A dead server is noticed through TCP
  // keepalives and a send timeout (set at connect), not a timer per run.
  boost::asio::awaitable<RelayResult<std::vector<PgResult>>> run(const PgBatch& batch);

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
  explicit PgConnection(pg_conn* conn);
  struct Prepared {
    const char* sql;  // by address
    std::string name;
  };
  boost::asio::awaitable<RelayResult<void>> flush();
  boost::asio::awaitable<RelayResult<pg_result*>> next_result();
  RelayError failure(std::string_view what);

  pg_conn* conn_ = nullptr;
  std::unique_ptr<Socket> socket_;
  std::vector<Prepared> prepared_;  // statements prepared on this connection
  unsigned next_name_ = 0;
  bool broken_ = false;
  bool running_ = false;
};

}  // namespace tarnwick::relay
