// Circuit Relay v2 messages.
//
//   message HopMessage  { Type type = 1; Peer peer = 2; Reservation reservation = 3;
//                         Limit limit = 4; Status status = 5; }       // RESERVE 0, CONNECT 1, STATUS 2
//   message StopMessage { Type type = 1; Peer peer = 2; Limit limit = 3; Status status = 4; }
//                                                                      // CONNECT 0, STATUS 1
//   message Peer        { bytes id = 1; repeated bytes addrs = 2; }
//   message Reservation { uint64 expire = 1; repeated bytes addrs = 2; bytes voucher = 3; }
//   message Limit       { uint32 duration = 1; uint64 data = 2; }      // seconds, bytes
//
// Encoders always write type (even when 0), Peer.id and Reservation.expire:
// some peers treat them as required. Decoders keep type and status as raw
// numbers so that unknown values can be told apart from absent ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::string_view HOP_PROTOCOL_ID = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view STOP_PROTOCOL_ID = "/libp2p/circuit/relay/0.2.0/stop";
// Hop and stop messages above this are refused unread.
inline constexpr std::size_t MAX_RELAY_MESSAGE_BYTES = 4096;

enum class HopType : std::uint64_t { Reserve = 0, Connect = 1, Status = 2 };
enum class StopType : std::uint64_t { Connect = 0, Status = 1 };

enum class RelayStatus : std::uint64_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};

struct RelayPeer {
  Bytes id;
  std::vector<Bytes> addrs;
};

struct RelayReservation {
  std::uint64_t expire = 0;
  std::vector<Bytes> addrs;
  std::optional<Bytes> voucher;
};

struct RelayLimit {
  std::optional<std::uint32_t> duration;
  std::optional<std::uint64_t> data;
};

struct HopMessage {
  std::optional<std::uint64_t> type;
  std::optional<RelayPeer> peer;
  std::optional<RelayReservation> reservation;
  std::optional<RelayLimit> limit;
  std::optional<std::uint64_t> status;
};

struct StopMessage {
  std::optional<std::uint64_t> type;
  std::optional<RelayPeer> peer;
  std::optional<RelayLimit> limit;
  std::optional<std::uint64_t> status;
};

Bytes encode_hop(const HopMessage& m);
std::optional<HopMessage> decode_hop(ByteView bytes);
Bytes encode_stop(const StopMessage& m);
std::optional<StopMessage> decode_stop(ByteView bytes);

// The answers the relay gives most often.
HopMessage hop_status(RelayStatus status);
StopMessage stop_status(RelayStatus status);

}  // namespace tarnwick::p2p
