/*
 * Converts multiaddrs between text, binary and a list of components. One table gives each protocol
 * its name and kind of value, and the kind decides how that value is checked, measured and
 * printed. Both parsers look up the protocol, read its value, validate it and append a component,
 * refusing the whole address at the first problem. The writers walk the same list and rely on that
 * validation, while the with functions return extended copies and leave the original unchanged.
 */
#include "p2p/multiaddr/multiaddr.h"

#include <arpa/inet.h>

#include <charconv>

#include "p2p/wire/varint.h"

namespace tarnwick::p2p {

namespace {

// A new kind needs a case in valid_value and both text converters, and a length rule in either
// variable_length or fixed_length, or the binary parser will misjudge where the next component
// starts.
enum class ValueKind { None, Ip4, Ip6, Port, Name, PeerIdBytes };

struct ProtocolInfo {
  Protocol protocol;
  std::string_view name;
  ValueKind kind;
};

// A protocol stored in a component must have a row here, because to_string and to_bytes use the
// result of by_code without testing for null.
constexpr ProtocolInfo PROTOCOLS[] = {
    {Protocol::Ip4, "ip4", ValueKind::Ip4},
    {Protocol::Tcp, "tcp", ValueKind::Port},
    {Protocol::Ip6, "ip6", ValueKind::Ip6},
    {Protocol::Dns, "dns", ValueKind::Name},
    {Protocol::Dns4, "dns4", ValueKind::Name},
    {Protocol::Dns6, "dns6", ValueKind::Name},
    {Protocol::Dnsaddr, "dnsaddr", ValueKind::Name},
    {Protocol::Udp, "udp", ValueKind::Port},
    {Protocol::P2pCircuit, "p2p-circuit", ValueKind::None},
    {Protocol::P2p, "p2p", ValueKind::PeerIdBytes},
    {Protocol::Tls, "tls", ValueKind::None},
    {Protocol::Noise, "noise", ValueKind::None},
    {Protocol::QuicV1, "quic-v1", ValueKind::None},
    {Protocol::Webtransport, "webtransport", ValueKind::None},
    {Protocol::Ws, "ws", ValueKind::None},
    {Protocol::Wss, "wss", ValueKind::None},
};

constexpr std::size_t MAX_NAME_BYTES = 255;

const ProtocolInfo* by_code(std::uint64_t code) {
  for (const auto& p : PROTOCOLS)
    if (static_cast<std::uint64_t>(p.protocol) == code) return &p;
  return nullptr;
}

const ProtocolInfo* by_name(std::string_view name) {
  // The name ipfs is accepted on input only; printing takes the name from the table, so /ipfs/X
  // comes back as /p2p/X.
  if (name == "ipfs") name = "p2p";
  for (const auto& p : PROTOCOLS)
    if (p.name == name) return &p;
  return nullptr;
}

// Checks a binary value of the given kind.
bool valid_value(ValueKind kind, ByteView v) {
  switch (kind) {
    case ValueKind::None: return v.empty();
    case ValueKind::Ip4: return v.size() == 4;
    case ValueKind::Ip6: return v.size() == 16;
    case ValueKind::Port: return v.size() == 2;
    case ValueKind::Name:
      // A slash inside a name would split it into two parts when the printed address is parsed
      // again.
      return !v.empty() && v.size() <= MAX_NAME_BYTES && as_text(v).find('/') == std::string_view::npos;
    case ValueKind::PeerIdBytes: return PeerId::from_bytes(v).has_value();
  }
  return false;
}

bool variable_length(ValueKind kind) { return kind == ValueKind::Name || kind == ValueKind::PeerIdBytes; }

// The zero is the true length for kinds without a value. For variable kinds it is a placeholder
// that from_bytes replaces with the length prefix.
std::size_t fixed_length(ValueKind kind) {
  switch (kind) {
    case ValueKind::Ip4: return 4;
    case ValueKind::Ip6: return 16;
    case ValueKind::Port: return 2;
    default: return 0;
  }
}

std::optional<Bytes> value_from_text(ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::None: return std::nullopt;
    case ValueKind::Ip4:
    case ValueKind::Ip6: {
      // inet_pton needs a terminated string, and the view may end in the middle of a longer
      // address.
      const std::string s(text);
      Bytes out(kind == ValueKind::Ip4 ? 4 : 16);
      if (inet_pton(kind == ValueKind::Ip4 ? AF_INET : AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
      return out;
    }
    case ValueKind::Port: {
      unsigned port = 0;
      // Five digits are enough for 65535. A larger value such as 70000 passes this test and is
      // refused by the range check below.
      if (text.empty() || text.size() > 5) return std::nullopt;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The pointer test refuses trailing characters: for 80x the conversion succeeds but stops at
      // the x.
      if (ec != std::errc() || ptr != text.data() + text.size() || port > 65535) return std::nullopt;
      // Ports are stored high byte first: 4001 is 0x0fa1 and becomes 0f a1.
      return Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    }
    case ValueKind::Name: {
      Bytes out(text.begin(), text.end());
      if (!valid_value(kind, out)) return std::nullopt;
      return out;
    }
    case ValueKind::PeerIdBytes: {
      const auto id = PeerId::parse(text);
      if (!id) return std::nullopt;
      return id->bytes();
    }
  }
  return std::nullopt;
}

std::string value_to_text(ValueKind kind, const Bytes& v) {
  switch (kind) {
    case ValueKind::None: return {};
    case ValueKind::Ip4:
    case ValueKind::Ip6: {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(kind == ValueKind::Ip4 ? AF_INET : AF_INET6, v.data(), buf, sizeof buf);
      return buf;
    }
    case ValueKind::Port: return std::to_string((v[0] << 8) | v[1]);
    case ValueKind::Name: return std::string(as_text(v));
    // The optional is dereferenced directly, so the value must already be a valid multihash, as
    // both parsers ensure.
    case ValueKind::PeerIdBytes: return PeerId::from_bytes(v)->to_string();
  }
  return {};
}

}  // namespace

std::optional<Multiaddr> Multiaddr::parse(std::string_view text) {
  // This is a rough bound on the text, applied before any work is done; the exact limit is on the
  // binary form and is tested at the end.
  if (text.empty() || text.front() != '/' || text.size() > 4 * MAX_MULTIADDR_BYTES) return std::nullopt;
  Multiaddr out;
  std::size_t pos = 1;
  // Returns the text up to the next slash and steps past it. In /tcp/80, of size 7, the parts are
  // tcp (pos becomes 5) and 80 (pos becomes 8). A position beyond the size means that nothing is
  // left, so a protocol lacking its value is noticed by the next call.
  auto next_part = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    // Without a further slash find returns npos, the largest size_t, and min turns that into the
    // end of the text.
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    pos = end + 1;
    return part;
  };
  // The comparison includes equality so that a trailing slash yields one more, empty name. No
  // protocol has that name, so /ws/ is refused, and so is a lone slash.
  while (pos <= text.size()) {
    const auto name = next_part();
    if (!name) break;
    const ProtocolInfo* info = by_name(*name);
    if (!info) return std::nullopt;
    Bytes value;
    if (info->kind != ValueKind::None) {
      const auto v = next_part();
      if (!v) return std::nullopt;
      auto parsed = value_from_text(info->kind, *v);
      if (!parsed) return std::nullopt;
      value = std::move(*parsed);
    }
    out.components_.push_back({info->protocol, std::move(value)});
  }
  if (out.to_bytes().size() > MAX_MULTIADDR_BYTES) return std::nullopt;
  return out;
}

std::optional<Multiaddr> Multiaddr::from_bytes(ByteView bytes) {
  if (bytes.empty() || bytes.size() > MAX_MULTIADDR_BYTES) return std::nullopt;
  Multiaddr out;
  Cursor in(bytes);
  while (!in.empty()) {
    const auto code = read_uvarint(in);
    if (!code) return std::nullopt;
    const ProtocolInfo* info = by_code(*code);
    if (!info) return std::nullopt;
    std::size_t len = fixed_length(info->kind);
    if (variable_length(info->kind)) {
      const auto l = read_uvarint(in);
      // The length is compared with what remains before it is narrowed to size_t, so a huge prefix
      // cannot shrink into a plausible one.
      if (!l || *l > in.remaining()) return std::nullopt;
      len = static_cast<std::size_t>(*l);
    }
    const auto value = in.take(len);
    // Taking the right number of bytes is not enough for variable kinds: an empty name or a
    // malformed peer id fits its prefix and is refused here.
    if (!value || !valid_value(info->kind, *value)) return std::nullopt;
    // The value is copied out of the view, so the address does not depend on the caller's buffer.
    out.components_.push_back({info->protocol, Bytes(value->begin(), value->end())});
  }
  return out;
}

// The array fixes the address size, so the components are built without the checks the parsers
// need.
Multiaddr Multiaddr::ip4_tcp(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  Multiaddr out;
  out.components_.push_back({Protocol::Ip4, Bytes(address.begin(), address.end())});
  out.components_.push_back(
      {Protocol::Tcp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
  return out;
}

Multiaddr Multiaddr::ip6_tcp(std::array<std::uint8_t, 16> address, std::uint16_t port) {
  Multiaddr out;
  out.components_.push_back({Protocol::Ip6, Bytes(address.begin(), address.end())});
  out.components_.push_back(
      {Protocol::Tcp, Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
  return out;
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    const ProtocolInfo* info = by_code(static_cast<std::uint64_t>(c.protocol));
    out += '/';
    out += info->name;
    if (info->kind != ValueKind::None) {
      out += '/';
      out += value_to_text(info->kind, c.value);
    }
  }
  return out;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (const auto& c : components_) {
    append_uvarint(out, static_cast<std::uint64_t>(c.protocol));
    const ProtocolInfo* info = by_code(static_cast<std::uint64_t>(c.protocol));
    // Only variable kinds carry a length prefix, matching what from_bytes expects to read.
    if (variable_length(info->kind)) append_uvarint(out, c.value.size());
    append(out, c.value);
  }
  return out;
}

Multiaddr Multiaddr::with_p2p(const PeerId& id) const {
  Multiaddr out = *this;
  out.components_.push_back({Protocol::P2p, id.bytes()});
  return out;
}

Multiaddr Multiaddr::with_circuit() const { return with({Protocol::P2pCircuit, {}}); }

// The component is appended as given, so the caller must supply a protocol from the table and a
// value valid for its kind.
Multiaddr Multiaddr::with(MultiaddrComponent component) const {
  Multiaddr out = *this;
  out.components_.push_back(std::move(component));
  return out;
}

// Searching from the back gives the destination of a relayed address: /p2p/R/p2p-circuit/p2p/P
// yields P. The search does not stop at the circuit, so an address ending in /p2p/R/p2p-circuit
// yields R.
std::optional<PeerId> Multiaddr::last_peer_id() const {
  for (auto it = components_.rbegin(); it != components_.rend(); ++it)
    if (it->protocol == Protocol::P2p) return PeerId::from_bytes(it->value);
  return std::nullopt;
}

}  // namespace tarnwick::p2p
