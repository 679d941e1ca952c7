/*
 * Creates and drops throwaway databases on a PostgreSQL server through libpq. Each statement gets
 * a connection of its own, closed before the helper returns, so no session state carries over
 * between calls. PostgresDatabase does both its create and its drop through the server's URI and
 * hands tests a second URI, derived by swapping the database name.
 */
#include "tests/integration/postgres_database.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Connection connect(const std::string& uri) {
  // expand_dbname lets the URI carry everything; the timeout bounds a
  // server that accepts and then says nothing.
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {uri.c_str(), "10", nullptr};
  // libpq returns a handle even when connecting fails; it holds the error text and must still be
  // finished. Null means only that memory ran out.
  Connection conn(PQconnectdbParams(keys, values, 1), &PQfinish);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to " + uri + ": " + (conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  return conn;
}

}  // namespace

std::optional<std::string> test_postgres_uri() { return uri_from_env(TEST_POSTGRES_ENV); }

std::string with_database(const std::string& uri, const std::string& name) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string::npos) throw std::runtime_error("not a URI: " + uri);
  const std::size_t query = uri.find('?', scheme);
  const std::size_t path = uri.find('/', scheme + 3);
  // npos is the largest size_t, so min picks whichever delimiter exists, and the whole URI when
  // neither does. After the scheme, with name b, u@h/a?x=1 becomes u@h/b?x=1; in u@h?x=/t the
  // slash belongs to the query and loses.
  const std::size_t authority_end = std::min(path, query);
  std::string out = uri.substr(0, authority_end) + "/" + name;
  if (query != std::string::npos) out += uri.substr(query);
  return out;
}

void run_sql(const std::string& uri, const std::string& sql) {
  Connection conn = connect(uri);
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + " failed: " + PQerrorMessage(conn.get()));
  }
}

std::string query_text(const std::string& uri, const std::string& sql) {
  Connection conn = connect(uri);
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) < 1) {
    throw std::runtime_error(sql + " failed: " + PQerrorMessage(conn.get()));
  }
  // Copied into the string before the result that owns the text is cleared; an SQL NULL reads as
  // empty.
  return PQgetvalue(result.get(), 0, 0);
}

PostgresDatabase::PostgresDatabase(std::string server_uri) : server_uri_(std::move(server_uri)) {
  // Unique across the tests of this run and of a parallel run on the same server.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  name_ = fmt::format("tarnwick_test_{}_{}_{:08x}", ::getpid(), ++counter, random());
  run_sql(server_uri_, "CREATE DATABASE " + name_);
  uri_ = with_database(server_uri_, name_);
}

PostgresDatabase::~PostgresDatabase() {
  try {
    // Issued through the server's URI because PostgreSQL refuses to drop the database a session is
    // connected to.
    run_sql(server_uri_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    // The server may be gone already, and takes its databases with it.
    std::fprintf(stderr, "note: database %s was not dropped: %s\n", name_.c_str(), e.what());
  }
}

PostgresServer::PostgresServer() : ScriptedServer(TARNWICK_POSTGRES_SCRIPT, "postgres", "fsync=off", 180) {}

}  // namespace tarnwick::testing
