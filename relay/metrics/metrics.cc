/*
 * Turns events reported by the relay's parts into Prometheus series and renders them as text on
 * demand. One Impl owns the registry; its constructor registers every family and keeps references
 * or pointers to series, so that counting rarely has to look anything up. The two observers and
 * the Metrics methods all write to that same Impl, and the observers hold plain references into
 * it, so they must not outlive the Metrics that made them. Many series exist from construction,
 * while those for requests, commits and scrape-time readings are added on first use. A scrape
 * first stores the readings it is given, then serializes the whole registry.
 */
#include "relay/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <mutex>
#include <sstream>

namespace tarnwick::relay {
namespace {

namespace prom = prometheus;

// Every family name built in Impl's constructor starts with this, so changing it renames all
// exported series and breaks the queries and alerts that use them.
constexpr const char* PREFIX = "tarnwick_relay_";

std::string name(const char* suffix) { return std::string(PREFIX) + suffix; }

// Seconds, for the request and commit latencies: 250 µs to a minute (a long
// poll waits up to 30 s).
const prom::Histogram::BucketBoundaries REQUEST_BUCKETS = {0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                           0.025,   0.05,   0.1,   0.25,   0.5,   1,
                                                           2.5,     5,      10,    30,     60};
// Upper bounds in ascending order, as the library requires. A commit slower than 2.5 s still
// counts, in the +Inf bucket that the library adds itself.
const prom::Histogram::BucketBoundaries COMMIT_BUCKETS = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                          0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

// The "method" label: the API's methods, anything else folded into one.
constexpr std::array<const char*, 4> METHODS = {"GET", "HEAD", "POST", "other"};
// The result is an index into METHODS, so the cases and that array must keep the same order.
// Folding the remaining verbs into slot 3 keeps clients from creating new label values: a PUT and
// a DELETE both count as "other".
std::size_t method_index(boost::beast::http::verb verb) {
  switch (verb) {
    case boost::beast::http::verb::get: return 0;
    case boost::beast::http::verb::head: return 1;
    case boost::beast::http::verb::post: return 2;
    default: return 3;
  }
}

constexpr unsigned MIN_STATUS = 100;
// One slot for each status code: 404 uses slot 304, and 599 uses the last one, 499.
constexpr unsigned STATUS_SLOTS = 500;  // 100..599

// Gives the "reason" label of a refused circuit. The words are part of the exported series, so
// rewording one starts a new series and leaves the old one behind.
std::string reason_word(p2p::RelayStatus status) {
  switch (status) {
    case p2p::RelayStatus::ReservationRefused: return "reservation_refused";
    case p2p::RelayStatus::ResourceLimitExceeded: return "resource_limit_exceeded";
    case p2p::RelayStatus::PermissionDenied: return "permission_denied";
    case p2p::RelayStatus::ConnectionFailed: return "connection_failed";
    case p2p::RelayStatus::NoReservation: return "no_reservation";
    case p2p::RelayStatus::MalformedMessage: return "malformed_message";
    case p2p::RelayStatus::UnexpectedMessage: return "unexpected_message";
    default: return "other";
  }
}

// The position here is the index into Impl::circuits_refused, which the constructor fills in this
// order. The last entry must stay the catch-all, because refusal_index() returns it without
// comparing. Each entry needs a word of its own from reason_word(): two entries with the same word
// would share one series.
constexpr std::array<p2p::RelayStatus, 8> REFUSALS = {
    p2p::RelayStatus::ReservationRefused, p2p::RelayStatus::ResourceLimitExceeded,
    p2p::RelayStatus::PermissionDenied,   p2p::RelayStatus::ConnectionFailed,
    p2p::RelayStatus::NoReservation,      p2p::RelayStatus::MalformedMessage,
    p2p::RelayStatus::UnexpectedMessage,  p2p::RelayStatus::Unused,  // "other"
};
// Searches all entries but the last, here indexes 0 to 6, and answers 7 for a status not among
// them. The result is therefore a valid index for any status, including values not named in this
// table.
std::size_t refusal_index(p2p::RelayStatus status) {
  for (std::size_t i = 0; i + 1 < REFUSALS.size(); ++i) {
    if (REFUSALS[i] == status) return i;
  }
  return REFUSALS.size() - 1;
}

// Converts to a floating-point count of seconds, so fractions survive: 1500 µs becomes 0.0015,
// where whole seconds would give 0.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Owns the registry and remembers where its series are. The references and raw pointers below
// point to objects that the registry's families own and do not move, so they stay valid as long as
// the registry does and must not be deleted.
struct Metrics::Impl {
  // Entries ending in Add({}) create a family's single unlabelled series at once, so it is
  // exported as 0 before the first event. Entries without it keep the family, whose series are
  // added by label further down, in the body, or later on first use.
  Impl()
      : requests(prom::BuildCounter()
                     .Name(name("http_requests_total"))
                     .Help("HTTP requests answered, by route template, method and status")
                     .Register(*registry)),
        request_seconds(prom::BuildHistogram()
                            .Name(name("http_request_duration_seconds"))
                            .Help("From a request's complete header to its answer written, by route template and "
                                  "method (long polls included)")
                            .Register(*registry)),
        pushes(prom::BuildCounter().Name(name("pushes_total")).Help("Pushes answered 200").Register(*registry).Add({})),
        pulls(prom::BuildCounter().Name(name("pulls_total")).Help("Pulls answered 200").Register(*registry).Add({})),
        ops_accepted(prom::BuildCounter()
                         .Name(name("ops_accepted_total"))
                         .Help("Ops accepted by pushes (stored, or forwarded in stateless mode)")
                         .Register(*registry)
                         .Add({})),
        waiting_pulls(prom::BuildGauge()
                          .Name(name("waiting_pulls"))
                          .Help("Stateless pulls waiting for a push")
                          .Register(*registry)
                          .Add({})),
        forwarded_payloads(prom::BuildCounter()
                               .Name(name("forwarded_payloads_total"))
                               .Help("Stateless push payloads handed to this instance's waiting pulls")
                               .Register(*registry)
                               .Add({})),
        stored_family(prom::BuildGauge()
                          .Name(name("stored_bytes"))
                          .Help("Payload bytes held by the store, all instances' writes included (read at scrape)")
                          .Register(*registry)),
        vaults_family(prom::BuildGauge()
                          .Name(name("stored_vaults"))
                          .Help("Vaults registered in the store (read at scrape)")
                          .Register(*registry)),
        pairing_family(prom::BuildGauge()
                           .Name(name("pairing_sessions"))
                           .Help("Pairing sessions held, expired ones not yet purged included (read at scrape)")
                           .Register(*registry)),
        pairing_created(prom::BuildCounter()
                            .Name(name("pairing_sessions_created_total"))
                            .Help("Pairing sessions created")
                            .Register(*registry)
                            .Add({})),
        pairing_ended_family(prom::BuildCounter()
                                 .Name(name("pairing_sessions_ended_total"))
                                 .Help("Pairing sessions ended, by outcome (completed: bundle collected; rejected: "
                                       "a device rejected the code)")
                                 .Register(*registry)),
        pairing_completed(pairing_ended_family.Add({{"outcome", "completed"}})),
        pairing_rejected(pairing_ended_family.Add({{"outcome", "rejected"}})),
        commit_family(prom::BuildHistogram()
                          .Name(name("store_commit_duration_seconds"))
                          .Help("Push transactions from begin to commit (SQLite: one group commit of concurrent "
                                "pushes), by engine")
                          .Register(*registry)),
        p2p_connections_family(prom::BuildGauge()
                                   .Name(name("p2p_connections"))
                                   .Help("libp2p connections open, by transport")
                                   .Register(*registry)),
        p2p_connections_opened_family(prom::BuildCounter()
                                          .Name(name("p2p_connections_opened_total"))
                                          .Help("libp2p connections opened (Noise and Yamux done), by transport")
                                          .Register(*registry)),
        p2p_reservations(prom::BuildGauge()
                             .Name(name("p2p_reservations"))
                             .Help("Circuit relay reservations held")
                             .Register(*registry)
                             .Add({})),
        reservations_family(prom::BuildCounter()
                                .Name(name("p2p_reservations_total"))
                                .Help("RESERVE requests answered, by outcome (accepted, renewed, refused)")
                                .Register(*registry)),
        reservations_accepted(reservations_family.Add({{"outcome", "accepted"}})),
        reservations_renewed(reservations_family.Add({{"outcome", "renewed"}})),
        reservations_refused(reservations_family.Add({{"outcome", "refused"}})),
        p2p_circuits(
            prom::BuildGauge().Name(name("p2p_circuits")).Help("Relayed circuits open").Register(*registry).Add({})),
        circuits_opened(prom::BuildCounter()
                            .Name(name("p2p_circuits_opened_total"))
                            .Help("Relayed circuits opened")
                            .Register(*registry)
                            .Add({})),
        circuits_refused_family(prom::BuildCounter()
                                    .Name(name("p2p_circuits_refused_total"))
                                    .Help("CONNECT requests refused, by reason (the status sent)")
                                    .Register(*registry)),
        circuits_ended_family(prom::BuildCounter()
                                  .Name(name("p2p_circuits_ended_total"))
                                  .Help("Relayed circuits ended, by reason")
                                  .Register(*registry)),
        rate_limited_family(prom::BuildCounter()
                                .Name(name("rate_limited_total"))
                                .Help("Requests answered 429 by a per-address budget, by limit (registrations, "
                                      "push_bytes, pair_sessions)")
                                .Register(*registry)),
        storage_refused_family(prom::BuildCounter()
                                   .Name(name("storage_refused_total"))
                                   .Help("Registrations and pushes answered 507, by the limit reached "
                                         "(max_stored_bytes, min_free_disk)")
                                   .Register(*registry)),
        free_disk_family(prom::BuildGauge()
                             .Name(name("free_disk_bytes"))
                             .Help("Free bytes of the SQLite database's file system (read at scrape)")
                             .Register(*registry)),
        max_stored_family(prom::BuildGauge()
                              .Name(name("max_stored_bytes"))
                              .Help("--max-stored-bytes: payload bytes the store may hold in all")
                              .Register(*registry)),
        min_free_disk_family(prom::BuildGauge()
                                 .Name(name("min_free_disk_bytes"))
                                 .Help("--min-free-disk: free bytes kept on the database's file system")
                                 .Register(*registry)),
        relayed_bytes(prom::BuildCounter()
                          .Name(name("p2p_relayed_bytes_total"))
                          .Help("Bytes relayed through circuits, both directions (counted as each circuit ends)")
                          .Register(*registry)
                          .Add({})) {
    // Creating the series of each reason now lets circuit_refused() increment through the pointer
    // with no lookup and no null check, and shows reasons that have not occurred yet as 0.
    for (std::size_t i = 0; i < REFUSALS.size(); ++i) {
      circuits_refused[i] = &circuits_refused_family.Add({{"reason", reason_word(REFUSALS[i])}});
    }
    // circuit_ended() indexes by the numeric value of p2p::CircuitEnd, so these words must follow
    // the order of its enumerators. A new enumerator needs a word here and a larger circuits_ended
    // array.
    constexpr std::array<const char*, 4> ENDS = {"closed", "reset", "duration_limit", "data_limit"};
    for (std::size_t i = 0; i < ENDS.size(); ++i) circuits_ended[i] = &circuits_ended_family.Add({{"reason", ENDS[i]}});
    // The enumerator's value is the index, which requires the values to run from 0 without gaps. A
    // transport left out of ALL_TRANSPORTS would have no series behind it, and the relay observer
    // dereferences these pointers unchecked.
    for (p2p::Transport transport : p2p::ALL_TRANSPORTS) {
      const prom::Labels label = {{"transport", std::string(p2p::transport_name(transport))}};
      p2p_connections[static_cast<std::size_t>(transport)] = &p2p_connections_family.Add(label);
      p2p_connections_opened[static_cast<std::size_t>(transport)] = &p2p_connections_opened_family.Add(label);
    }
    // The same scheme for rate limits: RATE_KINDS has to list every kind passed to
    // Metrics::rate_limited(), which does not test for null.
    for (RateKind kind : RATE_KINDS) {
      rate_limited[static_cast<std::size_t>(kind)] = &rate_limited_family.Add(
          {{"limit", std::string(to_string(kind))}});
    }
    // storage_refused has two slots, for the values 0 and 1. A third kind of shortage has to be
    // added to this list and to the array's size.
    for (StorageShortage why : {StorageShortage::MaxStoredBytes, StorageShortage::MinFreeDisk}) {
      storage_refused[static_cast<std::size_t>(why)] = &storage_refused_family.Add(
          {{"reason", std::string(to_string(why))}});
    }
  }

  // Must stay the first member. Members are initialized in the order of their declaration, and the
  // families below are registered through this pointer. For the same reason each family that a
  // later member calls Add on is declared ahead of that member.
  std::shared_ptr<prom::Registry> registry = std::make_shared<prom::Registry>();

  // Only the families are kept for requests: the route names arrive with request_observer(), which
  // creates an observer that adds the series as requests come in.
  prom::Family<prom::Counter>& requests;
  prom::Family<prom::Histogram>& request_seconds;

  prom::Counter& pushes;
  prom::Counter& pulls;
  prom::Counter& ops_accepted;
  prom::Gauge& waiting_pulls;
  prom::Counter& forwarded_payloads;
  prom::Family<prom::Gauge>& stored_family;
  prom::Family<prom::Gauge>& vaults_family;
  prom::Family<prom::Gauge>& pairing_family;
  prom::Counter& pairing_created;
  prom::Family<prom::Counter>& pairing_ended_family;
  prom::Counter& pairing_completed;
  prom::Counter& pairing_rejected;
  prom::Family<prom::Histogram>& commit_family;
  // Slot 0 is SQLite and slot 1 Postgres. The pointers are atomic because store_commit() reads and
  // fills them without a lock.
  std::array<std::atomic<prom::Histogram*>, 2> commits{};  // made at the engine's first commit

  prom::Family<prom::Gauge>& p2p_connections_family;
  prom::Family<prom::Counter>& p2p_connections_opened_family;
  // By p2p::Transport, every transport shown from the start.
  std::array<prom::Gauge*, std::size(p2p::ALL_TRANSPORTS)> p2p_connections{};
  // Grows along with the gauge above but is not lowered on close, so the difference between the
  // two is the number of connections closed.
  std::array<prom::Counter*, std::size(p2p::ALL_TRANSPORTS)> p2p_connections_opened{};
  prom::Gauge& p2p_reservations;
  prom::Family<prom::Counter>& reservations_family;
  prom::Counter& reservations_accepted;
  prom::Counter& reservations_renewed;
  prom::Counter& reservations_refused;
  prom::Gauge& p2p_circuits;
  prom::Counter& circuits_opened;
  prom::Family<prom::Counter>& circuits_refused_family;
  // Indexed by refusal_index(), that is by position in REFUSALS, and not by the status's own
  // value.
  std::array<prom::Counter*, REFUSALS.size()> circuits_refused{};
  prom::Family<prom::Counter>& circuits_ended_family;
  std::array<prom::Counter*, 4> circuits_ended{};
  prom::Family<prom::Counter>& rate_limited_family;
  std::array<prom::Counter*, RATE_KINDS.size()> rate_limited{};
  prom::Family<prom::Counter>& storage_refused_family;
  std::array<prom::Counter*, 2> storage_refused{};
  prom::Family<prom::Gauge>& free_disk_family;
  prom::Family<prom::Gauge>& max_stored_family;
  prom::Family<prom::Gauge>& min_free_disk_family;
  prom::Counter& relayed_bytes;

  // Gauges read at scrape time exist only once a reading was taken, so an
  // engine that cannot say (stateless mode, pairing sessions in Redis)
  // exports nothing rather than a false 0.
  std::mutex readings_mutex;
  // These six pointers are read and written under readings_mutex, in scrape(). Null means that no
  // reading has been given yet; once made, a gauge stays in its family.
  prom::Gauge* stored_bytes = nullptr;
  prom::Gauge* stored_vaults = nullptr;
  prom::Gauge* pairing_sessions = nullptr;
  prom::Gauge* free_disk_bytes = nullptr;
  prom::Gauge* max_stored_bytes = nullptr;
  prom::Gauge* min_free_disk_bytes = nullptr;
};

namespace {

// The series of each (route, method, status) are found through arrays
// indexed by them, so that counting takes no lock and no label hashing.
class RequestObserverImpl final : public http::RequestObserver {
 public:
  // Sizes both tables once, from the number of routes, so observe() never has to grow them. The
  // caller's route indexes must refer to this same list in this same order, since the names serve
  // as label values by position.
  RequestObserverImpl(Metrics::Impl& impl, std::vector<std::string> route_names)
      : requests_(impl.requests), request_seconds_(impl.request_seconds), routes_(std::move(route_names)) {
    // The extra row is for requests that match no route. Three routes give (3 + 1) * 4 = 16 slots,
    // hence 16 histogram pointers and 16 * 500 = 8000 counter pointers.
    const std::size_t slots = (routes_.size() + 1) * METHODS.size();
    request_counters_ = std::make_unique<std::atomic<prom::Counter*>[]>(slots * STATUS_SLOTS);
    request_histograms_ = std::make_unique<std::atomic<prom::Histogram*>[]>(slots);
    // Null marks a series that has not been made yet, which is what observe() tests for.
    for (std::size_t i = 0; i < slots * STATUS_SLOTS; ++i) request_counters_[i] = nullptr;
    for (std::size_t i = 0; i < slots; ++i) request_histograms_[i] = nullptr;
  }

  // Counts one answered request and records its duration. Both tables are addressed by arithmetic
  // on route, method and status, each first forced into its range, so no outcome can index outside
  // them.
  void observe(const http::RequestOutcome& outcome) override {
    // Every index past the list lands in the extra last row, whatever its value.
    const std::size_t route = outcome.route < routes_.size() ? outcome.route : routes_.size();
    const std::size_t method = method_index(outcome.method);
    // For POST (2) on route 1 the slot is 1 * 4 + 2 = 6; with status 404 the counter below is at 6
    // * 500 + 304 = 3304.
    const std::size_t slot = route * METHODS.size() + method;
    // A status outside 100..599 is counted as 500, which keeps both the index and the set of label
    // values bounded.
    const unsigned status = outcome.status >= MIN_STATUS && outcome.status < MIN_STATUS + STATUS_SLOTS ? outcome.status
                                                                                                       : 500;

    // The first request of a kind makes its series (the family's lock);
    // later ones find it here. A race makes the same series twice: Add
    // returns the one it holds.
    std::atomic<prom::Counter*>& counter = request_counters_[slot * STATUS_SLOTS + (status - MIN_STATUS)];
    // Pairs with the release store below: a thread that sees the pointer also sees the fully built
    // counter behind it.
    prom::Counter* c = counter.load(std::memory_order_acquire);
    if (!c) {
      c = &requests_.Add(
          {{"route", route_name(route)}, {"method", METHODS[method]}, {"status", std::to_string(status)}});
      counter.store(c, std::memory_order_release);
    }
    c->Increment();

    // The duration has no status label, so all statuses of a route and method share one histogram,
    // and the slot alone is the index.
    std::atomic<prom::Histogram*>& histogram = request_histograms_[slot];
    prom::Histogram* h = histogram.load(std::memory_order_acquire);
    if (!h) {
      h = &request_seconds_.Add({{"route", route_name(route)}, {"method", METHODS[method]}}, REQUEST_BUCKETS);
      histogram.store(h, std::memory_order_release);
    }
    h->Observe(seconds(outcome.elapsed));
  }

 private:
  // Returns a reference, so the fallback name is static: a local string would be gone by the time
  // the caller used it.
  const std::string& route_name(std::size_t route) const {
    static const std::string unmatched = "unmatched";
    return route < routes_.size() ? routes_[route] : unmatched;
  }

  prom::Family<prom::Counter>& requests_;
  prom::Family<prom::Histogram>& request_seconds_;
  // Const because the tables' size and the meaning of each index depend on it. It is also declared
  // before them, and the constructor body reads its size to allocate them.
  const std::vector<std::string> routes_;
  // The observer owns the arrays, but the counters they point to belong to the registry.
  std::unique_ptr<std::atomic<prom::Counter*>[]> request_counters_;
  std::unique_ptr<std::atomic<prom::Histogram*>[]> request_histograms_;
};

// Translates the relay node's events into Impl's series and keeps no counts of its own. The gauges
// are right only if each opening, or newly accepted reservation, is matched by exactly one closing
// call; a missed or doubled one shifts the gauge for good.
class RelayObserverImpl final : public p2p::RelayObserver {
 public:
  explicit RelayObserverImpl(Metrics::Impl& impl) : m_(impl) {}
  void connection_opened(p2p::Transport transport) override {
    m_.p2p_connections[static_cast<std::size_t>(transport)]->Increment();
    m_.p2p_connections_opened[static_cast<std::size_t>(transport)]->Increment();
  }
  void connection_closed(p2p::Transport transport) override {
    m_.p2p_connections[static_cast<std::size_t>(transport)]->Decrement();
  }
  void reservation_answered(p2p::RelayStatus status, bool renewed) override {
    // For a refusal the renewed flag is ignored: a refused renewal counts as refused and leaves
    // the gauge alone.
    if (status != p2p::RelayStatus::Ok) {
      m_.reservations_refused.Increment();
    } else if (renewed) {
      m_.reservations_renewed.Increment();
    } else {
      m_.reservations_accepted.Increment();
      // Only a new reservation raises the gauge. A renewal extends one that is already counted, so
      // raising it again would leave the gauge too high after the single decrement in
      // reservation_ended().
      m_.p2p_reservations.Increment();
    }
  }
  void reservation_ended() override { m_.p2p_reservations.Decrement(); }
  void circuit_refused(p2p::RelayStatus status) override { m_.circuits_refused[refusal_index(status)]->Increment(); }
  void circuit_opened() override {
    m_.circuits_opened.Increment();
    m_.p2p_circuits.Increment();
  }
  void circuit_ended(p2p::CircuitEnd why, std::uint64_t relayed) override {
    // Counted as ended before it leaves the gauge: a scrape in between sees
    // the circuit in one of them, never in neither.
    m_.circuits_ended[static_cast<std::size_t>(why)]->Increment();
    // The total for both directions arrives once per circuit. Counters hold doubles, which
    // represent whole numbers exactly up to 2^53.
    m_.relayed_bytes.Increment(static_cast<double>(relayed));
    m_.p2p_circuits.Decrement();
  }

 private:
  Metrics::Impl& m_;
};

}  // namespace

Metrics::Metrics() : impl_(std::make_unique<Impl>()) {}
// Defined here and not in the header, where Impl is only declared: destroying the unique_ptr needs
// the complete type.
Metrics::~Metrics() = default;

// The observers refer to this object: the composition root keeps it for the
// life of the process.
std::shared_ptr<http::RequestObserver> Metrics::request_observer(std::vector<std::string> routes) {
  return std::make_shared<RequestObserverImpl>(*impl_, std::move(routes));
}
std::shared_ptr<p2p::RelayObserver> Metrics::relay_observer() { return std::make_shared<RelayObserverImpl>(*impl_); }

// A push that brought no new ops still counts as a push, with 0 added to the ops. The two
// increments are separate, so a scrape may see the first without the second.
void Metrics::push_accepted(std::uint64_t ops) {
  impl_->pushes.Increment();
  impl_->ops_accepted.Increment(static_cast<double>(ops));
}
void Metrics::pull_answered() { impl_->pulls.Increment(); }
// Calls must come in pairs: each start needs one matching stop on every way out of the wait,
// including timeouts and dropped connections, or the gauge drifts.
void Metrics::pull_waiting(bool started) {
  if (started) {
    impl_->waiting_pulls.Increment();
  } else {
    impl_->waiting_pulls.Decrement();
  }
}
void Metrics::payloads_forwarded(std::uint64_t count) {
  impl_->forwarded_payloads.Increment(static_cast<double>(count));
}
void Metrics::pairing_created() { impl_->pairing_created.Increment(); }
// Both branches are references, so the chosen counter itself is incremented and not a copy.
// Everything other than Completed counts as rejected, so a new PairingEnd value would need its own
// counter and branch here.
void Metrics::pairing_ended(PairingEnd how) {
  (how == PairingEnd::Completed ? impl_->pairing_completed : impl_->pairing_rejected).Increment();
}
void Metrics::rate_limited(RateKind kind) { impl_->rate_limited[static_cast<std::size_t>(kind)]->Increment(); }
void Metrics::storage_refused(StorageShortage why) {
  impl_->storage_refused[static_cast<std::size_t>(why)]->Increment();
}
// Finds the histogram the way observe() does: the first commit of an engine adds the series, and
// threads racing there get the same one back from Add. An engine that has not committed exports no
// series.
void Metrics::store_commit(Engine engine, std::chrono::steady_clock::duration took) {
  // The same comparison picks the slot here and the label below. The two must agree, or one
  // engine's times would be filed under the other's name.
  std::atomic<prom::Histogram*>& slot = impl_->commits[engine == Engine::Sqlite ? 0 : 1];
  prom::Histogram* h = slot.load(std::memory_order_acquire);
  if (!h) {
    h = &impl_->commit_family.Add({{"engine", engine == Engine::Sqlite ? "sqlite" : "postgres"}}, COMMIT_BUCKETS);
    slot.store(h, std::memory_order_release);
  }
  h->Observe(seconds(took));
}

// The caller gathers the readings beforehand; this call only stores them and renders the text.
std::string Metrics::scrape(const ScrapeReadings& readings) {
  {
    // Scrapes may overlap, and without the lock two of them could touch the gauge pointers at
    // once. It is released before the slower serialization, so an overlapping scrape may update
    // these gauges before this one collects them.
    std::lock_guard lock(impl_->readings_mutex);
    // The gauge pointer is taken by reference, so the series made at the first reading is
    // remembered in Impl for the next scrape.
    auto set = [](prom::Family<prom::Gauge>& family, prom::Gauge*& gauge, const std::optional<std::uint64_t>& value) {
      // An absent reading changes nothing: a gauge never set stays out of the output, and one set
      // earlier keeps its last value.
      if (!value) return;
      if (!gauge) gauge = &family.Add({});
      gauge->Set(static_cast<double>(*value));
    };
    set(impl_->stored_family, impl_->stored_bytes, readings.stored_bytes);
    set(impl_->vaults_family, impl_->stored_vaults, readings.stored_vaults);
    set(impl_->pairing_family, impl_->pairing_sessions, readings.pairing_sessions);
    set(impl_->free_disk_family, impl_->free_disk_bytes, readings.free_disk_bytes);
    set(impl_->max_stored_family, impl_->max_stored_bytes, readings.max_stored_bytes);
    set(impl_->min_free_disk_family, impl_->min_free_disk_bytes, readings.min_free_disk_bytes);
  }
  std::ostringstream out;
  // Collect() copies the current values one series after another while counting goes on, so
  // related series in one scrape can differ by events that fell in between.
  prom::TextSerializer().Serialize(out, impl_->registry->Collect());
  return out.str();
}

}  // namespace tarnwick::relay
