// Protobuf wire format, by hand, for the few small messages the node speaks
// (keys, the Noise handshake payload, Identify, Circuit Relay, envelopes).
//
// Why not generated code: the schemas are tiny and fixed by the published
// libp2p protocols, a code generator would add a build step and a runtime
// library for a dozen fields, and the generated parsers would still need our
// own checks (presence, sizes, key types). A reader that walks fields through a
// checked cursor and a writer that emits them in field order is enough.
//
// Reader rules follow protobuf: fields in any order, unknown fields skipped
// (varint, 64-bit, length-delimited and 32-bit kinds), last value wins for a
// repeated scalar. Groups and field number 0 are malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

struct ProtoField {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t varint = 0;  // Varint, Fixed64 and Fixed32 values
  ByteView bytes;            // LengthDelimited contents (a view into the input)
};

class ProtoReader {
 public:
  explicit ProtoReader(ByteView message) : in_(message) {}

  // The next field, or nullopt at the end of the message or on malformed input;
  // malformed() tells the two apart.
  std::optional<ProtoField> next();
  bool malformed() const { return malformed_; }

 private:
  Cursor in_;
  bool malformed_ = false;
};

class ProtoWriter {
 public:
  void varint(std::uint32_t field, std::uint64_t value);
  void bytes(std::uint32_t field, ByteView value);
  void string(std::uint32_t field, std::string_view value) { bytes(field, as_bytes(value)); }

  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void key(std::uint32_t field, WireType type);
  Bytes out_;
};

// A message on a stream as uvarint(length) || message.
void append_delimited(Bytes& out, ByteView message);
Bytes delimited(ByteView message);

// Collects one length-prefixed message from a byte stream, refusing lengths
// above max_size before buffering them.
class DelimitedReader {
 public:
  explicit DelimitedReader(std::size_t max_size) : max_size_(max_size) {}

  enum class Status { NeedMore, Done, TooLarge, Malformed };
  // Consumes bytes from input (advancing it) until one message is complete.
  // After Done, message() holds it and the rest of input is untouched.
  Status feed(ByteView& input);
  const Bytes& message() const { return message_; }
  // Bytes buffered so far, for callers that give up at end of stream.
  std::size_t buffered() const { return header_.size() + message_.size(); }

 private:
  std::size_t max_size_;
  Bytes header_;
  std::optional<std::size_t> length_;
  Bytes message_;
};

}  // namespace tarnwick::p2p
