/*
 * Turns message bytes into fields and fields into bytes, and cuts length-prefixed messages out of
 * a stream. Keys, lengths and varint values go through the varint helpers, so their limits hold
 * here too. A received message is first collected by DelimitedReader, then walked field by field
 * with ProtoReader, whose byte fields point into that buffer.
 */
#include "p2p/wire/protobuf.h"

#include <algorithm>

#include "p2p/wire/varint.h"

namespace tarnwick::p2p {

namespace {
constexpr std::uint64_t MAX_FIELD_NUMBER = (1u << 29) - 1;
}

// A failure can leave the cursor in the middle of a field, so malformed_ is sticky: later calls
// return nullopt instead of reading the rest as new keys.
std::optional<ProtoField> ProtoReader::next() {
  if (malformed_ || in_.empty()) return std::nullopt;
  auto fail = [this]() -> std::optional<ProtoField> {
    malformed_ = true;
    return std::nullopt;
  };
  const auto key = read_uvarint(in_);
  if (!key) return fail();
  // The low three bits are the wire type and the rest is the number: 0x1a is 3 * 8 + 2, field 3,
  // length-delimited.
  const std::uint64_t number = *key >> 3;
  if (number == 0 || number > MAX_FIELD_NUMBER) return fail();
  ProtoField field;
  field.number = static_cast<std::uint32_t>(number);
  switch (*key & 7) {
    case 0: {
      field.type = WireType::Varint;
      // Protobuf varints may use all 64 bits (10 bytes); our messages never
      // need more than 63, so the multiformats reader doubles as the check.
      const auto v = read_uvarint(in_);
      if (!v) return fail();
      field.varint = *v;
      return field;
    }
    case 1: {
      field.type = WireType::Fixed64;
      const auto b = in_.take(8);
      if (!b) return fail();
      // The value is little-endian, so the loop starts at the last byte: 01 02 ... 08 becomes
      // 0x0807060504030201.
      for (int i = 7; i >= 0; --i) field.varint = (field.varint << 8) | (*b)[i];
      return field;
    }
    case 2: {
      field.type = WireType::LengthDelimited;
      const auto len = read_uvarint(in_);
      // Checked before the cast below, so the length cannot be truncated and take() cannot fail.
      if (!len || *len > in_.remaining()) return fail();
      field.bytes = *in_.take(static_cast<std::size_t>(*len));
      return field;
    }
    case 5: {
      field.type = WireType::Fixed32;
      const auto b = in_.take(4);
      if (!b) return fail();
      for (int i = 3; i >= 0; --i) field.varint = (field.varint << 8) | (*b)[i];
      return field;
    }
    default: return fail();
  }
}

// The field number must be from 1 to MAX_FIELD_NUMBER, or next() will refuse the message.
void ProtoWriter::key(std::uint32_t field, WireType type) {
  append_uvarint(out_, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(type));
}

void ProtoWriter::varint(std::uint32_t field, std::uint64_t value) {
  key(field, WireType::Varint);
  append_uvarint(out_, value);
}

void ProtoWriter::bytes(std::uint32_t field, ByteView value) {
  key(field, WireType::LengthDelimited);
  append_uvarint(out_, value.size());
  append(out_, value);
}

void append_delimited(Bytes& out, ByteView message) {
  append_uvarint(out, message.size());
  append(out, message);
}

Bytes delimited(ByteView message) {
  Bytes out;
  append_delimited(out, message);
  return out;
}

// A reader serves one message: once Done, another call consumes nothing and returns Done again.
DelimitedReader::Status DelimitedReader::feed(ByteView& input) {
  while (!length_) {
    if (input.empty()) return Status::NeedMore;
    // The prefix may be split between chunks, so it is gathered byte by byte in header_; this also
    // keeps message bytes out of it.
    header_.push_back(input.front());
    input = input.subspan(1);
    const VarintPrefix p = peek_uvarint(header_);
    if (p.status == VarintStatus::Invalid) return Status::Malformed;
    if (p.status == VarintStatus::Ok) {
      if (p.value > max_size_) return Status::TooLarge;
      length_ = static_cast<std::size_t>(p.value);
      // Comes after the size check, so a declared length never reserves more than max_size_.
      message_.reserve(*length_);
    }
  }
  const std::size_t want = *length_ - message_.size();
  const std::size_t n = std::min(want, input.size());
  message_.insert(message_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
  input = input.subspan(n);
  // A length of 0 is Done at once, without further input.
  return message_.size() == *length_ ? Status::Done : Status::NeedMore;
}

}  // namespace tarnwick::p2p
