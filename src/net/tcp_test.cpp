/*
 * Checks same_host against a table of local and remote address pairs, including IPv4-mapped forms
 * and the unspecified address, then checks over real IPv4 and IPv6 loopback connections that both
 * ends report SAME_HOST_CONGESTION through getsockopt. The connection test uses blocking connect
 * and accept, so its io_context is never run.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>

#include <string>

#include "net/tcp.h"

namespace kelvo::net {
namespace {

TEST(Tcp, SameHostIsLoopbackOrOurOwnAddress) {
  struct Case {
    const char* local;
    const char* remote;
    bool same;
  };
  // The last case shows that an unspecified remote is never the same host, even when it equals the
  // local address.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.53", true},
      {"::1", "::1", true},
      // A dual-stack socket sees IPv4 peers as mapped addresses.
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.5", true},
      {"fd00::5", "fd00::5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"10.0.0.1", "::ffff:10.0.0.2", false},
      {"fd00::5", "fd00::6", false},
      {"0.0.0.0", "0.0.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_host(asio::ip::make_address(c.local), asio::ip::make_address(c.remote)), c.same)
        << c.local << " to " << c.remote;
}

// Reads the socket's TCP_CONGESTION name; on failure it returns a marker text, which EXPECT_EQ
// then shows instead of a name.
std::string congestion_control(TcpStream& s) {
  char name[32] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(s.socket().native_handle(), IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "getsockopt failed";
  return std::string(name);
}

// Both ends of a loopback connection, the accepted one and the dialled one (whose options
// are set once its connect succeeded), take the congestion control that does not pace.
TEST(Tcp, LoopbackConnectionsTakeTheUnpacedCongestionControl) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    asio::io_context io;
    std::error_code ec;
    asio::ip::tcp::acceptor acceptor(io);
    // Port 0 lets the kernel choose a free port; the dialler learns it from
    // acceptor.local_endpoint().
    const asio::ip::tcp::endpoint at(asio::ip::make_address(host), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // A host without that address family records a failure and goes on to the next host rather
    // than ending the test.
    if (ec) {
      ADD_FAILURE() << host << ": cannot listen: " << ec.message();
      continue;
    }
    TcpStream dialled{asio::ip::tcp::socket(io)};
    dialled.socket().connect(acceptor.local_endpoint(), ec);
    ASSERT_FALSE(ec) << host << ": " << ec.message();
    // The dialled stream was built from an unopened socket, so its constructor skipped
    // connected(); it must be called after connect succeeds.
    dialled.connected();
    // The accepted socket is already connected, so the TcpStream constructor sets its options.
    TcpStream accepted(acceptor.accept());
    EXPECT_EQ(congestion_control(dialled), SAME_HOST_CONGESTION) << host;
    EXPECT_EQ(congestion_control(accepted), SAME_HOST_CONGESTION) << host;
  }
}

}  // namespace
}  // namespace kelvo::net
