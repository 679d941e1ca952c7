// Records what the black-box tests see of the HTTP API, for the check of the
// answers against docs/openapi.yaml (tests/api/conformance.mjs).
//
// When TARNWICK_TEST_EXCHANGES names a directory, every request the harness
// sends through http_request or PendingRequest is appended with its answer as
// one JSON line to "<dir>/exchanges-<pid>.jsonl": the test's name, method,
// target, status, headers (names in lower case), and the body; a body above
// MAX_RECORDED_BODY is cut there and marked "body_truncated", one that is not
// UTF-8 is written in base64 and marked "body_base64". One file per process
// and one write(2) per line, so tests running at once never mix their lines.
// Without the variable nothing is written. A failure to write is reported on
// stderr once and never fails the test that made the request.
#pragma once

#include "tests/integration/relay_process.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

inline constexpr std::size_t MAX_RECORDED_BODY = 1024 * 1024;

// `port`: where the request went; nothing is recorded for a port marked with
// not_the_api (the metrics listener answers a protocol of its own, which
// its tests check).
void record_exchange(unsigned short port, const std::string& method, const std::string& target, const HttpReply& reply);
void not_the_api(unsigned short port);

// The method and target of each request in `raw`, in order, as far as it
// parses as HTTP/1.1 requests (pipelined requests give several).
std::vector<std::pair<std::string, std::string>> request_lines(const std::string& raw);

}  // namespace tarnwick::testing
