#pragma once
// TCP as a byte stream, and the conversions between multiaddrs and TCP endpoints.
#include <asio/ip/tcp.hpp>

#include "net/io.h"
#include "net/multiaddr.h"

namespace kelvo::net {

class TcpStream : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  // Sets the connection's options; the constructor does it for a socket that is already
  // connected, and a dialler calls it once its connect succeeded.
  void connected();
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  Task<util::Status> write(std::span<const std::uint8_t> data) override;
  Task<util::Status> close_write() override;
  void close() override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  Bytes buf_;  // small reads (negotiation messages) are served from here
  std::size_t off_ = 0, len_ = 0;
};

Multiaddr to_multiaddr(const asio::ip::tcp::endpoint& ep);
// True when both ends of a connection are on this host (the kernel carries it over
// loopback): a loopback remote, or a remote that is our own local address. An IPv4
// address seen through an IPv6 socket counts as the IPv4 address.
bool same_host(const asio::ip::address& local, const asio::ip::address& remote);
// The congestion control a connection between two ends on this host is given.
inline constexpr const char* SAME_HOST_CONGESTION = "reno";
// The host part of a TCP multiaddr: an IP endpoint, or a DNS name to resolve.
struct TcpTarget {
  std::optional<asio::ip::tcp::endpoint> endpoint;
  std::string dns_name;
  Proto dns_proto = Proto::Dns;
  std::uint16_t port = 0;
};
util::Result<TcpTarget> tcp_target(const Multiaddr& address);

}  // namespace kelvo::net
