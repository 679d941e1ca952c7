/*
 * Writes and reads Noise frames, a 16-bit big-endian length followed by the body. The reader keeps
 * partial headers and bodies between calls and leaves bytes beyond a finished frame in input, so
 * callers repeat next until it returns false.
 */
#include "p2p/noise/frame.h"

#include <algorithm>

namespace tarnwick::p2p {

void append_noise_frame(Bytes& out, ByteView body) {
  append_u16_be(out, static_cast<std::uint16_t>(body.size()));
  append(out, body);
}

bool NoiseFrameReader::next(ByteView& input) {
  // Cleanup waits until this call so that the delivered body stays readable in between.
  if (length_ && body_.size() == *length_) {  // the previous frame was delivered
    length_.reset();
    body_.clear();
  }
  while (!length_) {
    if (input.empty()) return false;
    header_.push_back(input.front());
    input = input.subspan(1);
    if (header_.size() == 2) {
      length_ = static_cast<std::size_t>(header_[0] << 8 | header_[1]);
      header_.clear();
    }
  }
  const std::size_t n = std::min(*length_ - body_.size(), input.size());
  body_.insert(body_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
  input = input.subspan(n);
  // Also true for a zero length, which yields an empty frame as soon as the header is complete.
  return body_.size() == *length_;
}

}  // namespace tarnwick::p2p
