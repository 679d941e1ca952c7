// Metrics: every metric the relay exports, defined in one place, and the
// Prometheus text exposition of them (prometheus-cpp's registry and text
// serializer; only this folder names the library).
//
// Subsystems count through the calls below (the server's handlers), or
// through the observers this object hands out: http::RequestObserver for the
// connection loop, p2p::RelayObserver for the relay node, a commit callback
// for the store engines. With --metrics-listen unset no Metrics exists and
// every call site is one null check.
//
// Labels come from fixed sets only: route templates, methods, status codes,
// outcome and reason words. No vault id, token, session id, device id or
// peer id is ever a label value.
//
// Every call is safe from any thread. Counters and gauges are atomics; a
// histogram observation takes its series' own small lock (prometheus-cpp's);
// a label combination's first use takes its family's lock, later ones find
// the series without it. One request's counting costs tens of nanoseconds
// (bench/metrics_bench.cc).
#pragma once

#include "http/request_observer.h"
#include "p2p/relay_observer.h"
#include "relay/limits/rate_limiter.h"
#include "relay/limits/storage_guard.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::relay {

// What a scrape reads from the services when it runs (unset: not exported).
struct ScrapeReadings {
  std::optional<std::uint64_t> stored_bytes;
  std::optional<std::uint64_t> stored_vaults;
  std::optional<std::uint64_t> pairing_sessions;
  // The storage limits that apply, and the free space they are held to.
  std::optional<std::uint64_t> free_disk_bytes;
  std::optional<std::uint64_t> max_stored_bytes;
  std::optional<std::uint64_t> min_free_disk_bytes;
};

// How a pairing session ended, as far as this instance saw it.
enum class PairingEnd {
  Completed,  // its bundle was collected (once per session)
  Rejected,   // a device rejected the code (a confirm saying so)
};

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // `routes`: the API router's patterns (http::Router::patterns()), the
  // values of the "route" label by index ("unmatched" for a 404).
  std::shared_ptr<http::RequestObserver> request_observer(std::vector<std::string> routes);
  std::shared_ptr<p2p::RelayObserver> relay_observer();

  // Sync: a push answered 200 with `ops_accepted` newly stored (or, stateless,
  // forwarded) ops; a pull answered 200.
  void push_accepted(std::uint64_t ops_accepted);
  void pull_answered();
  // Stateless: a pull starts or stops waiting; payloads handed to a pull.
  void pull_waiting(bool started);
  void payloads_forwarded(std::uint64_t count);

  void pairing_created();
  void pairing_ended(PairingEnd how);

  // A request answered 429 by an address's budget, or 507 by a storage
  // limit.
  void rate_limited(RateKind kind);
  void storage_refused(StorageShortage why);

  // A store engine committed a push's (or a group of pushes') transaction.
  enum class Engine { Sqlite, Postgres };
  void store_commit(Engine engine, std::chrono::steady_clock::duration took);

  // The exposition, in the text format (version 0.0.4).
  std::string scrape(const ScrapeReadings& readings);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The exposition format's content type.
inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tarnwick::relay
