/*
 * Starts groups of relay processes on one shared argument list and drives relays with a push load
 * whose outcome can be checked. RelayCluster builds the arguments once, and later instances reuse
 * them. PushLoad runs a thread per port; the threads and the readers share the client records and
 * the stop flag under one mutex. load_op ties both ends together: run() sends its records and
 * faults() recomputes them to judge what a pull returned, so both must keep the same numbering of
 * two ops to a batch.
 */
#include "tests/integration/relay_cluster.h"

#include "tests/integration/postgres_database.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace tarnwick::testing {

std::string required_test_postgres_uri() {
  auto uri = test_postgres_uri();
  if (!uri) throw std::runtime_error(std::string("this test needs a PostgreSQL server: set ") + TEST_POSTGRES_ENV);
  return *uri;
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero. A
// slow condition is not interrupted and can overrun the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RelayCluster::RelayCluster(Options options) : env_(std::move(options.env)) {
  args_ = {"--p2p-port", "0"};
  if (!options.database_uri.empty()) {
    // keys_ is declared before relays_, so the key directory outlives the processes that use it.
    args_.insert(args_.end(), {"--db", options.database_uri, "--storage-key", keys_.path() + "/cluster.key"});
  }
  if (!options.redis_uri.empty()) args_.insert(args_.end(), {"--redis", options.redis_uri});
  args_.insert(args_.end(), options.args.begin(), options.args.end());
  for (std::size_t i = 0; i < options.size; ++i) relays_.push_back(start_instance());
}

std::unique_ptr<RelayProcess> RelayCluster::start_instance() const {
  return std::make_unique<RelayProcess>(RelayProcess::Options{.args = args_, .env = env_});
}

PushLoad::PushLoad(std::vector<unsigned short> ports, std::string vault, std::string token, std::uint64_t max_batches)
    : vault_(std::move(vault)), token_(std::move(token)), max_batches_(max_batches), clients_(ports.size()) {
  for (std::size_t i = 0; i < ports.size(); ++i) clients_[i].device = fmt::format("load-{}", i);
  // The port is copied into the thread, since the ports vector ends with the constructor.
  for (std::size_t i = 0; i < ports.size(); ++i) threads_.emplace_back([this, i, port = ports[i]] { run(i, port); });
}

PushLoad::~PushLoad() { stop(); }

// The lock is released before joining, because run() takes the same mutex and would otherwise
// deadlock. A request under way is finished or times out first. The joinable test lets the
// destructor call this again after an explicit stop.
void PushLoad::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<PushLoad::Client> PushLoad::clients() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

std::size_t PushLoad::acknowledged() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : clients_) n += c.acknowledged.size();
  return n;
}

// Client 1 with seq 258 gives a payload starting 1, 2, 1: the client, then the low and high bytes
// of seq.
Record PushLoad::load_op(std::size_t client, std::uint64_t seq) {
  // Distinct per client and seq, so that a record stored under the wrong
  // device or number shows.
  return rec(fmt::format("load-{}", client), seq,
             {static_cast<std::uint8_t>(client), static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8),
              0xa5, 0x00, 0xff});
}

std::vector<std::string> PushLoad::faults(const std::vector<Client>& clients, const std::vector<Record>& ops) {
  std::vector<std::string> out;
  std::set<std::pair<std::string, std::uint64_t>> stored;
  for (const Record& op : ops) stored.insert({op.id, op.number});
  for (std::size_t i = 0; i < clients.size(); ++i) {
    for (std::uint64_t batch : clients[i].acknowledged) {
      for (std::uint64_t seq : {2 * batch - 1, 2 * batch}) {
        if (!stored.count({clients[i].device, seq})) {
          out.push_back(fmt::format("acknowledged op {}:{} is missing", clients[i].device, seq));
        }
      }
    }
  }
  for (const Record& op : ops) {
    const std::string name = fmt::format("stored op {}:{}", op.id, op.number);
    auto client = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.device == op.id; });
    if (client == clients.end()) {
      out.push_back(name + " is no load client's");
      continue;
    }
    const std::size_t index = static_cast<std::size_t>(client - clients.begin());
    // Ops 5 and 6 both map to batch 3 by integer division. The bound is what was sent, not what
    // was acknowledged, since a batch whose reply was lost may still have been stored.
    if (op.number == 0 || (op.number + 1) / 2 > client->sent) out.push_back(name + " was never sent");
    if (op != load_op(index, op.number)) out.push_back(name + " differs from what was sent");
    const std::uint64_t partner = op.number % 2 ? op.number + 1 : op.number - 1;
    if (!stored.count({op.id, partner})) out.push_back(name + " is half a batch");
  }
  return out;
}

void PushLoad::run(std::size_t index, unsigned short port) {
  const VaultClient client{port, vault_, token_};
  Headers headers = client.headers();
  headers.emplace_back("content-type", "application/json");
  for (std::uint64_t batch = 1; batch <= max_batches_; ++batch) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Raised before the request goes out, so that a stored op can never belong to a batch beyond
      // this number.
      clients_[index].sent = batch;
    }
    Batch body;
    for (std::uint64_t seq : {2 * batch - 1, 2 * batch}) {
      const Record op = load_op(index, seq);
      std::string payload = "[";
      for (std::size_t i = 0; i < op.payload.size(); ++i) payload += (i ? "," : "") + std::to_string(op.payload[i]);
      body.ops.push_back(op_json(op.id, seq, payload + "]"));
    }
    std::string failure;
    bool gone = false;
    try {
      PendingRequest request(port, request_text("POST", "/vault/" + vault_ + "/ops", headers, body.json()));
      if (auto reply = request.wait(std::chrono::seconds(20))) {
        if (reply->status != 200 || reply->body != R"({"accepted":2})") {
          failure = fmt::format("batch {}: {} {}", batch, reply->status, reply->body);
        }
      } else {
        failure = fmt::format("batch {}: no reply within 20 s", batch);
        gone = true;
      }
    } catch (const std::exception& e) {
      failure = fmt::format("batch {}: connection failed: {}", batch, e.what());
      gone = true;
    }
    // Taken before the text is moved into the failure list, as the flag is still needed after
    // that.
    const bool refused = !failure.empty();
    {
      std::lock_guard lock(mutex_);
      Client& c = clients_[index];
      if (!refused) {
        c.acknowledged.push_back(batch);
        ++c.successes_in_a_row;
      } else {
        c.failures.push_back(std::move(failure));
        c.successes_in_a_row = 0;
      }
    }
    // Only a missing reply or a broken connection ends the client; after an unexpected reply it
    // goes on to the next batch.
    if (gone) return;
    // A refused push is retried as a client would, not in a tight loop.
    if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tarnwick::testing
