// PostgreSQL for the black-box tests: the server that ctest starts for the
// run (its URI in the file named by TARNWICK_TEST_POSTGRES), a fresh database
// on it per relay or per cluster, and a private server for the tests that
// restart one. Every call that can wait is bounded (libpq's connect_timeout,
// the script's own limits under timeout(1)); a failure throws
// std::runtime_error with the server's or the script's words.
#pragma once

#include "tests/integration/scripted_server.h"

#include <optional>
#include <string>

namespace tarnwick::testing {

// The environment variable that names the URI file of the run's server.
inline constexpr const char* TEST_POSTGRES_ENV = "TARNWICK_TEST_POSTGRES";

// The run's server URI, or nullopt when TARNWICK_TEST_POSTGRES is not set.
// Throws when it is set and the file is missing or empty.
std::optional<std::string> test_postgres_uri();

// `uri` (postgres:// or postgresql://) naming the database `name` instead.
std::string with_database(const std::string& uri, const std::string& name);

// Runs one SQL command on `uri`.
void run_sql(const std::string& uri, const std::string& sql);
// The first column of the first row of one query, as text.
std::string query_text(const std::string& uri, const std::string& sql);

// CREATE DATABASE under a name no other test uses; dropped at the end (FORCE,
// so that relays still connected do not keep it), best effort.
class PostgresDatabase {
 public:
  explicit PostgresDatabase(std::string server_uri);
  ~PostgresDatabase();
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& uri() const { return uri_; }

 private:
  std::string server_uri_;
  std::string name_;
  std::string uri_;
};

// A server of its own (see ScriptedServer), for tests that stop or restart
// the server under the relays without disturbing other tests.
class PostgresServer : public ScriptedServer {
 public:
  PostgresServer();
};

}  // namespace tarnwick::testing
