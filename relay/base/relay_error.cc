/*
 * Gives a RelayError its outward forms: diagnostic for the log, status_of and client_text for the
 * answer. The texts of Db and Internal errors appear in the diagnostic, while the client gets a
 * fixed phrase for them.
 */
#include "relay/base/relay_error.h"

#include <stdexcept>

namespace tarnwick::relay {
namespace {

// Escapes only quotes and backslashes, so that the closing quote stays unambiguous: say "hi"
// becomes "say \"hi\"". Control characters are copied unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string diagnostic(const RelayError& error) {
  switch (error.kind) {
    case RelayErrorKind::Db: return "Db(" + quoted(error.text) + ")";
    case RelayErrorKind::BadRequest: return "BadRequest(" + quoted(error.text) + ")";
    case RelayErrorKind::Unauthorized: return "Unauthorized";
    case RelayErrorKind::PayloadTooLarge: return "PayloadTooLarge";
    case RelayErrorKind::TooManyRequests: return "TooManyRequests(" + quoted(error.text) + ")";
    case RelayErrorKind::Internal: return "Internal(" + quoted(error.text) + ")";
    case RelayErrorKind::InsufficientStorage: return "InsufficientStorage";
  }
  // Only a value outside the enum gets here; the fallbacks of the two functions below treat it as
  // an internal error too.
  return "Internal";
}

unsigned status_of(RelayErrorKind kind) {
  switch (kind) {
    case RelayErrorKind::Db: return 500;
    case RelayErrorKind::BadRequest: return 400;
    case RelayErrorKind::Unauthorized: return 401;
    case RelayErrorKind::PayloadTooLarge: return 413;
    case RelayErrorKind::TooManyRequests: return 429;
    case RelayErrorKind::Internal: return 500;
    case RelayErrorKind::InsufficientStorage: return 507;
  }
  return 500;
}

// For BadRequest and TooManyRequests the view points into error.text, so the error must outlive
// it. The other kinds return literals.
std::string_view client_text(const RelayError& error) {
  switch (error.kind) {
    case RelayErrorKind::Db: return "internal database error";
    case RelayErrorKind::Unauthorized: return "missing or invalid auth token";
    case RelayErrorKind::PayloadTooLarge: return "vault buffer limit exceeded";
    case RelayErrorKind::Internal: return "internal error";
    case RelayErrorKind::InsufficientStorage: return "relay storage full";
    case RelayErrorKind::BadRequest:
    case RelayErrorKind::TooManyRequests: return error.text;
  }
  return "internal error";
}

// Boost's result finds this function by argument-dependent lookup when value() is called on an
// error.
void throw_exception_from_error(const RelayError& error, const boost::source_location&) {
  throw std::runtime_error(diagnostic(error));
}

}  // namespace tarnwick::relay
