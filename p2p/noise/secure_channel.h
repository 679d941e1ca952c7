// The libp2p Noise channel ("/noise"): an XX handshake whose payloads carry
// each peer's identity, then encrypted transport frames.
//
//   message NoiseHandshakePayload {
//     optional bytes identity_key = 1;      // PublicKey protobuf
//     optional bytes identity_sig = 2;      // signature of the static key
//     optional NoiseExtensions extensions = 4;
//   }
//
// identity_sig is the identity key's signature over
// "noise-libp2p-static-key:" || the X25519 static public key. The responder's
// payload rides in message 2, the initiator's in message 3; each side verifies
// the other's and derives its PeerId. We send no extensions and ignore the
// peer's, so the muxer is always agreed by multistream-select afterwards.
//
// Everything here is sans-I/O: bytes in, bytes out. Any failure is final and
// the caller closes the connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "p2p/identity/keys.h"
#include "p2p/identity/peer_id.h"
#include "p2p/noise/frame.h"
#include "p2p/noise/handshake.h"

namespace tarnwick::p2p {

inline constexpr std::string_view NOISE_PROTOCOL_ID = "/noise";
inline constexpr std::string_view NOISE_STATIC_KEY_DOMAIN = "noise-libp2p-static-key:";
// Plaintext per transport frame: the frame limit less the tag.
inline constexpr std::size_t NOISE_MAX_PLAINTEXT_BYTES = NOISE_MAX_FRAME_BYTES - NOISE_TAG_BYTES;

struct NoiseHandshakePayload {
  Bytes identity_key;
  Bytes identity_sig;
};
Bytes encode_noise_payload(const NoiseHandshakePayload& payload);
// Both identity fields must be present; extensions and unknown fields are skipped.
std::optional<NoiseHandshakePayload> decode_noise_payload(ByteView bytes);

// A node's Noise static key and the signed payload that binds it to the
// node's identity. Made once and shared by all connections.
class NoiseCredentials {
 public:
  explicit NoiseCredentials(const Ed25519KeyPair& identity, std::optional<X25519KeyPair> static_key = std::nullopt);

  const Bytes& payload() const { return payload_; }
  X25519KeyPair static_key() const;  // a copy for one handshake

 private:
  X25519KeyPair static_;
  Bytes payload_;
};

// The transport phase: seals outgoing bytes into frames and opens incoming ones.
class NoiseTransport {
 public:
  NoiseTransport(CipherState send, CipherState receive) : send_(std::move(send)), receive_(std::move(receive)) {}

  // Appends frames carrying plaintext (split at NOISE_MAX_PLAINTEXT_BYTES);
  // empty plaintext appends nothing.
  bool seal(ByteView plaintext, Bytes& out);
  // Consumes all of input and appends the plaintext of every complete frame;
  // false on a frame that does not decrypt, which ends the connection.
  bool open(ByteView input, Bytes& plaintext);
  std::size_t pending_input() const { return reader_.pending(); }

 private:
  CipherState send_;
  CipherState receive_;
  NoiseFrameReader reader_;
};

class NoiseHandshake {
 public:
  // credentials must outlive the handshake. When expected_remote is set (a
  // dialer that knows whom it called), any other peer fails the handshake.
  NoiseHandshake(NoiseRole role, const NoiseCredentials& credentials,
                 std::optional<PeerId> expected_remote = std::nullopt,
                 std::optional<X25519KeyPair> ephemeral = std::nullopt);

  enum class Status { InProgress, Done, Failed };

  // The initiator's first message (framed); empty for the responder.
  Bytes start();
  Status on_bytes(ByteView input);
  Status status() const { return status_; }
  Bytes take_output() { return std::move(output_); }
  const std::string& failure() const { return failure_; }

  // Once Done:
  const PeerId& remote_peer() const { return *remote_peer_; }
  const Bytes& remote_identity_key() const { return remote_identity_key_; }
  const NoiseHash& handshake_hash() const { return xx_.handshake_hash(); }
  NoiseTransport take_transport();
  // Bytes received after the last handshake message (early transport frames).
  Bytes take_leftover() { return std::move(leftover_); }

 private:
  Status fail(std::string why);
  bool write(ByteView payload);
  bool verify_remote(ByteView payload);

  const NoiseCredentials& credentials_;
  std::optional<PeerId> expected_remote_;
  XxHandshake xx_;
  NoiseFrameReader reader_;
  Status status_ = Status::InProgress;
  Bytes output_;
  Bytes leftover_;
  std::string failure_;
  std::optional<PeerId> remote_peer_;
  Bytes remote_identity_key_;
};

}  // namespace tarnwick::p2p
