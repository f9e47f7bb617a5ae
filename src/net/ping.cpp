/*
 * Answers and sends libp2p pings. The handler echoes each fixed-size block back until its stream
 * fails or ends. ping writes random bytes, times the echo on the steady clock and checks that the
 * echo matches. Neither side's stream counts toward keeping the connection open.
 */
#include "net/ping.h"

#include <sodium.h>

#include <array>

namespace kelvo::net {

void install_ping(Swarm& swarm) {
  swarm.set_stream_handler(std::string(PING_PROTOCOL), [](std::shared_ptr<Stream> s) -> Task<void> {
    s->ignore_for_keep_alive();  // pings alone do not keep a connection open
    Bytes buf(PING_SIZE);
    for (;;) {
      // A failed or short read, including the peer closing its write side, ends the loop, and the
      // write side is then closed.
      if (auto r = co_await read_exact(*s, buf); !r) break;
      if (auto w = co_await s->write(buf); !w) break;
    }
    co_await s->close_write();
  });
}

Task<util::Result<std::chrono::microseconds>> ping(Swarm& swarm, const PeerId& peer) {
  std::vector<std::string> protocols(1, std::string(PING_PROTOCOL));
  auto s = co_await swarm.open_stream(peer, std::move(protocols));
  if (!s) co_return util::fail(s.error());
  (*s)->ignore_for_keep_alive();
  Bytes payload(PING_SIZE), echo(PING_SIZE);
  ensure_sodium();
  randombytes_buf(payload.data(), payload.size());
  auto start = std::chrono::steady_clock::now();
  if (auto w = co_await (*s)->write(payload); !w) co_return util::fail(w.error());
  if (auto r = co_await read_exact(**s, echo); !r) co_return util::fail(r.error());
  auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  co_await (*s)->close_write();
  if (echo != payload) co_return util::fail("ping answered with different bytes");
  co_return rtt;
}

}  // namespace kelvo::net
