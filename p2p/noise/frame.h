// Noise messages on a byte stream: BE16(length) || message, length <= 65535.
// Used for the handshake messages and for every transport message.
#pragma once

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::size_t NOISE_MAX_FRAME_BYTES = 65535;

void append_noise_frame(Bytes& out, ByteView body);  // body.size() <= NOISE_MAX_FRAME_BYTES

// Cuts frames out of a byte stream; holds at most one frame (64 KiB).
class NoiseFrameReader {
 public:
  // Consumes bytes from input up to the end of one frame; true when frame()
  // holds a complete frame (valid until the next call).
  bool next(ByteView& input);
  const Bytes& frame() const { return body_; }
  // Bytes of an unfinished frame held back.
  std::size_t pending() const { return header_.size() + (length_ ? body_.size() : 0); }

 private:
  Bytes header_;
  std::optional<std::size_t> length_;
  Bytes body_;
};

}  // namespace tarnwick::p2p
