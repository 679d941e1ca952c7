// What the PostgreSQL engine's tests share: the test run's server (whose URI
// file TARNWICK_TEST_POSTGRES names), a fresh database of a test's own on it,
// and blocking libpq for the test's own look at the tables. Tests only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::relay::testing {

inline std::string server_uri() {
  const char* file = std::getenv("TARNWICK_TEST_POSTGRES");
  if (!file) return {};
  std::ifstream in(file);
  std::string uri;
  std::getline(in, uri);
  return uri;
}

// Blocking libpq for the test's own look at the tables.
class RawPg {
 public:
  explicit RawPg(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "connect: " << PQerrorMessage(conn_);
  }
  ~RawPg() { PQfinish(conn_); }
  // The first column of the first row, as text ("" when there is none).
  std::string value(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
    std::string out = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return out;
  }

 private:
  PGconn* conn_;
};

// A database of its own on the test run's server, dropped afterwards.
class FreshDatabase {
 public:
  FreshDatabase() {
    static std::atomic<unsigned> counter{0};
    name_ = fmt::format("pg_store_test_{}_{}", ::getpid(), counter++);
    RawPg(server_uri()).value("CREATE DATABASE " + name_);
    const std::string base = server_uri();
    uri_ = base.substr(0, base.rfind('/') + 1) + name_;
  }
  ~FreshDatabase() { RawPg(server_uri()).value("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
  const std::string& uri() const { return uri_; }

 private:
  std::string name_;
  std::string uri_;
};

// A directory of its own for a key file, removed with it afterwards.
class TempKeyDir {
 public:
  TempKeyDir() {
    static std::atomic<unsigned> counter{0};
    path_ = std::filesystem::temp_directory_path() / fmt::format("pg-key-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(path_);
  }
  ~TempKeyDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempKeyDir(const TempKeyDir&) = delete;
  TempKeyDir& operator=(const TempKeyDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::relay::testing
