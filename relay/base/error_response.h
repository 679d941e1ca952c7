#pragma once

#include "http/router.h"
#include "relay/base/relay_error.h"

namespace tarnwick::relay {

// The only place a RelayError becomes an HTTP response: status, the JSON
// body {"error": text}, and Retry-After when the error names a wait. Db and
// Internal are logged at ERROR (Db at most once per 10 s, with the count of
// those held back); their text never reaches the client.
http::Response to_response(const RelayError& error);

// A JSON body string for {"error": text}.
std::string error_body(std::string_view text);

}  // namespace tarnwick::relay
