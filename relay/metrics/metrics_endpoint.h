// The metrics listener's routes: GET (and HEAD) /metrics answering the
// Prometheus text exposition; any other path 404, another method 405 (the
// router's own refusals). Served by http::serve on its own listener
// (--metrics-listen), never on the API's port.
//
// A scrape reads the store's totals (store-and-forward: on a reader thread
// or one PostgreSQL round trip, so they include every instance's writes and
// cost requests nothing) and the pairing sessions held, then serialises.
#pragma once

#include "http/router.h"
#include "http/server.h"
#include "relay/limits/storage_guard.h"
#include "relay/metrics/metrics.h"
#include "relay/pairing/pair_session_store.h"
#include "relay/store/relay_store.h"

#include <memory>

namespace tarnwick::relay {

struct MetricsSources {
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<RelayStore> store;             // null: no store totals (stateless mode)
  std::shared_ptr<PairSessionStore> pair_store;  // null: no pairing gauge
  std::shared_ptr<const StorageGuard> storage;   // null: no storage gauges
};

std::shared_ptr<const http::Router> build_metrics_router(MetricsSources sources);

// Small limits: the listener serves a scraper or two, never clients.
http::ServeOptions metrics_serve_options();

}  // namespace tarnwick::relay
