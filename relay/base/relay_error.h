// The one error type of the HTTP layer and of the store. Every handler returns
// RelayResult<T>; error_response.cc is the only place a RelayError becomes HTTP.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::relay {

enum class RelayErrorKind {
  Db,
  BadRequest,
  Unauthorized,
  PayloadTooLarge,
  TooManyRequests,
  Internal,
  InsufficientStorage
};

struct RelayError {
  RelayErrorKind kind;
  // Db: the database error's text; BadRequest/TooManyRequests: the client message;
  // Internal: the log-only message; empty for the others.
  std::string text;
  // The detail is already in the log: an engine that reports an outage once
  // (not once per request) hands out its requests' errors marked so.
  bool logged = false;
  // TooManyRequests: seconds for the answer's Retry-After; 0 sends none.
  std::uint64_t retry_after_s = 0;

  static RelayError db(std::string text) { return {RelayErrorKind::Db, std::move(text)}; }
  static RelayError db_logged(std::string text) { return {RelayErrorKind::Db, std::move(text), true}; }
  static RelayError bad_request(std::string text) { return {RelayErrorKind::BadRequest, std::move(text)}; }
  static RelayError unauthorized() { return {RelayErrorKind::Unauthorized, {}}; }
  static RelayError payload_too_large() { return {RelayErrorKind::PayloadTooLarge, {}}; }
  static RelayError too_many_requests(std::string text) { return {RelayErrorKind::TooManyRequests, std::move(text)}; }
  static RelayError too_many_requests(std::string text, std::uint64_t retry_after_s) {
    return {RelayErrorKind::TooManyRequests, std::move(text), false, retry_after_s};
  }
  // 507: the store may take nothing more (a storage limit was reached).
  static RelayError insufficient_storage() { return {RelayErrorKind::InsufficientStorage, {}}; }
  static RelayError internal(std::string text) { return {RelayErrorKind::Internal, std::move(text)}; }

  friend bool operator==(const RelayError&, const RelayError&) = default;
};

// Variant name, then its content in parentheses with texts in double quotes,
// e.g. Db("unable to open database file"). Used in log lines only.
std::string diagnostic(const RelayError& error);

// Status and the text that the client sees in {"error": ...}.
unsigned status_of(RelayErrorKind kind);
std::string_view client_text(const RelayError& error);

template <class T>
using RelayResult = boost::system::result<T, RelayError>;

// Lets RelayResult<T>::value() throw; handlers check has_value() instead.
[[noreturn]] void throw_exception_from_error(const RelayError& error, const boost::source_location& loc);

}  // namespace tarnwick::relay
