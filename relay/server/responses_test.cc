// The JSON that the server layer writes itself: error bodies and the health report.
#include "relay/base/error_response.h"
#include "relay/base/json_writer.h"
#include "relay/server/health.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

// The db and internal errors answer with a fixed text, so their detail stays out of the body;
// bad_request and too_many_requests send the message they were given.
TEST(ErrorResponse, EachVariantMapsToItsStatusAndText) {
  const struct {
    RelayError error;
    unsigned status;
    const char* body;
  } cases[] = {
      {RelayError::db("disk I/O error"), 500, R"({"error":"internal database error"})"},
      {RelayError::bad_request("unsupported protocol version '2', expected 3"), 400,
       R"({"error":"unsupported protocol version '2', expected 3"})"},
      {RelayError::unauthorized(), 401, R"({"error":"missing or invalid auth token"})"},
      {RelayError::payload_too_large(), 413, R"({"error":"vault buffer limit exceeded"})"},
      {RelayError::too_many_requests("too many sessions"), 429, R"({"error":"too many sessions"})"},
      {RelayError::internal("secret detail"), 500, R"({"error":"internal error"})"},
      {RelayError::too_many_requests("slow down", 7), 429, R"({"error":"slow down"})"},
      {RelayError::insufficient_storage(), 507, R"({"error":"relay storage full"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(diagnostic(c.error));
    auto res = to_response(c.error);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::bhttp::field::content_type], "application/json");
    EXPECT_EQ(res.body(), c.body);
    // Only an answer that knows when to come back says so.
    const std::string retry_after(res[http::bhttp::field::retry_after]);
    // A retry_after_s of 0 means no header, which reads here as an empty string; only the case
    // built with 7 expects one.
    EXPECT_EQ(retry_after, c.error.retry_after_s ? std::to_string(c.error.retry_after_s) : "");
  }
}

// Unlike the response body, this form keeps the db error's detail, quoted and with its inner
// quotes escaped.
TEST(ErrorResponse, DiagnosticFormNamesTheVariant) {
  EXPECT_EQ(diagnostic(RelayError::db("unable to open \"x\"")), R"(Db("unable to open \"x\""))");
  EXPECT_EQ(diagnostic(RelayError::unauthorized()), "Unauthorized");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_json_string(out, "a\"b\\c\n\t\x01\x1f caf\xc3\xa9");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f caf\xc3\xa9\"");
}

// Whole strings are compared, so a change in member order fails too. Buffering follows the mode,
// and p2p_relay is left out when off, not written as false.
TEST(HealthReport, MembersInNameOrder) {
  EXPECT_EQ(
      health_report(RelayMode::StoreAndForward, true),
      R"({"buffering":"enabled","mode":"store-and-forward","p2p_relay":{"enabled":true},"protocol":"tarnwick-relay-3","status":"ok"})");
  EXPECT_EQ(health_report(RelayMode::Stateless, false),
            R"({"buffering":"disabled","mode":"stateless","protocol":"tarnwick-relay-3","status":"ok"})");
}

}  // namespace
}  // namespace tarnwick::relay
