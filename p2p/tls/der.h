// The few DER (X.690) shapes the libp2p certificate needs: reading one
// tag-length-value at a time and writing SEQUENCE and OCTET STRING.
//
// Reading is strict DER: single-byte tags only (every tag used here is one),
// definite lengths in their shortest form, lengths that fit the input. A
// failed read returns nullopt and leaves the reader where it was.
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p::der {

inline constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
inline constexpr std::uint8_t TAG_SEQUENCE = 0x30;

struct Element {
  std::uint8_t tag = 0;
  ByteView value;    // the contents
  ByteView encoded;  // tag, length and contents
};

class Reader {
 public:
  explicit Reader(ByteView bytes) : cursor_(bytes) {}
  // The next element, whatever its tag.
  std::optional<Element> next();
  // The next element's contents if it has this tag.
  std::optional<ByteView> expect(std::uint8_t tag);
  bool empty() const { return cursor_.empty(); }

 private:
  Cursor cursor_;
};

// Appends tag, shortest length and contents.
void append_element(Bytes& out, std::uint8_t tag, ByteView contents);

}  // namespace tarnwick::p2p::der
