#include "p2p/quic/udp_send.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace tarnwick::p2p {

void send_datagram(boost::asio::ip::udp::socket& socket, ByteView datagram, const boost::asio::ip::udp::endpoint& to,
                   const boost::asio::ip::udp::endpoint& from) {
  iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  const auto& address = from.address();
  if (!address.is_unspecified()) {
    msg.msg_control = control.data();
    cmsghdr* c = nullptr;
    if (address.is_v4()) {
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(address.to_v4().to_uint());
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      const auto bytes = address.to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  // Errors are the network's: the datagram is lost, as it may be anywhere.
  (void)::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
}

}  // namespace tarnwick::p2p
