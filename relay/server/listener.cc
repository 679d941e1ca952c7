/*
 * Opens the listening TCP socket for a "host:port" text. The name is resolved synchronously, and
 * the first address that can be bound and listened on wins; otherwise the caller gets an error
 * text.
 */
#include "relay/server/listener.h"

namespace tarnwick::relay {

boost::system::result<boost::asio::ip::tcp::acceptor, std::string> bind_listener(boost::asio::any_io_executor executor,
                                                                                 std::string_view listen) {
  namespace ip = boost::asio::ip;
  // The last colon, since IPv6 hosts contain colons: "[::1]:3030" gives "::1" and "3030".
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::string("invalid socket address");
  std::string host(listen.substr(0, colon));
  std::string port(listen.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  ip::tcp::resolver resolver(executor);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, port, ip::resolver_base::numeric_service, ec);
  if (ec) return ec.message();
  if (results.empty()) return std::string("could not resolve to any address");

  std::string last_error;
  for (const auto& entry : results) {
    // A new acceptor for each address; a failed one closes its socket when destroyed.
    ip::tcp::acceptor acceptor(executor);
    auto endpoint = entry.endpoint();
    boost::system::error_code bec;
    acceptor.open(endpoint.protocol(), bec);
    if (!bec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), bec);
    if (!bec) acceptor.bind(endpoint, bec);
    if (!bec) acceptor.listen(1024, bec);
    if (!bec) return acceptor;
    // Only the last address's error is kept.
    last_error = bec.message();
  }
  return last_error;
}

}  // namespace tarnwick::relay
