// The link of a connection over QUIC: a QuicSession (p2p/quic/quic_session.h)
// whose bidirectional streams are the libp2p streams, on its listener's UDP
// socket. The listener hands it the datagrams addressed to its connection
// ids (deliver()); it sends its own on the socket at once, dropping what the
// socket does not take (QUIC retransmits), and keeps one timer at the
// session's expiry.
//
// Stream ids: QUIC's, which stay far below 2^32 while at most max_streams
// are open at once; a stream whose id would not fit is reset.
//
// Threading: the node's strand. Lifetime: held by the listener until the
// session is over, and by the Connection above it.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <memory>

#include "p2p/quic/quic_session.h"
#include "p2p/swarm/connection_link.h"

namespace tarnwick::p2p {

using udp = asio::ip::udp;

QuicPath quic_path(const udp::endpoint& local, const udp::endpoint& remote);

class QuicLink : public ConnectionLink, public std::enable_shared_from_this<QuicLink> {
 public:
  struct Hooks {
    std::function<void(const std::shared_ptr<QuicLink>&)> handshake_done;
    std::function<void(const std::shared_ptr<QuicLink>&)> ended;
    // The session's connection ids may have changed (new ones issued).
    std::function<void(const std::shared_ptr<QuicLink>&)> ids_changed;
  };

  QuicLink(std::unique_ptr<QuicSession> session, std::shared_ptr<udp::socket> socket, const udp::endpoint& local,
           const udp::endpoint& remote, Hooks hooks);

  void deliver(ByteView datagram, const udp::endpoint& from);
  const QuicSession& session() const { return *session_; }
  const udp::endpoint& remote() const { return remote_; }
  const udp::endpoint& local() const { return local_; }
  bool ended() const { return ended_; }

  asio::any_io_executor executor() const override { return socket_->get_executor(); }
  asio::awaitable<void> run(std::function<void()> input) override;

  std::optional<std::uint32_t> open_stream() override;
  std::optional<std::uint32_t> accept_stream() override;
  std::vector<std::uint32_t> take_woken() override;
  std::size_t write(std::uint32_t id, ByteView data) override { return session_->write(id, data); }
  std::size_t read(std::uint32_t id, Bytes& out, std::size_t max) override { return session_->read(id, out, max); }
  void close_write(std::uint32_t id) override { session_->close_write(id); }
  void reset(std::uint32_t id) override { session_->reset(id); }
  void release(std::uint32_t id) override { session_->release(id); }
  std::optional<LinkStreamState> stream_state(std::uint32_t id) const override;

  void flush() override;
  void ask_for_ack() override {}
  std::size_t backlog() const override { return 0; }
  Signal& drained() override { return drained_; }
  void close() override;

 private:
  void take_events();
  void send_now();
  void arm_timer();
  void end();

  std::unique_ptr<QuicSession> session_;
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint local_;
  udp::endpoint remote_;
  Hooks hooks_;
  asio::steady_timer timer_;
  Signal drained_;  // never told: nothing waits in a send queue here
  Signal over_;
  std::function<void()> input_;
  std::vector<std::uint32_t> woken_;
  bool flush_scheduled_ = false;
  bool handshake_reported_ = false;
  bool ended_ = false;
};

}  // namespace tarnwick::p2p
