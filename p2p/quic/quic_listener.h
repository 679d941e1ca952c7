// A QUIC listener: one UDP socket, the server side of every QUIC connection
// that reaches it, routed by destination connection id.
//
// A datagram for a known id goes to its link. An Initial that ngtcp2 takes
// starts a connection, unless the owner's admission refuses the address (its
// set-up and connection limits, as on TCP) or the address already has
// retry_threshold handshakes under way and brings no valid Retry token: then
// it gets a Retry (RFC 9000 8.1.2) and must prove it receives at that
// address before a connection is made. A packet with a short header for an
// unknown id gets a stateless reset (smaller than what it answers, and at
// most max_resets_per_second), so a peer whose connection this node lost
// learns at once. Everything else is dropped. Until a connection's address
// is validated ngtcp2 sends at most three times what it received there.
//
// Threading: the node's strand. stop_accepting() drops new Initials from
// then on; stop() also closes every link and the socket.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "p2p/identity/keys.h"
#include "p2p/quic/quic_link.h"

namespace tarnwick::p2p {

struct QuicListenerConfig {
  QuicConfig connection;
  // Handshakes under way from one address before it must answer a Retry.
  std::size_t retry_threshold = 4;
  std::chrono::seconds retry_token_lifetime{10};
  std::size_t max_resets_per_second = 100;
  // Unread stream bytes of every connection (see quic_session.h); null: unbounded.
  std::shared_ptr<BufferBudget> budget;
};

class QuicListener : public std::enable_shared_from_this<QuicListener> {
 public:
  struct Hooks {
    // May a handshake from this address start? (the owner's admission)
    std::function<bool(const udp::endpoint& from, const std::shared_ptr<QuicLink>& link)> admit;
    // The handshake finished: the peer in link->session().peer().
    std::function<void(const std::shared_ptr<QuicLink>&)> established;
    // A link the owner admitted ended (before or after establishment).
    std::function<void(const std::shared_ptr<QuicLink>&)> ended;
  };

  // identity must outlive the listener.
  QuicListener(Strand strand, const Ed25519KeyPair& identity, QuicListenerConfig config, Hooks hooks);

  boost::system::error_code listen(const udp::endpoint& endpoint);
  std::optional<udp::endpoint> local_endpoint() const;
  asio::awaitable<void> receive_loop();
  void stop_accepting() { accepting_ = false; }
  void stop();

  std::size_t link_count() const { return links_by_owner_.size(); }
  std::size_t retries_sent() const { return retries_sent_; }

 private:
  struct Received {
    std::size_t size;
    udp::endpoint from;
    udp::endpoint local;
  };
  std::optional<Received> receive_one(Bytes& buf);
  void on_datagram(ByteView datagram, const udp::endpoint& from, const udp::endpoint& local);
  void accept_initial(ByteView datagram, const udp::endpoint& from, const udp::endpoint& local);
  // Each answers from `local`, the address the datagram was sent to.
  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, const udp::endpoint& local);
  void send_stateless_reset(ByteView dcid, std::size_t received, const udp::endpoint& from, const udp::endpoint& local);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& from, const udp::endpoint& local);
  void register_ids(const std::shared_ptr<QuicLink>& link);
  void forget(const std::shared_ptr<QuicLink>& link);
  void handshake_done(const std::shared_ptr<QuicLink>& link);
  std::string address_key(const udp::endpoint& from) const;

  Strand strand_;
  const Ed25519KeyPair& identity_;
  QuicListenerConfig config_;
  Hooks hooks_;
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint local_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::array<std::uint8_t, 32> token_secret_{};
  std::map<std::string, std::weak_ptr<QuicLink>> links_;  // by connection id
  std::map<const QuicLink*, std::pair<std::shared_ptr<QuicLink>, std::vector<std::string>>> links_by_owner_;
  std::map<std::string, std::size_t> handshakes_by_address_;
  std::map<const QuicLink*, std::string> handshaking_;  // link -> its address key
  SteadyTime reset_window_start_{};
  std::size_t resets_in_window_ = 0;
  std::size_t retries_sent_ = 0;
  bool accepting_ = true;
};

}  // namespace tarnwick::p2p
