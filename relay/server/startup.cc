/*
 * Turns a command line into a running relay: run_server() builds the parts in order, each taking
 * handles to earlier ones, then blocks in the runtime until a shutdown or a serving failure stops
 * it. Redis comes first when configured, then the store, the vault registry, the relay node and
 * the shared state. Listeners are bound before descriptors are counted, because the connection
 * limits are computed from what is left. The helpers derive those limits, report memory pressure
 * and check option values. A start-up step that fails after the command line is accepted logs the
 * reason and returns 1.
 */
#include "relay/server/startup.h"

#include "core/platform/machine_memory.h"
#include "core/platform/spare_descriptor.h"
#include "core/platform/usable_cpus.h"
#include "http/server.h"
#include "relay/api/admission.h"
#include "relay/api/server_state.h"
#include "relay/base/logging.h"
#include "relay/limits/open_rate_limiter.h"
#include "relay/metrics/metrics.h"
#include "relay/metrics/metrics_endpoint.h"
#include "relay/p2p/relay_service.h"
#include "relay/pairing/open_pair_store.h"
#include "relay/redis/forward_message.h"
#include "relay/redis/redis_client.h"
#include "relay/redis/redis_message_routes.h"
#include "relay/redis/redis_pubsub_limit.h"
#include "relay/registry/open_vault_registry.h"
#include "relay/server/allocator_tuning.h"
#include "relay/server/cli.h"
#include "relay/server/listener.h"
#include "relay/server/malloc_arenas.h"
#include "relay/server/reload.h"
#include "relay/server/resource_limits.h"
#include "relay/server/routes.h"
#include "relay/server/runtime.h"
#include "relay/server/shutdown.h"
#include "relay/server/ttl_cleanup.h"
#include "relay/store/open_store.h"
#include "relay/store/postgres/pg_store.h"
#include "relay/sync/open_forward_fanout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

namespace tarnwick::relay {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

// There is no default case, so a compiler can point out an enumerator added later; the final
// return covers a value outside the enumeration.
std::string_view refusal_text(http::ConnectionTable::Refusal why) {
  switch (why) {
    case http::ConnectionTable::Refusal::AddressFull: return "too many connections from that address";
    case http::ConnectionTable::Refusal::TableFull: return "too many connections";
    case http::ConnectionTable::Refusal::OutOfDescriptors: return "out of open files, and no connection idle";
  }
  return "refused";
}

// The HTTP limits from the command line, or derived from the machine;
// `spare`: the HTTP listener's (see http/server.h).
http::ServeOptions serve_options(const Cli& cli, const OpenFileLimit& files, const DescriptorPlan& descriptors,
                                 std::shared_ptr<core::SpareDescriptor> spare) {
  http::ServeOptions options;
  // An explicit option wins over the derived default here and in the lines below. The per-address
  // share is derived from the budget in force, so setting only the total changes the share's
  // default too.
  const std::uint64_t budget = cli.memory_budget.value_or(default_memory_budget(core::usable_memory_bytes()));
  options.memory = std::make_shared<http::MemoryBudget>(budget);
  const std::uint64_t body_share = cli.memory_budget_per_ip.value_or(default_body_share(budget));
  // The ledger holds the same MemoryBudget as the rest of the HTTP server, so request bodies are
  // counted against the one total and not against a pool of their own.
  options.bodies = std::make_shared<http::BodyLedger>(options.memory,
                                                      http::BodyLedgerOptions{.per_address = body_share});
  options.connections.max_connections = cli.max_connections.value_or(descriptors.share);
  options.connections.max_per_address = cli.max_connections_per_ip;
  // Both callbacks own a reference to the spare descriptor, which therefore lives as long as any
  // copy of these options does.
  options.spare = http::ServeOptions::SpareDescriptor{.release = [spare] { spare->release(); },
                                                      .restore = [spare] { return spare->restore(); }};
  options.on_connection_failure = log_failure_of("HTTP connection");

  // The warning object sits behind a shared pointer so that copies of the callback share one
  // throttle. Refusals get a separate object below, so a run of one kind does not use up the
  // other's turn to be logged.
  auto accept_failures = std::make_shared<ThrottledWarning>();
  options.on_accept_error = [accept_failures](const boost::system::error_code& ec) {
    accept_failures->warn(fmt::format("failed to accept a connection: {}", ec.message()));
  };
  auto refusals = std::make_shared<ThrottledWarning>();
  options.on_refused = [refusals](const boost::asio::ip::address& from, http::ConnectionTable::Refusal why) {
    refusals->warn(fmt::format("refused a connection from {}: {}", from.to_string(), refusal_text(why)));
  };

  // The raw body and its parsed form are in memory together, hence the 1 +: were the parse cost 3,
  // a 10 MiB body would need 40 MiB. A smaller budget is still accepted, with a warning.
  const std::uint64_t largest_request = http::MAX_BODY_BYTES * (1 + http::JSON_PARSE_COST);
  if (budget < largest_request) {
    log_warn("memory budget of {} MiB is below the {} MiB that a largest request body needs while parsed: "
             "such requests will be refused with 413",
             budget / MIB, largest_request / MIB);
  }
  // Checked apart from the total: an ample budget can still be divided into shares too small for
  // one large body.
  if (body_share < largest_body_need()) {
    log_warn("memory budget per client address of {} MiB is below the {} MiB that a largest request body may "
             "need: such requests will be refused with 413",
             body_share / MIB, largest_body_need() / MIB);
  }
  if (files.now > files.before) log_info("raised the open-file limit from {} to {}", files.before, files.now);
  if (descriptors.starved) {
    log_warn("the open-file limit of {} leaves fewer than {} connections per listener once the {} descriptors "
             "held after start-up and the {} kept for what opens later are set aside: raise it (ulimit -n, "
             "LimitNOFILE=)",
             descriptors.limit, MIN_CONNECTION_SHARE, descriptors.held, descriptors.to_come);
  }
  // This can be true only when --max-connections was given, since the default is the share itself.
  if (options.connections.max_connections > descriptors.share) {
    log_warn("--max-connections {} is more than the {} connections the open-file limit leaves: once it is "
             "reached, a newcomer takes the place of the longest-idle connection or is answered 503",
             options.connections.max_connections, descriptors.share);
  }
  // The share is capped at the budget for display, because one address cannot use more than the
  // whole: a 64 MiB share of a 48 MiB budget is shown as 48. MiB figures are rounded down by the
  // integer division.
  log_info("limits: {} HTTP connections ({} per client address), memory budget {} MiB ({} MiB for the request "
           "bodies of one client address), open files {} ({} held after start-up, {} kept for what opens later)",
           options.connections.max_connections,
           options.connections.max_per_address == 0 ? std::string("no limit")
                                                    : std::to_string(options.connections.max_per_address),
           budget / MIB, std::min(body_share, budget) / MIB, descriptors.limit, descriptors.held, descriptors.to_come);
  return options;
}

// Says, at most every 10 s, when requests were turned away because the
// memory budget was spent, and when slow bodies were cut to make room.
boost::asio::awaitable<void> report_budget_refusals(std::shared_ptr<const http::MemoryBudget> budget,
                                                    std::shared_ptr<const http::BodyLedger> bodies) {
  // The timer runs on the executor the coroutine was spawned on. The loop has no exit of its own;
  // a failed wait would throw out of it and reach the completion handler given to co_spawn.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::uint64_t reported = 0;
  std::uint64_t reported_cuts = 0;
  for (;;) {
    timer.expires_after(std::chrono::seconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The counters only grow, so the difference from the last reported value is the news: 5 at one
    // tick and 12 at the next logs 7. An unchanged counter logs nothing, which keeps a quiet
    // server silent.
    const std::uint64_t refusals = budget->refusals();
    if (refusals != reported) {
      log_warn("memory budget of {} MiB spent: {} request(s) or answer(s) refused in the last 10 s",
               budget->limit() / MIB, refusals - reported);
      reported = refusals;
    }
    const std::uint64_t cuts = bodies->cuts();
    if (cuts != reported_cuts) {
      log_warn("{} slow request body(ies) cut in the last 10 s to make room for others in the memory budget",
               cuts - reported_cuts);
      reported_cuts = cuts;
    }
  }
}

// Frees the memory budget's idle answer buffers once half a second passes
// without any of them being taken: a load of large answers has ended, and
// the arenas give back the free pages its records left between blocks.
boost::asio::awaitable<void> drop_idle_answer_buffers(std::shared_ptr<http::MemoryBudget> budget) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(500));
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The arenas are trimmed only when buffers were in fact dropped, so an idle server does not
    // repeat that work twice a second.
    if (budget->drop_idle_text_untaken()) give_free_arena_pages_back();
  }
}

// Says once, at start-up, when Redis would cut off a subscriber for the
// largest message on a channel (larger pushes travel apart), with room for
// a second one behind it.
boost::asio::awaitable<void> report_pubsub_limit(std::shared_ptr<RedisClient> redis) {
  // No value means there is nothing to warn about. The text is passed as an argument and not as
  // the format string, so braces in it do no harm.
  if (auto warning = co_await pubsub_limit_warning(std::move(redis), 2 * forward_message::INLINE_LIMIT)) {
    log_warn("{}", *warning);
  }
}

// "127.0.0.1:9464", "[::1]:9464".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  // An IPv6 address contains colons itself, so it needs the brackets to keep the port
  // distinguishable.
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Follows the convention of the command-line checks: no value means the text is accepted, a string
// is the reason for refusing it. The parsed URI is dropped here and parsed again in run_server().
std::optional<std::string> redis_uri_error(std::string_view text) {
  auto uri = parse_redis_uri(text);
  if (!uri) return uri.error();
  return std::nullopt;
}

// Taken for an SQLite file name, it would start an instance on its own
// beside the cluster (and name a file after its password).
std::optional<std::string> db_error(std::string_view text) {
  if (!is_libpq_keyword_string(text)) return std::nullopt;
  return "it reads as a libpq key=value connection string, which --db does not take: give PostgreSQL as a "
         "URI, postgresql://user@host:5432/dbname (or postgres://...), with the password in ~/.pgpass or "
         "PGPASSWORD";
}

// The storage limits where the store keeps payloads: the maximum against
// the store's total, the floor on the file system of a local database.
std::shared_ptr<StorageGuard> storage_guard(const Cli& cli, std::shared_ptr<RelayStore> store) {
  // Three cases come out of this. Stateless mode gives neither a path nor a store; a PostgreSQL
  // database gives the store but no path, its disk being the database server's; a local SQLite
  // file gives both.
  const bool stores = cli.mode == RelayMode::StoreAndForward;
  return std::make_shared<StorageGuard>(StorageGuard::Options{
      .limits = cli.storage,
      .disk_path = stores && !is_postgres_uri(cli.db) ? database_directory(cli.db) : std::string(),
      .store = stores ? std::move(store) : nullptr});
}

// An unset limit is shown as "off", which keeps it apart from a limit of 0.
std::string bytes_text(std::optional<std::uint64_t> bytes) {
  return bytes ? std::to_string(*bytes) : std::string("off");
}

}  // namespace

int run_server(int argc, const char* const* argv) {
  keep_large_buffers_out_of_arenas();
  bound_malloc_arenas();  // before any thread allocates
  install_logging();
  auto outcome = parse_cli(argc, argv, CliChecks{.redis_uri = redis_uri_error, .db = db_error});
  // An int means the command line has settled the outcome, either by a request such as --help or
  // by a refusal, and nothing has been opened yet.
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  const Cli cli = std::get<Cli>(std::move(outcome));
  // Raised before sockets and databases are opened. The old and new values are kept for the
  // descriptor plan and the log lines much further down.
  const OpenFileLimit files = raise_open_file_limit();

  if (cli.mode == RelayMode::Stateless) {
    log_warn("relay started in stateless mode: payload buffering disabled (realtime relay only)");
  }
  std::optional<RedisUri> redis_uri;
  if (cli.redis) {
    auto parsed = parse_redis_uri(*cli.redis);
    if (!parsed) return 2;  // not reached: the command line was checked with the same parser
    redis_uri = std::move(*parsed);
    // A blocking check, made before the runtime exists, so that an unreachable Redis fails the
    // start within seconds. Log lines use the redacted form of the URI, since it may carry a
    // password.
    if (auto reachable = check_redis_reachable(*redis_uri, std::chrono::seconds(5)); !reachable) {
      log_error("failed to connect to Redis '{}': {}", redis_uri->redacted(), reachable.error().text);
      return 1;
    }
  }

  const unsigned cpus = core::usable_cpus();
  const unsigned threads = cli.threads ? static_cast<unsigned>(*cli.threads) : cpus;
  log_info("io threads: {} ({}; {} CPU(s) usable)", threads, cli.threads ? "set by --threads" : "auto", cpus);
  Runtime runtime(threads);
  // The acceptors, the signal watches and the periodic tasks all run on this first context. The
  // shutdown relies on that: it closes the acceptors directly, without posting to another
  // executor.
  boost::asio::any_io_executor main_executor = runtime.executor(0);

  // One client per instance, shared by everything that keeps state in
  // Redis; its subscriber connection feeds the routes.
  auto redis_messages = std::make_shared<RedisMessageRoutes>();
  std::shared_ptr<RedisClient> redis;
  if (redis_uri) {
    redis = RedisClient::start(main_executor,
                               RedisClientOptions{.uri = *redis_uri,
                                                  .reply_timeout = std::chrono::milliseconds(cli.redis_timeout_ms),
                                                  .on_message = RedisMessageRoutes::feed(redis_messages)});
    if (cli.mode == RelayMode::Stateless) {
      log_info("sharing stateless forwarding, vault registrations and pairing sessions through Redis at {}",
               redis_uri->redacted());
      boost::asio::co_spawn(main_executor, report_pubsub_limit(redis), log_failure_of("Redis pub/sub limit check"));
    } else {
      log_info("sharing pairing sessions through Redis at {}", redis_uri->redacted());
    }
  }

  // Kept for the life of the process; without --metrics-listen nothing
  // is counted anywhere.
  std::shared_ptr<Metrics> metrics;
  // A null pointer stands for "no metrics" from here on, and the commit observer then stays empty
  // as well.
  if (cli.metrics_listen) metrics = std::make_shared<Metrics>();
  CommitObserver on_commit;
  if (metrics) {
    // The mode is tested as well as the URI, because stateless mode ignores --db: with a
    // PostgreSQL URI there, any store opened is still the in-memory SQLite one.
    const auto engine = cli.mode == RelayMode::StoreAndForward && is_postgres_uri(cli.db) ? Metrics::Engine::Postgres
                                                                                          : Metrics::Engine::Sqlite;
    on_commit = [metrics, engine](std::chrono::steady_clock::duration took) { metrics->store_commit(engine, took); };
  }

  // Stateless mode with --redis stores nothing here: its registrations
  // live in Redis.
  const std::shared_ptr<RedisClient> registry_redis = cli.mode == RelayMode::Stateless ? redis : nullptr;
  std::shared_ptr<RelayStore> store;
  if (!registry_redis) {
    // Reached in stateless mode only without Redis. The registrations then live in an in-memory
    // database and are gone when the process ends.
    const std::string db_location = cli.mode == RelayMode::Stateless ? ":memory:" : cli.db;
    auto opened = open_store(StoreOptions{.location = db_location,
                                          .ttl_hours = cli.ttl_hours,
                                          .max_buffer_bytes = cli.max_buffer,
                                          .storage_key = cli.storage_key,
                                          .previous_storage_key = cli.previous_storage_key,
                                          .connections = cli.db_connections,
                                          .request_timeout = std::chrono::milliseconds(cli.db_timeout_ms),
                                          .threads = threads,
                                          .on_commit = std::move(on_commit)});
    if (!opened) {
      // The location may be a URI with credentials in it, so it goes through loggable_location()
      // before it is logged.
      log_error("failed to open database '{}': {}", loggable_location(db_location), diagnostic(opened.error()));
      return 1;
    }
    store = std::move(*opened);
  }
  // Exactly one of the two backends is set here: the store, or Redis when no store was opened.
  auto registry = open_vault_registry(VaultRegistryOptions{.store = store, .redis = registry_redis});
  if (!registry) {
    log_error("failed to open the vault registry: {}", diagnostic(registry.error()));
    return 1;
  }
  log_info("store: {}", (*registry)->describe());

  // One list for both ports; nobody when the option is not given.
  std::shared_ptr<const proxy::TrustedProxies> trusted_proxies;
  // With no ranges the pointer stays null and is handed on as null to both the relay node and the
  // HTTP server.
  if (!cli.trusted_proxies.empty()) {
    trusted_proxies = std::make_shared<const proxy::TrustedProxies>(cli.trusted_proxies);
    std::string ranges;
    for (const auto& range : cli.trusted_proxies) ranges += (ranges.empty() ? "" : ", ") + range.to_string();
    log_info("trusted proxies: {} (their X-Forwarded-For and PROXY protocol v2 headers name the clients)", ranges);
  }

  // The node runs on one context: its work was serial on one strand
  // anyway, and this way a circuit's two connections meet on one thread.
  const boost::asio::any_io_executor p2p_executor = runtime.executor(runtime.size() - 1);
  P2pOptions p2p_options = cli.p2p;
  p2p_options.trusted_proxies = trusted_proxies;
  std::shared_ptr<p2p::RelayNode> relay_node;  // lives as long as the process
  // Port 0 means no node is wanted. The pointer then stays null, and later uses test it or pass it
  // on as null.
  if (p2p_options.port != 0) {
    relay_node = start_relay_service(p2p_executor, p2p_options, metrics ? metrics->relay_observer() : nullptr);
  }
  boost::asio::co_spawn(main_executor, watch_for_reload(relay_node), log_failure_of("SIGHUP watch"));

  ServerState initial;
  if (relay_node) initial.p2p_relay = relay_node->peer_id().to_string();
  // The local handle is empty after this move, so code below takes the store from `initial` or
  // from the copy made before `initial` is moved in turn.
  initial.store = std::move(store);
  initial.registry = std::move(*registry);
  initial.mode = cli.mode;
  initial.metrics = metrics;
  // The hub gets a bare pointer to the routes. They are kept alive by the shared pointer in this
  // function, which does not return while the runtime is running.
  auto forward_hub = open_forward_fanout(
      HubOptions{.redis = redis, .redis_messages = redis ? redis_messages.get() : nullptr});
  if (!forward_hub) {
    log_error("failed to start forwarding: {}", diagnostic(forward_hub.error()));
    return 1;
  }
  initial.forward_hub = std::move(*forward_hub);
  auto pair_store = open_pair_store(PairStoreOptions{.redis = redis});
  if (!pair_store) {
    log_error("failed to open the pairing store: {}", diagnostic(pair_store.error()));
    return 1;
  }
  initial.pair_store = std::move(*pair_store);
  // Has to follow the assignment of initial.store above, or the guard would get a null store. The
  // same guard is shared by admission, its periodic reading and the metrics, so they work from one
  // set of figures.
  auto storage = storage_guard(cli, initial.store);
  auto rate_limiter = open_rate_limiter(RateLimiterOptions{.limits = cli.rate_limits, .redis = redis});
  if (!rate_limiter) {
    log_error("failed to open the rate limiter: {}", diagnostic(rate_limiter.error()));
    return 1;
  }
  initial.admission = std::make_shared<Admission>(std::move(*rate_limiter), storage, metrics);
  log_info("per-address limits ({}): registrations {}, pushed bytes {}, pairing sessions {}; storage limits: "
           "max stored bytes {}, min free disk {}",
           redis ? "shared through Redis" : "per instance", to_string(cli.rate_limits.registrations, false),
           to_string(cli.rate_limits.push_bytes, true), to_string(cli.rate_limits.pair_sessions, false),
           bytes_text(storage->max_stored_bytes()), bytes_text(storage->min_free_disk()));
  // Copied out before `initial` is moved into the shared state: the shutdown plan needs both
  // handles, and can use them without taking the server lock.
  auto poll_cutoff = initial.poll_cutoff;
  std::shared_ptr<RelayStore> opened_store = initial.store;
  auto shared = std::make_shared<SharedState>(main_executor, std::move(initial));
  const ServerState& state = shared->state;

  boost::asio::co_spawn(main_executor, run_ttl_cleanup(shared), log_failure_of("TTL cleanup"));
  boost::asio::co_spawn(main_executor, storage->keep_reading(), log_failure_of("storage reading"));
  auto router = build_router(shared);

  log_info("Tarnwick relay listening on {}", cli.listen);
  auto acceptor = bind_listener(main_executor, cli.listen);
  if (!acceptor) {
    log_error("failed to bind to {}: {}", cli.listen, acceptor.error());
    return 1;
  }

  // Kept in an optional because an acceptor needs an executor to be constructed. It is filled in
  // place and not replaced, so the pointer later put in the shutdown plan stays valid.
  std::optional<boost::asio::ip::tcp::acceptor> metrics_acceptor;
  if (metrics) {
    auto bound = bind_listener(main_executor, *cli.metrics_listen);
    if (!bound) {
      log_error("failed to bind metrics listener to {}: {}", *cli.metrics_listen, bound.error());
      return 1;
    }
    metrics_acceptor.emplace(std::move(*bound));
    boost::system::error_code ec;
    // Asks the socket instead of echoing the option: with port 0 the system picks the port, and
    // only the socket knows which. If that fails, the option's text is logged.
    const auto local = metrics_acceptor->local_endpoint(ec);
    log_info("metrics listening on {}", ec ? *cli.metrics_listen : endpoint_text(local));
  }

  // Everything that holds descriptors for the life of the process is open
  // now: what is left of the limit goes to connections.
  auto http_spare = std::make_shared<core::SpareDescriptor>();
  const auto held = open_descriptors();
  if (!held) log_warn("cannot list /proc/self/fd: taking {} descriptors as held after start-up", HELD_WHEN_UNKNOWN);
  // Descriptors not open yet are set aside by source, and a source that is not configured counts
  // as 0. The last argument says whether the relay node listens too, in which case it needs
  // connections of its own.
  const DescriptorPlan descriptors = plan_descriptors(
      files.now, held.value_or(HELD_WHEN_UNKNOWN),
      DescriptorsToCome{.store = opened_store ? opened_store->descriptors_to_come() : 0,
                        .redis = redis ? REDIS_DESCRIPTORS : 0,
                        .metrics = metrics_acceptor ? metrics_serve_options().connections.max_connections : 0},
      relay_node && relay_node->listening_port() != 0);
  // The node was started earlier because its PeerId goes into the shared state; it is set running
  // only now, when its share of the descriptors is known.
  if (relay_node) run_relay_service(relay_node, p2p_executor, p2p_options, descriptors.share);

  // Starts as success and is set to 1 by the completion handlers of the serving loops. It is
  // atomic because those handlers run on runtime threads while this function reads it.
  std::atomic<int> exit_status{0};
  http::ServeOptions options = serve_options(cli, files, descriptors, std::move(http_spare));
  if (metrics) options.observer = metrics->request_observer(router->patterns());
  // New connections are handed round the runtime's contexts, although accepting stays on the main
  // one. Capturing the runtime by reference is sound because it outlives the serving that run()
  // drives.
  options.connection_executor = [&runtime] { return runtime.next_executor(); };
  options.trusted_proxies = trusted_proxies;
  // Built only after serve_options() has settled the limits. Serving and the shutdown plan share
  // this one table, which is how the drain sees the connections being served.
  options.table = std::make_shared<http::ConnectionTable>(options.connections);
  auto shutting_down = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(main_executor,
                        watch_for_shutdown(
                            ShutdownPlan{.acceptor = &*acceptor,
                                         .metrics_acceptor = metrics_acceptor ? &*metrics_acceptor : nullptr,
                                         .connections = options.table,
                                         .relay_node = relay_node,
                                         .poll_cutoff = poll_cutoff,
                                         .store = opened_store,
                                         .redis = redis,
                                         .done = [&runtime] { runtime.stop(); },
                                         .shutting_down = shutting_down}),
                        log_failure_of("shutdown watch"));
  boost::asio::co_spawn(main_executor, report_budget_refusals(options.memory, options.bodies),
                        log_failure_of("memory budget report"));
  boost::asio::co_spawn(main_executor, drop_idle_answer_buffers(options.memory), log_failure_of("idle answer buffers"));
  boost::asio::co_spawn(
      main_executor, http::serve(*acceptor, router, options),
      [&, shutting_down](std::exception_ptr failure, boost::system::error_code ec) {
        // An ordinary end during shutdown leaves the exit status at 0. An exception is reported
        // even then, and so is an end without an error code when no shutdown is under way.
        if (!failure && shutting_down->load()) return;  // the shutdown closed the acceptor
        log_error("server error: {}", failure ? core::exception_text(failure) : ec ? ec.message() : "serving ended");
        exit_status = 1;
        runtime.stop();
      });

  if (metrics_acceptor) {
    // Store totals only where the store keeps payloads.
    auto metrics_router = build_metrics_router(
        MetricsSources{.metrics = metrics,
                       .store = state.mode == RelayMode::StoreAndForward ? state.store : nullptr,
                       .pair_store = state.pair_store,
                       .storage = storage});
    // The metrics port gets limits of its own, so its connections do not take places in the HTTP
    // server's table.
    http::ServeOptions metrics_options = metrics_serve_options();
    metrics_options.on_connection_failure = log_failure_of("metrics connection");
    boost::asio::co_spawn(main_executor, http::serve(*metrics_acceptor, metrics_router, std::move(metrics_options)),
                          [&, shutting_down](std::exception_ptr failure, boost::system::error_code ec) {
                            if (!failure && shutting_down->load()) return;  // the shutdown closed the acceptor
                            log_error("metrics server error: {}", failure ? core::exception_text(failure)
                                                                  : ec    ? ec.message()
                                                                          : "serving ended");
                            // Losing the metrics listener ends the whole process, just as losing
                            // the main one does.
                            exit_status = 1;
                            runtime.stop();
                          });
  }

  // Blocks until stop() is called, by the shutdown plan or by a failed serving loop. The tasks
  // above hold references to locals of this function, so it must not return earlier.
  runtime.run();
  return exit_status;
}

}  // namespace tarnwick::relay
