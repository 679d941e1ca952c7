/*
 * Runs the framed Noise XX handshake and then the encrypted transport that follows it. The caller
 * sends what start() returns, passes received bytes to on_bytes() and sends take_output()
 * afterwards, until the status is Done or Failed. At Done the initiator still has message 3
 * waiting in its output. take_transport() pairs the ciphers with a fresh frame reader, so the
 * bytes from take_leftover() have to be opened before anything newly received.
 */
#include "p2p/noise/secure_channel.h"

#include <algorithm>

#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {

namespace {

// Signing in NoiseCredentials and checking in verify_remote() share this builder, so both cover
// the same bytes.
Bytes static_key_signing_input(const X25519PublicKey& key) {
  Bytes out;
  append(out, NOISE_STATIC_KEY_DOMAIN);
  append(out, key);
  return out;
}

}  // namespace

Bytes encode_noise_payload(const NoiseHandshakePayload& payload) {
  ProtoWriter w;
  w.bytes(1, payload.identity_key);
  w.bytes(2, payload.identity_sig);
  return w.take();
}

std::optional<NoiseHandshakePayload> decode_noise_payload(ByteView bytes) {
  std::optional<ByteView> key, sig;
  ProtoReader r(bytes);
  while (auto f = r.next()) {
    if (f->type != WireType::LengthDelimited) continue;
    // A repeated field replaces the earlier one. The views point into the input and are copied
    // only at the return.
    if (f->number == 1) key = f->bytes;
    if (f->number == 2) sig = f->bytes;
  }
  if (r.malformed() || !key || !sig) return std::nullopt;
  return NoiseHandshakePayload{Bytes(key->begin(), key->end()), Bytes(sig->begin(), sig->end())};
}

NoiseCredentials::NoiseCredentials(const Ed25519KeyPair& identity, std::optional<X25519KeyPair> static_key)
    : static_(static_key ? std::move(*static_key) : X25519KeyPair::generate()) {
  // static_ is already set here, so the signature covers the key that static_key() hands to
  // handshakes.
  const Ed25519Signature sig = identity.sign(static_key_signing_input(static_.public_key));
  payload_ = encode_noise_payload({identity.public_key_proto(), Bytes(sig.begin(), sig.end())});
}

X25519KeyPair NoiseCredentials::static_key() const { return X25519KeyPair::from_private(static_.private_key.view()); }

bool NoiseTransport::seal(ByteView plaintext, Bytes& out) {
  // Nothing to say is not worth a frame (and would spend a nonce).
  if (plaintext.empty()) return true;
  do {
    const ByteView chunk = plaintext.first(std::min(plaintext.size(), NOISE_MAX_PLAINTEXT_BYTES));
    plaintext = plaintext.subspan(chunk.size());
    // The two length bytes are filled in after encryption because the length counts the tag: a
    // 4-byte chunk with its 16-byte tag gives 20, written 00 14.
    const std::size_t start = out.size();
    out.resize(start + 2);
    if (!send_.encrypt_with_ad({}, chunk, out)) return false;
    const std::size_t len = out.size() - start - 2;
    out[start] = static_cast<std::uint8_t>(len >> 8);
    out[start + 1] = static_cast<std::uint8_t>(len);
  } while (!plaintext.empty());
  return true;
}

bool NoiseTransport::open(ByteView input, Bytes& plaintext) {
  while (reader_.next(input)) {
    if (!receive_.decrypt_with_ad({}, reader_.frame(), plaintext)) return false;
  }
  return true;
}

NoiseHandshake::NoiseHandshake(NoiseRole role, const NoiseCredentials& credentials,
                               std::optional<PeerId> expected_remote, std::optional<X25519KeyPair> ephemeral)
    : credentials_(credentials),
      expected_remote_(std::move(expected_remote)),
      xx_(role, credentials.static_key(), {}, std::move(ephemeral)) {}

NoiseHandshake::Status NoiseHandshake::fail(std::string why) {
  status_ = Status::Failed;
  failure_ = std::move(why);
  return status_;
}

bool NoiseHandshake::write(ByteView payload) {
  Bytes message;
  if (!xx_.write_message(payload, message)) return false;
  append_noise_frame(output_, message);
  return true;
}

// Needs the remote static key, so it runs only after message 2 (initiator) or message 3
// (responder) has been read. The remote_ members are set only once the signature holds.
bool NoiseHandshake::verify_remote(ByteView payload) {
  const auto decoded = decode_noise_payload(payload);
  if (!decoded) return false;
  const auto key = decode_ed25519_public_key(decoded->identity_key);
  if (!key) return false;
  if (!ed25519_verify(*key, static_key_signing_input(*xx_.remote_static()), decoded->identity_sig)) return false;
  remote_identity_key_ = decoded->identity_key;
  remote_peer_ = PeerId::from_public_key(decoded->identity_key);
  return true;
}

Bytes NoiseHandshake::start() {
  if (xx_.role() == NoiseRole::Initiator && !xx_.failed() && xx_.my_turn()) {
    // libp2p initiators send an empty payload with the ephemeral key.
    if (!write({})) fail("cannot write the first handshake message");
  }
  return take_output();
}

NoiseHandshake::Status NoiseHandshake::on_bytes(ByteView input) {
  while (status_ == Status::InProgress && reader_.next(input)) {
    Bytes payload;
    if (!xx_.read_message(reader_.frame(), payload)) return fail("handshake message does not decrypt");
    const bool responder = xx_.role() == NoiseRole::Responder;
    // The responder reads two messages: after message 1 the XX state is incomplete and it answers;
    // after message 3 it is complete and falls through to the identity check.
    if (responder && !xx_.complete()) {
      // Message 1 read: its payload is unauthenticated and ignored.
      if (!write(credentials_.payload())) return fail("cannot write the second handshake message");
      continue;
    }
    if (!verify_remote(payload)) return fail("peer identity or its signature is invalid");
    // For the initiator this comes before message 3 is written, so a wrong peer does not receive
    // its identity payload.
    if (expected_remote_ && *expected_remote_ != *remote_peer_) return fail("peer is not the one dialed");
    if (!responder && !write(credentials_.payload())) return fail("cannot write the third handshake message");
    status_ = Status::Done;
  }
  // The loop stops at Done without reading further, so input now starts just past the last
  // handshake frame; later calls add their whole input.
  if (status_ == Status::Done) append(leftover_, input);
  return status_;
}

NoiseTransport NoiseHandshake::take_transport() {
  auto ciphers = xx_.split();
  return NoiseTransport(std::move(ciphers.send), std::move(ciphers.receive));
}

}  // namespace tarnwick::p2p
