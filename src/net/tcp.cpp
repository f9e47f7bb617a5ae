#include "net/tcp.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace kelvo::net {

namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Reads smaller than this go through the stream's buffer.
constexpr std::size_t SMALL_READ_BYTES = 4096;

asio::ip::address unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}
}  // namespace

bool same_host(const asio::ip::address& local, const asio::ip::address& remote) {
  const auto l = unmapped(local), r = unmapped(remote);
  if (r.is_unspecified()) return false;
  return r.is_loopback() || r == l;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  if (socket_.is_open()) connected();
}

void TcpStream::connected() {
  // Without it a small write waits for the peer's delayed acknowledgement (40 ms): the
  // handshakes are many small messages, and so are yamux window updates and the tail
  // of each window's worth of data.
  std::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Between two ends on this host the kernel hands each segment straight to the other
  // socket: there is no path to probe and no queue to keep short. A pacing congestion
  // control (BBR, where the system chose it) then only costs the sender CPU time,
  // holding segments back and sending them later in smaller bursts: about half of the
  // sending thread's kernel time on one bulk stream. Reno, which the kernel lets any
  // process choose, sends what the window allows at once. Connections that leave the
  // host keep the system's choice.
  const auto local = socket_.local_endpoint(ec);
  if (ec) return;
  const auto remote = socket_.remote_endpoint(ec);
  if (ec || !same_host(local.address(), remote.address())) return;
  const std::string_view cc = SAME_HOST_CONGESTION;
  (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CONGESTION, cc.data(), static_cast<socklen_t>(cc.size()));
}

Task<util::Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> out) {
  if (off_ == len_ && out.size() < SMALL_READ_BYTES) {
    buf_.resize(SMALL_READ_BYTES);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return util::fail(ec.message());
    off_ = 0;
    len_ = n;
  }
  if (off_ < len_) {
    std::size_t n = std::min(out.size(), len_ - off_);
    std::memcpy(out.data(), buf_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), use_tuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return util::fail(ec.message());
  co_return n;
}

Task<util::Status> TcpStream::write(std::span<const std::uint8_t> data) {
  // Sent straight from this call while the socket takes it, in calls as large as the
  // kernel accepts, and waiting only when its buffer is full: asio's composed write would
  // cut the data into 64 KiB sends and post a completion for each.
  std::size_t off = 0;
  while (off < data.size()) {
    if (!socket_.is_open()) co_return util::fail("socket closed");
    const ssize_t n = ::send(socket_.native_handle(), data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return util::fail(std::system_category().message(errno));
    auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
    if (ec) co_return util::fail(ec.message());
  }
  co_return util::Status{};
}

Task<util::Status> TcpStream::close_write() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return util::fail(ec.message());
  co_return util::Status{};
}

void TcpStream::close() {
  std::error_code ec;
  socket_.close(ec);
}

Multiaddr to_multiaddr(const asio::ip::tcp::endpoint& ep) {
  std::vector<Component> c;
  const auto a = unmapped(ep.address());
  if (a.is_v4()) {
    c.push_back(Component::ip4(a.to_v4().to_uint()));
  } else {
    auto b = a.to_v6().to_bytes();
    c.push_back(Component::ip6(std::span<const std::uint8_t, 16>(b.data(), 16)));
  }
  c.push_back(Component::tcp(ep.port()));
  return Multiaddr::from_components(std::move(c));
}

util::Result<TcpTarget> tcp_target(const Multiaddr& address) {
  const auto& c = address.components();
  auto unsupported = [&] { return util::fail("unsupported address for TCP: " + address.to_string()); };
  if (c.size() < 2 || c[1].proto != Proto::Tcp) return unsupported();
  for (std::size_t i = 2; i < c.size(); ++i)
    if (c[i].proto != Proto::P2p || i != c.size() - 1) return unsupported();
  TcpTarget t;
  t.port = *c[1].port();
  switch (c[0].proto) {
    case Proto::Ip4: {
      asio::ip::address_v4::bytes_type b;
      std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
      t.endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4(b), t.port);
      break;
    }
    case Proto::Ip6: {
      asio::ip::address_v6::bytes_type b;
      std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
      t.endpoint = asio::ip::tcp::endpoint(asio::ip::address_v6(b), t.port);
      break;
    }
    case Proto::Dns:
    case Proto::Dns4:
    case Proto::Dns6:
      t.dns_name = c[0].value_text();
      t.dns_proto = c[0].proto;
      break;
    default:
      return unsupported();
  }
  return t;
}

}  // namespace kelvo::net
