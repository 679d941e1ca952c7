// StoreService: the relay's store, run off the runtime's io threads.
//
// One writer thread owns the RelayDb that writes. It takes its jobs in
// arrival order and runs every run of consecutive pushes as one group
// (RelayDb::push_group): one transaction and one fsync for all of them, each
// push keeping the outcome it would have had alone. Pushes that arrive while
// a group commits form the next group, so the group grows with the load and
// a lone push waits for nothing but its own commit. A push's outcome is
// delivered only after the commit that holds its records has returned.
// Every push waits on that one thread, so what can run elsewhere does: a
// push's records are sealed on its caller's thread before it is queued.
//
// A checkpointer thread with a connection of its own copies the WAL back
// into the database file when it has grown, so that no commit (and no push
// waiting on it) pays for that copy and its fsync. The frames that came in
// while it copied the writer copies between two groups, which lets its next
// write start the WAL over: the WAL stays near its threshold however long
// the pushes keep coming (while no pull holds an older snapshot).
//
// Reader threads each own a read connection to the same file
// (RelayDb::open_reader) and serve pulls and token checks in parallel with
// each other and with the writer; each read transaction sees every commit
// that finished before it began. A store without a file (":memory:") has no
// readers: its reads queue on the writer.
//
// Every operation is awaited from a coroutine and resumes it on its own
// executor, whose context must outlive the service (close it first): a store
// thread may still be returning from posting a completion when the coroutine
// has already gone on. The work functions given to write() and read() run on
// a store thread: they may use the RelayDb they are handed and whatever the
// awaiting coroutine keeps alive (it stays suspended until they return),
// nothing else of the io threads.
#pragma once

#include "relay/store/known_tokens.h"
#include "relay/store/relay_store.h"
#include "relay/store/sqlite/relay_db.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::relay {

struct StoreServiceOptions {
  unsigned readers = 2;  // reader threads and their connections
  // What the readers' page caches hold together at most, shared evenly
  // (and each at most SQLite's default, 2 MiB): the memory a pull load
  // leaves behind does not grow with the readers, which follow the threads.
  std::uint64_t reader_cache_bytes = 8 << 20;
  // Told of each group commit, on the writer (may be empty).
  CommitObserver on_commit;
  // The WAL's length in pages at which the checkpointer copies it back
  // (SQLite's own threshold, 4 MiB of 4 KiB pages). A longer WAL would copy
  // a page that many commits rewrote once for all of them and pause the
  // writer less often, but what waits in the WAL grows the database file
  // only when copied: the free disk that --min-free-disk sees would run
  // ahead of the file's growth by that much.
  int checkpoint_pages = 1000;
};

class StoreService final : public RelayStore {
 public:
  // What write() and read() give back: the work's result, std::monostate for
  // work that returns nothing.
  template <class Work>
  using ResultOf = std::conditional_t<std::is_void_v<std::invoke_result_t<Work&, RelayDb&>>, std::monostate,
                                      std::invoke_result_t<Work&, RelayDb&>>;

  // Starts the writer on `db`, and the readers and the checkpointer when
  // the store has a file; RelayError::Db when a connection cannot open.
  static RelayResult<std::shared_ptr<StoreService>> start(RelayDb db, StoreServiceOptions options = {});

  // Finishes every queued job, then stops the threads and closes the store.
  ~StoreService() override;
  StoreService(const StoreService&) = delete;
  StoreService& operator=(const StoreService&) = delete;

  // ---- RelayStore. Registrations and purges run alone on the writer;
  // pushes in a group (RelayDb::push_group); token checks and pulls (with
  // their answer) on a reader.
  std::uint64_t max_buffer_bytes() const override { return max_buffer_bytes_; }
  // "SQLite database /abs/path/relay.db", or for a private in-memory store
  // "vault registrations in memory, lost when the process ends".
  std::string describe() const override { return description_; }
  // A temporary file per connection (a sort or statement journal that
  // outgrows memory) and the writer's directory handle while it syncs a
  // file it created.
  std::uint64_t descriptors_to_come() const override { return descriptors_to_come_; }
  boost::asio::awaitable<RelayResult<bool>> register_token(http::Uuid vault, std::string token_hash) override;
  boost::asio::awaitable<bool> verify_token(http::Uuid vault, std::string token_hash) override;
  boost::asio::awaitable<RelayResult<std::uint64_t>> push(http::Uuid vault, std::string token_hash,
                                                          PushOpsRequest request) override;
  boost::asio::awaitable<RelayResult<std::optional<http::ResponseText>>> pull(http::Uuid vault, std::string token_hash,
                                                                              PullFilter filter,
                                                                              PullAnswer answer) override;
  boost::asio::awaitable<void> purge_expired() override;
  // On a reader.
  boost::asio::awaitable<std::optional<StoreTotals>> totals() override;
  // Finishes every queued job, stops the threads, closes the readers and
  // the checkpointer, then the writer (whose close checkpoints the WAL).
  void close() override;

  // Runs `work(RelayDb&)` alone on the writer, between groups.
  template <class Work>
  boost::asio::awaitable<ResultOf<Work>> write(Work work) {
    return completion<ResultOf<Work>>([this, work = std::move(work)](auto complete) mutable {
      submit_write([work = std::move(work), complete](RelayDb& db) mutable { complete(run(work, db)); });
    });
  }

  // Runs `work(RelayDb&)` on a reader (on the writer when there are none).
  template <class Work>
  boost::asio::awaitable<ResultOf<Work>> read(Work work) {
    return completion<ResultOf<Work>>([this, work = std::move(work)](auto complete) mutable {
      submit_read([work = std::move(work), complete](RelayDb& db) mutable { complete(run(work, db)); });
    });
  }

  struct State;  // queues and threads

 private:
  using Job = std::function<void(RelayDb&)>;
  struct PushJob {
    RelayDb::QueuedPush push;
    std::function<void(RelayResult<std::uint64_t>)> complete;
  };

  StoreService(std::uint64_t max_buffer_bytes, std::string description, std::uint64_t descriptors_to_come,
               std::shared_ptr<KnownTokens> tokens, std::unique_ptr<State> state);

  void submit_write(Job job);
  void submit_push(PushJob job);
  void submit_read(Job job);

  template <class Work>
  static ResultOf<Work> run(Work& work, RelayDb& db) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&, RelayDb&>>) {
      work(db);
      return std::monostate{};
    } else {
      return work(db);
    }
  }

  // Calls `start` with a completion function that a store thread calls once
  // with the result; the awaiting coroutine then resumes on its executor.
  template <class Result, class Start>
  static boost::asio::awaitable<Result> completion(Start start) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
        [start = std::move(start)](auto handler) mutable {
          auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
          start([waiting](Result result) {
            auto executor = boost::asio::get_associated_executor(*waiting);
            boost::asio::post(executor, [waiting, result = std::move(result)]() mutable {
              std::move (*waiting)(std::move(result));
            });
          });
        },
        boost::asio::use_awaitable);
  }

  std::uint64_t max_buffer_bytes_ = 0;
  std::string description_;
  std::uint64_t descriptors_to_come_ = 0;
  // Vaults whose registration a push or registration has shown: their
  // pushes skip the writer's token lookup. Shared with the writer, which
  // drops them all when another connection commits (an erased vault).
  std::shared_ptr<KnownTokens> tokens_;
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::relay
