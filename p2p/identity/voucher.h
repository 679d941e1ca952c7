// The reservation voucher a relay hands to a peer that reserved a slot: a
// signed statement "relay R holds a reservation for peer P until T".
//
//   message ReservationVoucher { bytes relay = 1; bytes peer = 2; uint64 expiration = 3; }
//
// It travels as a signed envelope with domain "libp2p-relay-rsvp" and the two
// raw payload-type bytes 03 02 (not the varint of 0x0302).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "p2p/identity/keys.h"
#include "p2p/identity/peer_id.h"

namespace tarnwick::p2p {

inline constexpr std::string_view RESERVATION_VOUCHER_DOMAIN = "libp2p-relay-rsvp";
inline constexpr std::array<std::uint8_t, 2> RESERVATION_VOUCHER_PAYLOAD_TYPE = {0x03, 0x02};

struct ReservationVoucher {
  PeerId relay;
  PeerId peer;
  std::uint64_t expiration = 0;  // Unix seconds
};

Bytes encode_voucher(const ReservationVoucher& voucher);
std::optional<ReservationVoucher> decode_voucher(ByteView payload);

// The envelope bytes for Reservation.voucher; relay_key must be the key of voucher.relay.
Bytes seal_voucher(const Ed25519KeyPair& relay_key, const ReservationVoucher& voucher);
// Verifies domain, payload type and signature, and that the signer is the relay named inside.
std::optional<ReservationVoucher> open_voucher(ByteView envelope);

}  // namespace tarnwick::p2p
