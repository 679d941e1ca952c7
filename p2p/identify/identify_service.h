// Identify: telling peers who we are and learning who they are.
//
// Inbound "/ipfs/id/1.0.0": we write one Identify record and close our side.
// Inbound "/ipfs/id/push/1.0.0": we read the peer's record (at most
// MAX_IDENTIFY_BYTES) and report it. Outbound: we ask each new connection
// once established and again every interval, and report each answer.
//
// Our record carries our public key, the swarm's advertised addresses (the
// announced ones, or else the address the peer reached us on), the address
// we see the peer on (its socket's remote address, with the transport's
// suffix), the protocols we serve, and the configured protocol and agent
// versions.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "p2p/identify/identify_message.h"
#include "p2p/identity/keys.h"
#include "p2p/swarm/swarm.h"

namespace tarnwick::p2p {

struct IdentifyConfig {
  std::string protocol_version;
  std::string agent_version;
  std::chrono::seconds interval{300};
  std::chrono::seconds timeout{60};
};

class IdentifyService {
 public:
  using OnReceived = std::function<void(const Connection& connection, const IdentifyInfo& info)>;

  // swarm and identity must outlive the service.
  IdentifyService(Swarm& swarm, const Ed25519KeyPair& identity, IdentifyConfig config, OnReceived on_received);

  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) const;
  asio::awaitable<void> serve_push(std::shared_ptr<Stream> stream);
  // Asks now and then every interval, until the connection closes or the
  // peer turns out not to speak identify.
  void keep_identifying(const std::shared_ptr<Connection>& connection);

  IdentifyInfo info_for(const Connection& connection) const;

 private:
  asio::awaitable<bool> request_round(std::shared_ptr<Connection> connection);

  Swarm& swarm_;
  Bytes public_key_;
  IdentifyConfig config_;
  OnReceived on_received_;
};

// Asks the peer once; nullopt when it refuses, fails or times out.
asio::awaitable<std::optional<IdentifyInfo>> request_identify(std::shared_ptr<Connection> connection,
                                                              SteadyTime deadline);

}  // namespace tarnwick::p2p
