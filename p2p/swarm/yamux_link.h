// The link of a connection over a byte stream (TCP, or a WebSocket: see
// p2p/transport/byte_stream.h): Noise transport frames carrying a Yamux
// session (p2p/yamux/session.h), whose streams are the libp2p streams.
//
// Bounds: bytes waiting to be written are capped by pausing reads from the
// peer (above READ_PAUSE_BYTES); writers wait above the backlog bound the
// connection sets. Received data is bounded by the Yamux windows and the
// swarm's stream buffer budget.
//
// Writes wait on callbacks, not on a coroutine, so an idle link keeps only
// its run() frame; read buffers belong to the thread (see yamux_link.cc).
#pragma once

#include <memory>

#include "p2p/noise/secure_channel.h"
#include "p2p/swarm/connection_link.h"
#include "p2p/transport/byte_stream.h"
#include "p2p/yamux/session.h"

namespace tarnwick::p2p {

class YamuxLink : public ConnectionLink, public std::enable_shared_from_this<YamuxLink> {
 public:
  static constexpr std::size_t READ_PAUSE_BYTES = 4 * 1024 * 1024;

  // early_plaintext: Yamux bytes that came with the last negotiation message.
  YamuxLink(std::shared_ptr<ByteStream> bytes, NoiseTransport transport, YamuxSession session, Bytes early_plaintext);

  asio::any_io_executor executor() const override { return executor_; }
  asio::awaitable<void> run(std::function<void()> input) override;

  std::optional<std::uint32_t> open_stream() override { return session_.open_stream(); }
  std::optional<std::uint32_t> accept_stream() override { return session_.accept(); }
  std::vector<std::uint32_t> take_woken() override;
  std::size_t write(std::uint32_t id, ByteView data) override { return session_.write(id, data); }
  std::size_t read(std::uint32_t id, Bytes& out, std::size_t max) override { return session_.read(id, out, max); }
  void close_write(std::uint32_t id) override;
  void reset(std::uint32_t id) override;
  void release(std::uint32_t id) override;
  std::optional<LinkStreamState> stream_state(std::uint32_t id) const override;

  void flush() override;
  void ask_for_ack() override;
  std::size_t backlog() const override { return write_queue_.size() + in_flight_buf_.size(); }
  Signal& drained() override { return drain_signal_; }
  void close() override;

 private:
  void schedule_write();
  void write_now();
  void write_done();
  void write_failed();
  // A burst is out on the socket, waiting for it to take the rest.
  bool writing() const { return !in_flight_buf_.empty(); }

  std::shared_ptr<ByteStream> bytes_;
  asio::any_io_executor executor_;
  NoiseTransport transport_;
  YamuxSession session_;
  Bytes early_plaintext_;
  Bytes write_queue_;
  Bytes in_flight_buf_;  // empty between bursts
  asio::steady_timer write_timer_;
  bool write_scheduled_ = false;
  Signal drain_signal_;  // the write queue shrank
  bool closing_ = false;
};

}  // namespace tarnwick::p2p
