// The Noise XX handshake, Noise_XX_25519_ChaChaPoly_SHA256:
//
//   -> e
//   <- e, ee, s, es
//   -> s, se
//
// This is the framework-level state machine: it knows nothing about libp2p
// payloads or framing, so it can be checked against the published test vectors
// (prologue and payloads are free). Each side alternates write_message and
// read_message; any failure (wrong turn, short message, bad tag, a
// Diffie-Hellman result of all zeros) leaves the handshake failed for good.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/platform/zeroizing.h"
#include "p2p/noise/cipher_state.h"

namespace tarnwick::p2p {

inline constexpr std::string_view NOISE_XX_PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t X25519_KEY_BYTES = 32;
inline constexpr std::size_t NOISE_MAX_MESSAGE_BYTES = 65535;

using X25519PublicKey = std::array<std::uint8_t, X25519_KEY_BYTES>;

struct X25519KeyPair {
  core::Zeroizing<X25519_KEY_BYTES> private_key;
  X25519PublicKey public_key{};

  static X25519KeyPair generate();
  static X25519KeyPair from_private(std::span<const std::uint8_t, X25519_KEY_BYTES> private_key);
};

enum class NoiseRole { Initiator, Responder };

class XxHandshake {
 public:
  // ephemeral is for known-answer tests; normally a fresh key is made when
  // the first message of this side is written.
  XxHandshake(NoiseRole role, X25519KeyPair static_key, ByteView prologue,
              std::optional<X25519KeyPair> ephemeral = std::nullopt);

  // Appends the next handshake message carrying payload to out.
  bool write_message(ByteView payload, Bytes& out);
  // Reads the next handshake message and appends its payload to out.
  bool read_message(ByteView message, Bytes& out);

  bool complete() const { return step_ == 3 && !failed_; }
  bool failed() const { return failed_; }
  // True when this side writes the next message.
  bool my_turn() const;
  NoiseRole role() const { return role_; }
  const NoiseHash& handshake_hash() const { return symmetric_.handshake_hash(); }
  // The peer's static key, known after message 2 (initiator) or 3 (responder).
  const std::optional<X25519PublicKey>& remote_static() const { return remote_static_; }
  const X25519PublicKey& local_static() const { return static_.public_key; }

  // After completion: the cipher this side sends with and the one it receives with.
  struct TransportCiphers {
    CipherState send;
    CipherState receive;
  };
  TransportCiphers split() const;

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bool dh_into_key(const core::Zeroizing<X25519_KEY_BYTES>& local, const X25519PublicKey& remote);

  NoiseRole role_;
  SymmetricState symmetric_;
  X25519KeyPair static_;
  std::optional<X25519KeyPair> ephemeral_;
  std::optional<X25519PublicKey> remote_ephemeral_;
  std::optional<X25519PublicKey> remote_static_;
  int step_ = 0;  // messages processed so far (0..3)
  bool failed_ = false;
};

}  // namespace tarnwick::p2p
