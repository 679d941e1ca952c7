#include "relay/base/error_response.h"

#include "relay/base/json_writer.h"
#include "relay/base/logging.h"

namespace tarnwick::relay {

std::string error_body(std::string_view text) {
  std::string out = "{\"error\":";
  append_json_string(out, text);
  out += '}';
  return out;
}

http::Response to_response(const RelayError& error) {
  if (!error.logged) {
    // A store that fails every write (a full disk) fails every request:
    // one line per 10 s says so, with the count of the others.
    static ThrottledLog store_errors(LogLevel::Error);
    if (error.kind == RelayErrorKind::Db) store_errors.write(fmt::format("database error: {}", error.text));
    if (error.kind == RelayErrorKind::Internal) log_error("internal error: {}", error.text);
  }
  auto response = http::json_response(static_cast<http::bhttp::status>(status_of(error.kind)),
                                      error_body(client_text(error)));
  if (error.retry_after_s != 0) response.set(http::bhttp::field::retry_after, std::to_string(error.retry_after_s));
  return response;
}

}  // namespace tarnwick::relay
