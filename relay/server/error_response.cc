/*
 * Turns a RelayError into the JSON answer a client gets, after logging the details which that
 * answer withholds.
 */
#include "relay/server/error_response.h"

#include "relay/server/json_writer.h"
#include "relay/server/logging.h"

namespace tarnwick::relay {

std::string error_body(std::string_view text) {
  std::string out = "{\"error\":";
  append_json_string(out, text);
  out += '}';
  return out;
}

http::Response to_response(const RelayError& error) {
  if (!error.logged) {
    if (error.kind == RelayErrorKind::Db) log_error("database error: {}", error.text);
    if (error.kind == RelayErrorKind::Internal) log_error("internal error: {}", error.text);
  }
  // client_text may return a view into error.text; error_body copies it, so the response does not
  // depend on error's lifetime.
  return http::json_response(static_cast<http::bhttp::status>(status_of(error.kind)), error_body(client_text(error)));
}

}  // namespace tarnwick::relay
