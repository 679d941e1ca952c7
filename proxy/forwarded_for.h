// The client of an HTTP request behind trusted proxies, from X-Forwarded-For:
// each proxy appends the address it got the request from, so the list reads
// client, proxy 1, proxy 2, ... and only its right end can be believed; a
// client may write anything at the left.
//
// forwarded_client(peer, values, trusted), `peer` being the address the
// connection comes from (a PROXY header's client, else the TCP peer):
//   - `peer` when it is not a trusted proxy, or when there is no list;
//   - else, going from the right end of the list (the values of every
//     X-Forwarded-For field in order, as one comma-separated list; empty
//     elements skipped), the first address that is not a trusted proxy;
//     the left-most when all of them are;
//   - `peer` when an element reached on the way is not a bare IPv4 or IPv6
//     address (a port, brackets, a zone, "unknown"): a proxy that writes
//     such a list is not understood, so nothing in it is taken.
// Elements left of the answer are never looked at. IPv4-mapped IPv6
// addresses come out as IPv4.
#pragma once

#include "proxy/trusted_proxies.h"

#include <span>
#include <string_view>

namespace tarnwick::proxy {

boost::asio::ip::address forwarded_client(const boost::asio::ip::address& peer,
                                          std::span<const std::string_view> values, const TrustedProxies& trusted);

}  // namespace tarnwick::proxy
