/*
 * Turns reservation vouchers into signed envelopes and back. seal_voucher encodes and then signs;
 * open_voucher opens the envelope, decodes the payload and compares the signer with the relay
 * named inside.
 */
#include "p2p/identity/voucher.h"

#include "p2p/identity/envelope.h"
#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {

Bytes encode_voucher(const ReservationVoucher& voucher) {
  ProtoWriter w;
  w.bytes(1, voucher.relay.bytes());
  w.bytes(2, voucher.peer.bytes());
  w.varint(3, voucher.expiration);
  return w.take();
}

std::optional<ReservationVoucher> decode_voucher(ByteView payload) {
  std::optional<PeerId> relay, peer;
  std::optional<std::uint64_t> expiration;
  ProtoReader r(payload);
  while (auto f = r.next()) {
    // A repeated field replaces the earlier one, and an invalid id clears it, so the check after
    // the loop then refuses the payload.
    if (f->number == 1 && f->type == WireType::LengthDelimited) relay = PeerId::from_bytes(f->bytes);
    if (f->number == 2 && f->type == WireType::LengthDelimited) peer = PeerId::from_bytes(f->bytes);
    if (f->number == 3 && f->type == WireType::Varint) expiration = f->varint;
  }
  if (r.malformed() || !relay || !peer || !expiration) return std::nullopt;
  return ReservationVoucher{*relay, *peer, *expiration};
}

Bytes seal_voucher(const Ed25519KeyPair& relay_key, const ReservationVoucher& voucher) {
  return seal_envelope(relay_key, RESERVATION_VOUCHER_DOMAIN, RESERVATION_VOUCHER_PAYLOAD_TYPE,
                       encode_voucher(voucher));
}

std::optional<ReservationVoucher> open_voucher(ByteView envelope) {
  auto opened = open_envelope(envelope, RESERVATION_VOUCHER_DOMAIN, RESERVATION_VOUCHER_PAYLOAD_TYPE);
  if (!opened) return std::nullopt;
  auto voucher = decode_voucher(opened->payload);
  // The envelope shows only who signed. Without this comparison any peer could sign a voucher in a
  // relay's name.
  if (!voucher || voucher->relay != opened->signer) return std::nullopt;
  return voucher;
}

}  // namespace tarnwick::p2p
