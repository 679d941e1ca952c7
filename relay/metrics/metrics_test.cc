/*
 * Feeds events to the observers that Metrics hands out, then looks for exact lines in the text
 * that scrape returns. Each test builds its own Metrics, so its counts start from nothing. Within
 * a test the counts add up, so the expected numbers depend on the events that came before.
 */
#include "relay/metrics/metrics.h"

#include "http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using verb = boost::beast::http::verb;

// Each outcome lands on the series its route, method and status name, with
// the route as the template and everything out of the fixed sets folded.
TEST(Metrics, RequestsAreCountedByRouteTemplateMethodAndStatus) {
  Metrics metrics;
  // An outcome's first field is an index into this list: 0 is /health and 1 is the vault route.
  auto observer = metrics.request_observer({"/health", "/vault/{vault_id}/ops"});
  // The rows share one Metrics, so their order matters: DELETE brings the "other" series to 1, and
  // PROPFIND, folded into the same series, brings it to 2.
  const struct {
    http::RequestOutcome outcome;
    const char* series;
  } cases[] = {
      {{0, verb::get, 200, std::chrono::milliseconds(1)},
       R"(tarnwick_relay_http_requests_total{method="GET",route="/health",status="200"} 1)"},
      {{1, verb::post, 413, std::chrono::milliseconds(1)},
       R"(tarnwick_relay_http_requests_total{method="POST",route="/vault/{vault_id}/ops",status="413"} 1)"},
      // A 404 matched no route.
      {{http::Router::NO_ROUTE, verb::get, 404, std::chrono::milliseconds(1)},
       R"(tarnwick_relay_http_requests_total{method="GET",route="unmatched",status="404"} 1)"},
      // Methods the API has no route for share one label value.
      {{0, verb::delete_, 405, std::chrono::milliseconds(1)},
       R"(tarnwick_relay_http_requests_total{method="other",route="/health",status="405"} 1)"},
      {{0, verb::propfind, 405, std::chrono::milliseconds(1)},
       R"(tarnwick_relay_http_requests_total{method="other",route="/health",status="405"} 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    observer->observe(c.outcome);
    // The newline closes the match; without it an expected count of 1 would also accept 10.
    EXPECT_THAT(metrics.scrape({}), HasSubstr(std::string(c.series) + "\n"));
  }
  const std::string text = metrics.scrape({});
  const std::string histogram = "tarnwick_relay_http_request_duration_seconds";
  // The DELETE and PROPFIND rows both land here, hence 2.
  EXPECT_THAT(text, HasSubstr(histogram + R"(_count{method="other",route="/health"} 2)"));
  // 1 ms: above the 0.5 ms bucket, within the 2.5 ms one (buckets count cumulatively).
  EXPECT_THAT(text, HasSubstr(histogram + R"(_bucket{method="GET",route="/health",le="0.0005"} 0)"));
  EXPECT_THAT(text, HasSubstr(histogram + R"(_bucket{method="GET",route="/health",le="0.0025"} 1)"));
}

// A reading the scrape did not get is left out, not shown as 0.
TEST(Metrics, ReadingsAppearOnlyOnceTaken) {
  Metrics metrics;
  // In the exposition format the HELP and TYPE lines also have a space after the name, so this
  // rules out the metric's header lines as well as its sample.
  EXPECT_THAT(metrics.scrape({}), Not(HasSubstr("tarnwick_relay_stored_bytes ")));
  const std::string text = metrics.scrape({.stored_bytes = 600, .stored_vaults = 2, .pairing_sessions = 0});
  EXPECT_THAT(text, HasSubstr("tarnwick_relay_stored_bytes 600\n"));
  EXPECT_THAT(text, HasSubstr("tarnwick_relay_stored_vaults 2\n"));
  // Zero is a reading that was taken, so it is shown, unlike one left unset.
  EXPECT_THAT(text, HasSubstr("tarnwick_relay_pairing_sessions 0\n"));
}

// The events are chosen so that a gauge and its counter end on different numbers: two TCP
// connections opened and one closed leave the gauge at 1 and the opened total at 2.
TEST(Metrics, RelayEventsMoveGaugesAndCounters) {
  Metrics metrics;
  auto relay = metrics.relay_observer();
  relay->connection_opened(p2p::Transport::Tcp);
  relay->connection_opened(p2p::Transport::Tcp);
  relay->connection_opened(p2p::Transport::Wss);
  relay->connection_closed(p2p::Transport::Tcp);
  relay->reservation_answered(p2p::RelayStatus::Ok, false);
  relay->reservation_answered(p2p::RelayStatus::Ok, true);  // a renewal holds no second one
  // A refusal counts under its outcome only; the gauge stays at the 1 reservation accepted above.
  relay->reservation_answered(p2p::RelayStatus::ResourceLimitExceeded, false);
  relay->circuit_refused(p2p::RelayStatus::NoReservation);
  // A status that has no label of its own must be counted under "other", not dropped.
  relay->circuit_refused(static_cast<p2p::RelayStatus>(999));
  relay->circuit_opened();
  // Ending the one open circuit returns the gauge to 0, while its bytes go into a total that
  // stays.
  relay->circuit_ended(p2p::CircuitEnd::DataLimit, 131072);
  const std::string text = metrics.scrape({});
  // The ws lines expect 0 although no such connection was made: a transport's series must be there
  // before its first event.
  for (const char* line : {
           "tarnwick_relay_p2p_connections{transport=\"tcp\"} 1\n",
           "tarnwick_relay_p2p_connections{transport=\"ws\"} 0\n",
           "tarnwick_relay_p2p_connections{transport=\"wss\"} 1\n",
           "tarnwick_relay_p2p_connections_opened_total{transport=\"tcp\"} 2\n",
           "tarnwick_relay_p2p_connections_opened_total{transport=\"ws\"} 0\n",
           "tarnwick_relay_p2p_connections_opened_total{transport=\"wss\"} 1\n",
           "tarnwick_relay_p2p_reservations 1\n",
           "tarnwick_relay_p2p_reservations_total{outcome=\"accepted\"} 1\n",
           "tarnwick_relay_p2p_reservations_total{outcome=\"renewed\"} 1\n",
           "tarnwick_relay_p2p_reservations_total{outcome=\"refused\"} 1\n",
           "tarnwick_relay_p2p_circuits_refused_total{reason=\"no_reservation\"} 1\n",
           "tarnwick_relay_p2p_circuits_refused_total{reason=\"other\"} 1\n",
           "tarnwick_relay_p2p_circuits 0\n",
           "tarnwick_relay_p2p_circuits_ended_total{reason=\"data_limit\"} 1\n",
           "tarnwick_relay_p2p_relayed_bytes_total 131072\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

}  // namespace
}  // namespace tarnwick::relay
