#include "tests/integration/postgres_database.h"

#include "tests/integration/relay_process.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Connection connect(const std::string& uri) {
  // expand_dbname lets the URI carry everything; the timeout bounds a
  // server that accepts and then says nothing.
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {uri.c_str(), "10", nullptr};
  Connection conn(PQconnectdbParams(keys, values, 1), &PQfinish);
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to " + uri + ": " + (conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  return conn;
}

// The test's scripts run under timeout(1): a hung server ends the command,
// not the test run.
void run_script(const std::string& args, const std::string& log) {
  const std::string command =
      fmt::format("timeout 180 bash '{}' {} >'{}' 2>&1", TARNWICK_POSTGRES_SCRIPT, args, log);
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("test-postgres.sh " + args + " failed:\n" + read_text(log));
  }
}

}  // namespace

std::optional<std::string> test_postgres_uri() {
  const char* path = std::getenv(TEST_POSTGRES_ENV);
  if (!path || !*path) return std::nullopt;
  std::string uri = trimmed(read_text(path));
  if (uri.empty()) throw std::runtime_error(std::string(TEST_POSTGRES_ENV) + " names " + path + ", which holds no URI");
  return uri;
}

std::string with_database(const std::string& uri, const std::string& name) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string::npos) throw std::runtime_error("not a URI: " + uri);
  const std::size_t query = uri.find('?', scheme);
  const std::size_t path = uri.find('/', scheme + 3);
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
    run_sql(server_uri_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    // The server may be gone already, and takes its databases with it.
    std::fprintf(stderr, "note: database %s was not dropped: %s\n", name_.c_str(), e.what());
  }
}

PostgresServer::PostgresServer() : parent_(make_temp_dir()), dir_(parent_ + "/postgres") {
  try {
    run_script(fmt::format("start '{}' fsync=off", dir_), parent_ + "/start.log");
  } catch (const std::exception&) {
    std::error_code ec;
    std::filesystem::remove_all(parent_, ec);
    throw;
  }
  uri_ = trimmed(read_text(dir_ + "/uri"));
}

PostgresServer::~PostgresServer() {
  try {
    run_script(fmt::format("stop '{}'", dir_), parent_ + "/stop.log");
  } catch (const std::exception&) {
  }
  std::error_code ec;
  std::filesystem::remove_all(parent_, ec);
}

void PostgresServer::restart() { run_script(fmt::format("restart '{}'", dir_), parent_ + "/restart.log"); }
void PostgresServer::halt() { run_script(fmt::format("halt '{}'", dir_), parent_ + "/halt.log"); }
void PostgresServer::resume() { run_script(fmt::format("resume '{}'", dir_), parent_ + "/resume.log"); }

}  // namespace tarnwick::testing
