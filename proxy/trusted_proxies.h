// The proxies whose word about a client's address is taken (--trusted-proxy):
// ranges of IPv4 and IPv6 addresses. Only a connection whose peer is in one
// of them may name another client, in X-Forwarded-For (proxy/forwarded_for.h)
// or in a PROXY protocol header (proxy/proxy_header.h); from any other peer
// both are ignored. Fixed once built; safe to read from any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::proxy {

// An address range in CIDR notation. The network is stored with its host
// bits cleared ("10.1.2.3/8" is 10.0.0.0/8); an IPv4-mapped IPv6 range of at
// least 96 bits is taken as the IPv4 range it maps.
struct AddressRange {
  boost::asio::ip::address network;
  unsigned prefix_length = 0;

  bool contains(const boost::asio::ip::address& address) const;
  std::string to_string() const;  // "10.0.0.0/8", "2001:db8::/32"
};

// "10.0.0.0/8", "2001:db8::/32", or a bare address ("192.0.2.7": a /32,
// "::1": a /128). Refused, with the reason: text that is not an IPv4 or
// IPv6 address (an IPv6 zone such as "%eth0" included), or a prefix length
// that is not a decimal number within 0..32 (IPv4) or 0..128 (IPv6).
boost::system::result<AddressRange, std::string> parse_address_range(std::string_view text);

class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts nobody
  explicit TrustedProxies(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {}

  // Whether `address` (IPv4-mapped IPv6 as IPv4) is in one of the ranges.
  bool contains(const boost::asio::ip::address& address) const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<AddressRange>& ranges() const { return ranges_; }

 private:
  std::vector<AddressRange> ranges_;  // the operator's few: looked through in turn
};

// IPv4-mapped IPv6 addresses as the IPv4 address; every other one as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

}  // namespace tarnwick::proxy
