/*
 * Hands one datagram to sendmsg(), with a packet-info control message as the request for the
 * source address. send_datagram() builds the message around buffers on its own stack, and
 * set_control() fills in the control part for either IP family.
 */
#include "p2p/quic/udp_send.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace tarnwick::p2p {
namespace {

// The one control message of `msg`: `info` at `level`/`type`.
template <class Info>
void set_control(msghdr& msg, int level, int type, const Info& info) {
  // Set before CMSG_FIRSTHDR, which yields null when the length cannot hold a header.
  msg.msg_controllen = CMSG_SPACE(sizeof(Info));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(Info));
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

}  // namespace

void send_datagram(boost::asio::ip::udp::socket& socket, ByteView datagram, const boost::asio::ip::udp::endpoint& to,
                   const boost::asio::ip::udp::endpoint& from) {
  iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Sized for the IPv6 struct, the larger of the two, and aligned because it is accessed as a
  // cmsghdr.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  const auto& address = from.address();
  if (!address.is_unspecified()) {
    msg.msg_control = control.data();
    if (address.is_v4()) {
      // The interface index stays zero, so only the address is fixed and routing still picks the
      // interface.
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(address.to_v4().to_uint());
      set_control(msg, IPPROTO_IP, IP_PKTINFO, info);
    } else {
      in6_pktinfo info{};
      const auto bytes = address.to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      set_control(msg, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
  }
  // Errors are the network's: the datagram is lost, as it may be anywhere.
  (void)::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
}

}  // namespace tarnwick::p2p
