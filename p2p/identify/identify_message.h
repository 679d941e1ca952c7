// The Identify record ("/ipfs/id/1.0.0" and "/ipfs/id/push/1.0.0").
//
//   message Identify {
//     optional bytes  publicKey = 1;        // PublicKey protobuf
//     repeated bytes  listenAddrs = 2;      // binary multiaddrs
//     repeated string protocols = 3;
//     optional bytes  observedAddr = 4;     // binary multiaddr
//     optional string protocolVersion = 5;
//     optional string agentVersion = 6;
//     optional bytes  signedPeerRecord = 8; // never sent by us, ignored
//   }
//
// The message goes on the stream varint-delimited, one per stream.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::string_view IDENTIFY_PROTOCOL_ID = "/ipfs/id/1.0.0";
inline constexpr std::string_view IDENTIFY_PUSH_PROTOCOL_ID = "/ipfs/id/push/1.0.0";
// Largest Identify message read (js-libp2p's limit; ours stay far below 4 KiB).
inline constexpr std::size_t MAX_IDENTIFY_BYTES = 8192;

struct IdentifyInfo {
  std::optional<Bytes> public_key;
  std::vector<Bytes> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Bytes> observed_addr;
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
};

Bytes encode_identify(const IdentifyInfo& info);
// Fields in any order; unknown fields skipped; absent fields stay empty.
std::optional<IdentifyInfo> decode_identify(ByteView bytes);

}  // namespace tarnwick::p2p
