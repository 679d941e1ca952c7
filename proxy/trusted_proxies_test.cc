/*
 * Checks range parsing and membership with tables of literal addresses. Accepted texts are
 * compared through to_string, which shows both the cleared host bits and the resulting family, and
 * refused ones by their exact reason. Membership is tested mostly at the edges of the ranges,
 * where a wrong mask would show.
 */
#include "proxy/trusted_proxies.h"

#include <gtest/gtest.h>

namespace tarnwick::proxy {
namespace {

namespace ip = boost::asio::ip;

TEST(AddressRange, ParsesCidrsAndBareAddresses) {
  const struct {
    const char* text;
    const char* range;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // host bits cleared
      {"192.0.2.7", "192.0.2.7/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"172.16.0.0/12", "172.16.0.0/12"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"::1", "::1/128"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // IPv4-mapped: the IPv4 range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto range = parse_address_range(c.text);
    // ASSERT ends the test here, so the line below never reads a value from a failed result.
    ASSERT_TRUE(range.has_value()) << range.error();
    EXPECT_EQ(range->to_string(), c.range);
  }
}

// The text is split at the first slash only, which is why '8/8' is reported as the prefix length.
// '0008' is refused for its four digits although its value would fit.
TEST(AddressRange, RefusesWhatIsNotARange) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "'' is not an IPv4 or IPv6 address"},
      {"10.0.0", "'10.0.0' is not an IPv4 or IPv6 address"},
      {"example.org", "'example.org' is not an IPv4 or IPv6 address"},
      {"fe80::1%1/64", "'fe80::1%1' is not an IPv4 or IPv6 address"},
      {"10.0.0.0/33", "the prefix length '33' is not in 0..=32"},
      {"::/129", "the prefix length '129' is not in 0..=128"},
      {"10.0.0.0/", "the prefix length '' is not in 0..=32"},
      {"10.0.0.0/+8", "the prefix length '+8' is not in 0..=32"},
      {"10.0.0.0/08x", "the prefix length '08x' is not in 0..=32"},
      {"10.0.0.0/8/8", "the prefix length '8/8' is not in 0..=32"},
      {"10.0.0.0/0008", "the prefix length '0008' is not in 0..=32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto range = parse_address_range(c.text);
    ASSERT_FALSE(range.has_value());
    EXPECT_EQ(range.error(), c.reason);
  }
}

TEST(TrustedProxies, ContainsTheAddressesOfItsRangesOnly) {
  TrustedProxies trusted(
      {*parse_address_range("10.0.0.0/8"), *parse_address_range("2001:db8::/126"), *parse_address_range("192.0.2.7")});
  const struct {
    const char* address;
    bool trusted;
  } cases[] = {
      {"10.0.0.0", true},    {"10.255.255.255", true}, {"11.0.0.0", false},       {"9.255.255.255", false},
      {"192.0.2.7", true},   {"192.0.2.8", false},     {"::ffff:10.1.2.3", true},  // IPv4-mapped, as IPv4
      {"2001:db8::3", true}, {"2001:db8::4", false},   {"::a00:1", false},         // not mapped: another address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(trusted.contains(ip::make_address(c.address)), c.trusted);
  }
  EXPECT_FALSE(TrustedProxies().contains(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(TrustedProxies({*parse_address_range("0.0.0.0/0")}).contains(ip::make_address("203.0.113.9")));
  EXPECT_FALSE(TrustedProxies({*parse_address_range("0.0.0.0/0")}).contains(ip::make_address("::1")));
}

}  // namespace
}  // namespace tarnwick::proxy
