/*
 * Writes an IdentifyInfo as protobuf fields 1 to 6 and reads one back, using absent optionals to
 * tell a missing field from an empty one.
 */
#include "p2p/identify/identify_message.h"

#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {

Bytes encode_identify(const IdentifyInfo& info) {
  ProtoWriter w;
  if (info.public_key) w.bytes(1, *info.public_key);
  for (const auto& a : info.listen_addrs) w.bytes(2, a);
  for (const auto& p : info.protocols) w.string(3, p);
  if (info.observed_addr) w.bytes(4, *info.observed_addr);
  if (info.protocol_version) w.string(5, *info.protocol_version);
  if (info.agent_version) w.string(6, *info.agent_version);
  return w.take();
}

std::optional<IdentifyInfo> decode_identify(ByteView bytes) {
  if (bytes.size() > MAX_IDENTIFY_BYTES) return std::nullopt;
  IdentifyInfo info;
  ProtoReader r(bytes);
  while (auto f = r.next()) {
    // A known number with another wire type is skipped like an unknown field, not treated as an
    // error.
    if (f->type != WireType::LengthDelimited) continue;
    const Bytes value(f->bytes.begin(), f->bytes.end());
    // When a single-valued field repeats, the last one wins; listen addresses and protocols
    // accumulate in arrival order.
    switch (f->number) {
      case 1: info.public_key = value; break;
      case 2: info.listen_addrs.push_back(value); break;
      case 3: info.protocols.emplace_back(as_text(f->bytes)); break;
      case 4: info.observed_addr = value; break;
      case 5: info.protocol_version = std::string(as_text(f->bytes)); break;
      case 6: info.agent_version = std::string(as_text(f->bytes)); break;
      default: break;
    }
  }
  // The loop also ends on bad input, so this check keeps a partly filled record from being
  // returned.
  if (r.malformed()) return std::nullopt;
  return info;
}

}  // namespace tarnwick::p2p
