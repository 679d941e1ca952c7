#include "relay/store/sqlite/store_service.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick::relay {

template <class T>
using asio_awaitable = boost::asio::awaitable<T>;

namespace {

// A group stops growing at this many pushes or this much payload, so that
// one commit never waits on an unbounded amount of work; the rest forms the
// next group at once.
constexpr std::size_t GROUP_MAX_PUSHES = 1024;
constexpr std::uint64_t GROUP_MAX_BYTES = std::uint64_t{64} << 20;
// The checkpointer copies twice in a row (the second pass takes what came
// in during the first); what came in meanwhile the writer copies between two
// groups, so that its next write can start the WAL over.
constexpr int CHECKPOINT_PASSES = 2;

// A FIFO of jobs that threads wait on.
template <class T>
class JobQueue {
 public:
  void push(T job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    // Notifying after the lock is released spares the woken thread from blocking at once on the
    // mutex.
    ready_.notify_one();
  }

  // Everything queued, waiting until there is something; empty once closed
  // and drained.
  std::deque<T> take_all() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    // The whole queue is swapped out under the lock, so producers can go on pushing while the
    // writer works through its batch.
    return std::exchange(jobs_, {});
  }

  // The oldest job, waiting until there is one; nothing once closed and drained.
  std::optional<T> take_one() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    // Closing alone does not end the loop: jobs still queued are handed out first, so callers
    // waiting on them get their answers.
    if (jobs_.empty()) return std::nullopt;
    T job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    // Several readers may be waiting on this queue, and each has to wake to see that it is closed.
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> jobs_;
  bool closed_ = false;
};

}  // namespace

struct StoreService::State {
  using WriterJob = std::variant<Job, PushJob>;

  explicit State(RelayDb writer_db) : writer(std::in_place, std::move(writer_db)) {}

  std::optional<RelayDb> writer;
  CommitObserver on_commit;
  int checkpoint_pages = StoreServiceOptions{}.checkpoint_pages;
  std::vector<RelayDb> readers;
  std::optional<RelayDb> checkpointer;
  JobQueue<WriterJob> writes;
  JobQueue<Job> reads;
  // Who copies the WAL back: nobody; the checkpointer (once the writer's
  // commits have grown it long enough); then the writer, for what came in
  // meanwhile. Each phase is left only by the thread it names.
  enum class Checkpoint { Idle, Copying, CatchingUp };
  std::atomic<Checkpoint> checkpoint{Checkpoint::Idle};
  std::mutex checkpoint_mutex;
  std::condition_variable checkpoint_wanted;
  bool closing = false;
  std::vector<std::thread> threads;

  // From the writer's commits.
  void wal_grew(int pages) {
    if (pages < checkpoint_pages || checkpoint.load(std::memory_order_acquire) != Checkpoint::Idle) return;
    {
      std::lock_guard lock(checkpoint_mutex);
      checkpoint.store(Checkpoint::Copying, std::memory_order_release);
    }
    checkpoint_wanted.notify_one();
  }

  void run_checkpointer() {
    for (;;) {
      {
        std::unique_lock lock(checkpoint_mutex);
        checkpoint_wanted.wait(lock, [&] { return checkpoint.load() == Checkpoint::Copying || closing; });
        if (closing) return;
      }
      bool copied = true;
      for (int pass = 0; pass < CHECKPOINT_PASSES && copied; ++pass) copied = checkpointer->checkpoint() >= 0;
      checkpoint.store(copied ? Checkpoint::CatchingUp : Checkpoint::Idle, std::memory_order_release);
    }
  }

  // On the writer, between groups: the frames that came in while the
  // checkpointer copied. With no reader on an older snapshot, the next
  // write then starts the WAL over.
  void catch_up_checkpoint() {
    if (checkpoint.load(std::memory_order_acquire) != Checkpoint::CatchingUp) return;
    (void)writer->checkpoint();
    checkpoint.store(Checkpoint::Idle, std::memory_order_release);
  }

  // Only signals the threads; the caller must still join them before destroying the connections.
  void close() {
    reads.close();
    writes.close();
    {
      std::lock_guard lock(checkpoint_mutex);
      closing = true;
    }
    checkpoint_wanted.notify_all();
  }

  void run_writer() {
    std::vector<PushJob> group;
    std::vector<RelayDb::QueuedPush> pushes;
    for (;;) {
      std::deque<WriterJob> jobs = writes.take_all();
      if (jobs.empty()) return;  // closed and drained
      while (!jobs.empty()) {
        if (auto* job = std::get_if<Job>(&jobs.front())) {
          (*job)(*writer);
          jobs.pop_front();
          continue;
        }
        std::uint64_t bytes = 0;
        while (!jobs.empty() && std::holds_alternative<PushJob>(jobs.front()) && group.size() < GROUP_MAX_PUSHES &&
               (group.empty() || bytes < GROUP_MAX_BYTES)) {
          group.push_back(std::get<PushJob>(std::move(jobs.front())));
          jobs.pop_front();
          bytes += incoming_payload_bytes(*group.back().push.request);
        }
        run_group(group, pushes);
        catch_up_checkpoint();
      }
    }
  }

  // outcomes[i] belongs to group[i], so both lists must keep the same order. Callers are completed
  // only after push_group has returned, and their requests must stay alive until then because the
  // copied entries still point to them.
  void run_group(std::vector<PushJob>& group, std::vector<RelayDb::QueuedPush>& pushes) {
    pushes.clear();
    for (const auto& job : group) pushes.push_back(job.push);
    // The clock is read only if somebody observes commits.
    const auto began = on_commit ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    auto outcomes = writer->push_group(pushes);
    if (on_commit) on_commit(std::chrono::steady_clock::now() - began);
    for (std::size_t i = 0; i < group.size(); ++i) group[i].complete(std::move(outcomes[i]));
    group.clear();
  }

  void run_reader(RelayDb& db) {
    while (auto job = reads.take_one()) (*job)(db);
  }
};

RelayResult<std::shared_ptr<StoreService>> StoreService::start(RelayDb db, StoreServiceOptions options) {
  const std::uint64_t max_buffer = db.max_buffer_bytes();
  const bool with_readers = db.has_file();
  std::string description = with_readers ? "SQLite database " + db.file_name()
                                         : "vault registrations in memory, lost when the process ends";
  auto state = std::make_unique<State>(std::move(db));
  State& s = *state;
  s.on_commit = std::move(options.on_commit);
  s.checkpoint_pages = options.checkpoint_pages;
  auto tokens = std::make_shared<KnownTokens>();
  s.writer->on_foreign_commit([tokens] { tokens->clear(); });
  if (with_readers) {
    constexpr std::uint64_t SQLITE_DEFAULT_CACHE_BYTES = 2000 << 10;
    const std::uint64_t cache_bytes = std::min(SQLITE_DEFAULT_CACHE_BYTES,
                                               options.reader_cache_bytes / std::max(1u, options.readers));
    for (unsigned i = 0; i < options.readers; ++i) {
      auto reader = s.writer->open_reader(cache_bytes);
      if (!reader) return reader.error();
      s.readers.push_back(std::move(*reader));
    }
    auto checkpointer = s.writer->open_checkpointer();
    if (!checkpointer) return checkpointer.error();
    s.checkpointer = std::move(*checkpointer);
    s.writer->hand_off_checkpoints([&s](int pages) { s.wal_grew(pages); });
  }
  s.threads.emplace_back([&s] {
    pthread_setname_np(pthread_self(), "store-writer");
    s.run_writer();
  });
  for (auto& reader : s.readers) {
    s.threads.emplace_back([&s, &reader] {
      pthread_setname_np(pthread_self(), "store-reader");
      s.run_reader(reader);
    });
  }
  if (s.checkpointer) {
    s.threads.emplace_back([&s] {
      // Thread names hold 15 characters at most; a longer one is refused.
      pthread_setname_np(pthread_self(), "store-checkpt");
      s.run_checkpointer();
    });
  }
  const std::uint64_t connections = 1 + s.readers.size() + (s.checkpointer ? 1 : 0);
  return std::shared_ptr<StoreService>(
      new StoreService(max_buffer, std::move(description), connections + 1, std::move(tokens), std::move(state)));
}

StoreService::StoreService(std::uint64_t max_buffer_bytes, std::string description, std::uint64_t descriptors_to_come,
                           std::shared_ptr<KnownTokens> tokens, std::unique_ptr<State> state)
    : max_buffer_bytes_(max_buffer_bytes),
      description_(std::move(description)),
      descriptors_to_come_(descriptors_to_come),
      tokens_(std::move(tokens)),
      state_(std::move(state)) {}

StoreService::~StoreService() { close(); }

// May run twice, as the destructor calls it again: by then there are no threads to join and no
// connections to drop.
void StoreService::close() {
  state_->close();
  for (auto& thread : state_->threads) thread.join();
  state_->threads.clear();
  // The writer goes last: SQLite checkpoints the WAL and removes it when the
  // last connection to the file closes.
  state_->readers.clear();
  state_->checkpointer.reset();
  state_->writer.reset();
}

void StoreService::submit_write(Job job) { state_->writes.push(std::move(job)); }

void StoreService::submit_push(PushJob job) { state_->writes.push(std::move(job)); }

// With readers, a read can overtake a write submitted earlier; without them both share the
// writer's queue and keep their order.
void StoreService::submit_read(Job job) {
  if (state_->readers.empty()) {
    state_->writes.push(std::move(job));
  } else {
    state_->reads.push(std::move(job));
  }
}

boost::asio::awaitable<RelayResult<std::uint64_t>> StoreService::push(http::Uuid vault, std::string token_hash,
                                                                      PushOpsRequest request) {
  // Sealed here, on the caller's io thread: the writer, which every push
  // waits on, only inserts. The envelopes live in this frame until the
  // writer has answered.
  const RelayDb::SealedPush sealed = state_->writer->seal_push(vault, request);
  // In this order: a clear between the two reads shows in the count.
  const std::uint64_t foreign_commits = state_->writer->foreign_commits();
  const bool known = tokens_->matches(vault, token_hash);
  auto written = co_await completion<RelayResult<std::uint64_t>>(
      [this, &vault, &token_hash, &request, &sealed, known, foreign_commits](auto complete) {
        submit_push(PushJob{{&vault, token_hash, &request, &sealed, known, foreign_commits}, std::move(complete)});
      });
  // Not when another connection committed meanwhile: what this push saw may be gone.
  if (written && !known && state_->writer->foreign_commits() == foreign_commits) tokens_->remember(vault, token_hash);
  co_return written;
}

asio_awaitable<RelayResult<bool>> StoreService::register_token(http::Uuid vault, std::string token_hash) {
  // The job refers to this frame, which waits for it. Its captures stay
  // trivially destructible: built with GCC 12, a job that held a copy of the
  // hash freed it twice (it travels in the temporaries of co_await
  // expressions).
  const std::uint64_t foreign_commits = state_->writer->foreign_commits();
  auto registered = co_await write([&vault, &token_hash](RelayDb& db) { return db.register_token(vault, token_hash); });
  if (registered && state_->writer->foreign_commits() == foreign_commits) tokens_->remember(vault, token_hash);
  co_return registered;
}

asio_awaitable<bool> StoreService::verify_token(http::Uuid vault, std::string token_hash) {
  // A coroutine, so that this frame holds what the job refers to (as above).
  co_return co_await read([&vault, &token_hash](RelayDb& db) { return db.verify_token(vault, token_hash); });
}

asio_awaitable<RelayResult<std::optional<http::ResponseText>>> StoreService::pull(http::Uuid vault,
                                                                                  std::string token_hash,
                                                                                  PullFilter filter,
                                                                                  PullAnswer answer) {
  // The token is looked up on the reader every time (one indexed row beside
  // the pull's reads): a reader cannot tell that another connection erased
  // the vault, which the writer only learns at its next write.
  const std::uint64_t foreign_commits = state_->writer->foreign_commits();
  auto body = co_await read(
      [&vault, &token_hash, &filter, &answer](RelayDb& db) -> RelayResult<std::optional<http::ResponseText>> {
        if (!db.verify_token(vault, token_hash)) return RelayError::unauthorized();
        auto reply = db.read_pull(vault, filter, answer.admit);
        if (!reply) return reply.error();
        if (!*reply) return std::nullopt;
        return answer.encode(**reply);
      });
  // A refused shape still showed the registration.
  if (body && state_->writer->foreign_commits() == foreign_commits) tokens_->remember(vault, token_hash);
  co_return body;
}

// Goes through the writer because it changes the database, and so waits its turn behind queued
// pushes.
asio_awaitable<void> StoreService::purge_expired() {
  co_await write([](RelayDb& db) { db.purge_expired(); });
}

asio_awaitable<std::optional<StoreTotals>> StoreService::totals() {
  auto read_totals = co_await read([](RelayDb& db) { return db.totals(); });
  // The error is dropped: a caller learns that there are no totals, but not why.
  if (!read_totals) co_return std::nullopt;
  co_return *read_totals;
}

}  // namespace tarnwick::relay
