/*
 * Matches addresses against CIDR ranges by comparing leading bits of 16-byte arrays.
 * parse_address_range turns the operator's text into a range with its host bits cleared, and
 * AddressRange::contains later tests an address against it. Both send IPv4-mapped IPv6 through
 * unmapped first, so one IPv4 address has one form on either side of the comparison.
 */
#include "proxy/trusted_proxies.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace tarnwick::proxy {
namespace {

namespace ip = boost::asio::ip;

constexpr unsigned V4_BITS = 32;
constexpr unsigned V6_BITS = 128;
constexpr unsigned V4_MAPPED_PREFIX = 96;  // ::ffff:0:0/96

std::array<unsigned char, 16> bytes_of(const ip::address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  std::array<unsigned char, 16> out{};
  const auto v4 = a.to_v4().to_bytes();
  std::copy(v4.begin(), v4.end(), out.begin());
  return out;
}

// Whether the first `bits` bits of a and b agree.
bool same_prefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const unsigned rest = bits % 8;
  // Returning here also keeps a[whole] in bounds: at 128 bits, whole is 16, one past the last
  // byte.
  if (rest == 0) return true;
  // For 12 bits, whole is 1 and rest is 4, so the mask is 0xF0 and only the upper half of the
  // second byte counts.
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

ip::address with_prefix_only(const ip::address& a, unsigned bits) {
  auto bytes = bytes_of(a);
  for (unsigned i = 0; i < 16; ++i) {
    // For 12 bits the bytes keep 8, 4, 0, ... bits. The comparison comes first because bits - i *
    // 8 is unsigned and would wrap.
    const unsigned kept = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
    bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xFF << (8 - kept));
  }
  if (a.is_v6()) return ip::address_v6(bytes);
  return ip::address_v4(std::array<unsigned char, 4>{bytes[0], bytes[1], bytes[2], bytes[3]});
}

}  // namespace

ip::address unmapped(const ip::address& address) {
  // The test must come first: make_address_v4 throws for an IPv6 address that is not mapped.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

bool AddressRange::contains(const ip::address& raw) const {
  const ip::address address = unmapped(raw);
  if (address.is_v4() != network.is_v4()) return false;
  return same_prefix(bytes_of(address), bytes_of(network), prefix_length);
}

std::string AddressRange::to_string() const { return network.to_string() + "/" + std::to_string(prefix_length); }

boost::system::result<AddressRange, std::string> parse_address_range(std::string_view text) {
  const auto slash = text.find('/');
  const std::string address_text(text.substr(0, slash));
  boost::system::error_code ec;
  ip::address address = ip::make_address(address_text, ec);
  // A zone of 0 leaves scope_id at 0, so the text is searched for '%' as well.
  if (ec || (address.is_v6() && address.to_v6().scope_id() != 0) || address_text.find('%') != std::string::npos) {
    return "'" + address_text + "' is not an IPv4 or IPv6 address";
  }
  const unsigned bits = address.is_v4() ? V4_BITS : V6_BITS;
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // At most three digits means at most 999, so from_chars cannot overflow and the check against
    // bits is enough.
    const bool decimal = !digits.empty() && digits.size() <= 3 &&
                         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (decimal) std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (!decimal || prefix > bits) {
      return "the prefix length '" + std::string(digits) + "' is not in 0..=" + std::to_string(bits);
    }
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= V4_MAPPED_PREFIX) {
    address = unmapped(address);
    prefix -= V4_MAPPED_PREFIX;
  }
  return AddressRange{with_prefix_only(address, prefix), prefix};
}

bool TrustedProxies::contains(const ip::address& address) const {
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const AddressRange& r) { return r.contains(address); });
}

}  // namespace tarnwick::proxy
