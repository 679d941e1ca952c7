/*
 * Answers a metrics request. The router's one route starts a coroutine that takes a reading from
 * each source present, hands the readings to Metrics::scrape for the text, and sends that text as
 * the body.
 */
#include "relay/metrics/metrics_endpoint.h"

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

asio::awaitable<http::Response> scrape(std::shared_ptr<const MetricsSources> sources, http::RequestContext&) {
  ScrapeReadings readings;
  // A null source or failed totals leave their readings unset, and the answer is still 200 with
  // the rest.
  if (sources->store) {
    if (auto totals = co_await sources->store->totals()) {
      readings.stored_bytes = totals->stored_bytes;
      readings.stored_vaults = totals->vaults;
    }
  }
  if (sources->pair_store) readings.pairing_sessions = sources->pair_store->held_sessions();
  if (sources->storage) {
    readings.free_disk_bytes = sources->storage->free_disk_bytes();
    readings.max_stored_bytes = sources->storage->max_stored_bytes();
    readings.min_free_disk_bytes = sources->storage->min_free_disk();
  }
  http::Response res{http::bhttp::status::ok, 11};
  res.set(http::bhttp::field::content_type, METRICS_CONTENT_TYPE);
  // Dereferenced without a null check: unlike the other sources, metrics must be set.
  res.body() = sources->metrics->scrape(readings);
  res.prepare_payload();
  co_return res;
}

}  // namespace

std::shared_ptr<const http::Router> build_metrics_router(MetricsSources sources) {
  // The route and each running scrape share ownership, so the sources outlive a coroutine
  // suspended on the store.
  auto shared = std::make_shared<const MetricsSources>(std::move(sources));
  auto router = std::make_shared<http::Router>();
  // No coroutine lambda: it only hands its capture to the named coroutine.
  router->add(http::bhttp::verb::get, "/metrics", [shared](http::RequestContext& ctx) { return scrape(shared, ctx); });
  return router;
}

http::ServeOptions metrics_serve_options() {
  http::ServeOptions options;
  options.connections.max_connections = 16;
  options.connections.max_per_address = 16;
  options.header_timeout = std::chrono::seconds(10);
  return options;
}

}  // namespace tarnwick::relay
