// The C++ side of the interop suite: the same exchange as peer.mjs, on kelvo_net.
//   kelvo_interop_driver listen        prints "LISTEN <multiaddr>", serves one bulk exchange, pings the dialer
//   kelvo_interop_driver dial <addr>   dials, pings, runs one bulk exchange as the opener
#include <asio/co_spawn.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include "net/ping.h"
#include "net/swarm.h"

using namespace kelvo::net;

namespace {
// Both sides must use this exact protocol id, in open_stream and set_stream_handler, for the bulk
// stream to be accepted.
const std::string BULK = "/kelvo-interop/bulk/1.0.0";
// Buffer size for writes and reads; the default 10 MiB exchange takes 160 full chunks.
constexpr std::size_t CHUNK = 64 * 1024;

// Bytes each side sends and expects: BULK_BYTES, or 10 MiB by default. A value strtoull cannot
// read gives 0, and then the sides exchange no data and only close.
std::size_t bulk_size() {
  const char* v = std::getenv("BULK_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : 10 * 1024 * 1024;
}
// Byte at absolute offset i, so a receiver can check any read without knowing how the sender split
// the data. For example, i=2 gives 62, and i=8192 gives 253952+1, which truncates to 1.
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 31 + (i >> 13)); }

// Sends bulk_size() pattern bytes in CHUNK pieces, then closes the write side, which is what ends
// the peer's read loop. A write error is returned at once, without closing.
Task<kelvo::util::Status> send_pattern(Stream& s) {
  std::size_t size = bulk_size();
  Bytes buf(CHUNK);
  for (std::size_t off = 0; off < size; off += CHUNK) {
    // The last piece is short: with 100000 bytes the second write is 100000-65536 = 34464 bytes.
    std::size_t n = std::min(CHUNK, size - off);
    for (std::size_t k = 0; k < n; ++k) buf[k] = pattern_byte(off + k);
    if (auto w = co_await s.write(std::span(buf).first(n)); !w) co_return w;
  }
  co_return co_await s.close_write();
}

// Reads until end of stream, checks each byte against its absolute offset, then checks the total,
// so a changed byte and a short or long stream both fail.
Task<kelvo::util::Status> receive_pattern(Stream& s) {
  std::size_t got = 0;
  Bytes buf(CHUNK);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return kelvo::util::fail(n.error());
    // A zero-byte read means end of stream: the peer has closed its write side.
    if (*n == 0) break;
    for (std::size_t k = 0; k < *n; ++k)
      if (buf[k] != pattern_byte(got + k))
        co_return kelvo::util::fail("bulk data differs at byte " + std::to_string(got + k));
    got += *n;
  }
  if (got != bulk_size()) co_return kelvo::util::fail("bulk data has " + std::to_string(got) + " bytes");
  co_return kelvo::util::Status{};
}

// The sender runs as a separate coroutine on the same executor while this one receives, and its
// result is then awaited. A send error takes precedence over the receive result.
Task<kelvo::util::Status> bulk_both_ways(std::shared_ptr<Stream> s) {
  // Send and receive at once: neither side may wait for the other to finish first.
  auto ex = co_await asio::this_coro::executor;
  // Shared with the spawned sender, which fills it in; empty means the send is still running.
  auto sent = std::make_shared<std::optional<kelvo::util::Status>>();
  auto signal = std::make_shared<Signal>(ex);
  asio::co_spawn(ex, [s, sent, signal]() -> Task<void> {
    *sent = co_await send_pattern(*s);
    signal->notify();
  }, [](std::exception_ptr) {});
  auto received = co_await receive_pattern(*s);
  while (!*sent) co_await signal->wait();
  if (!**sent) co_return **sent;
  co_return received;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvo_interop_driver listen | dial <multiaddr>\n");
    return 2;
  }
  std::string mode = argv[1];
  Runtime runtime(2, "interop-net");
  // All swarm work runs on this strand. The setup below is posted to it with run_on, and the main
  // thread only waits on the promise.
  auto strand = runtime.make_strand();
  auto swarm = Swarm::create(strand, Keypair::generate());
  std::promise<int> result;
  // finish can be called from several coroutines. call_once makes the first outcome the only one
  // printed and keeps set_value from being called twice on the promise.
  auto done = std::make_shared<std::once_flag>();
  auto finish = [&result, done](int code, const std::string& message) {
    std::call_once(*done, [&] {
      (code == 0 ? std::cout : std::cerr) << message << std::endl;
      result.set_value(code);
    });
  };

  run_on(strand, [&] {
    install_ping(*swarm);
    if (mode == "listen") {
      // Counts two independent successes, the served bulk exchange and the ping of the dialer,
      // which may come in either order; finish runs when the count reaches exactly 2.
      auto served = std::make_shared<int>(0);  // bulk served + ping answered
      auto progress = [served, finish] {
        if (++*served == 2) finish(0, "C++ DONE");
      };
      swarm->set_stream_handler(BULK, [finish, progress](std::shared_ptr<Stream> s) -> Task<void> {
        // The listener receives the whole stream before it sends, which is why the dialer sends
        // and receives at once with bulk_both_ways.
        if (auto r = co_await receive_pattern(*s); !r) co_return finish(1, "C++ bulk receive: " + r.error());
        if (auto r = co_await send_pattern(*s); !r) co_return finish(1, "C++ bulk send: " + r.error());
        std::cout << "C++ BULK OK" << std::endl;
        progress();
      });
      swarm->add_event_listener([swarm, finish, progress](const SwarmEvent& e) {
        if (auto* c = std::get_if<ConnectionEstablished>(&e)) {
          // Each established connection starts a ping to that peer; a failed ping ends the run
          // with code 1.
          asio::co_spawn(swarm->executor(), [swarm, peer = c->peer, finish, progress]() -> Task<void> {
            auto rtt = co_await ping(*swarm, peer);
            if (!rtt) co_return finish(1, "C++ ping: " + rtt.error());
            std::cout << "C++ PING OK " << rtt->count() << " us" << std::endl;
            progress();
          }, [](std::exception_ptr) {});
        }
        if (auto* err = std::get_if<IncomingConnectionError>(&e)) finish(1, "C++ incoming connection: " + err->error);
      });
      // Port 0 lets the system pick the port; the printed address, with the /p2p peer id appended,
      // is the LISTEN line.
      auto l = swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
      // This returns only from the setup lambda; finish has already set the exit code.
      if (!l) return finish(1, "listen: " + l.error());
      std::cout << "LISTEN " << swarm->listen_addresses().at(0).with_p2p(swarm->local_peer_id()).to_string()
                << std::endl;
    } else if (mode == "dial" && argc >= 3) {
      auto addr = Multiaddr::parse(argv[2]);
      if (!addr) return finish(1, "address: " + addr.error());
      swarm->add_event_listener([swarm, finish](const SwarmEvent& e) {
        if (auto* err = std::get_if<OutgoingConnectionError>(&e)) finish(1, "C++ dial: " + err->error);
        auto* c = std::get_if<ConnectionEstablished>(&e);
        if (!c) return;
        // On connection: ping, then one bulk exchange as the opener. Success of both is the only
        // path to exit code 0 in dial mode.
        asio::co_spawn(swarm->executor(), [swarm, peer = c->peer, finish]() -> Task<void> {
          auto rtt = co_await ping(*swarm, peer);
          if (!rtt) co_return finish(1, "C++ ping: " + rtt.error());
          std::cout << "C++ PING OK " << rtt->count() << " us" << std::endl;
          auto s = co_await swarm->open_stream(peer, BULK);
          if (!s) co_return finish(1, "C++ open bulk stream: " + s.error());
          if (auto r = co_await bulk_both_ways(*s); !r) co_return finish(1, "C++ bulk: " + r.error());
          finish(0, "C++ BULK OK");
        }, [](std::exception_ptr) {});
      });
      if (auto r = swarm->dial(*addr); !r) return finish(1, "dial: " + r.error());
    } else {
      finish(2, "usage: kelvo_interop_driver listen | dial <multiaddr>");
    }
  });
  auto future = result.get_future();
  // The main thread waits on the promise for up to 120 s. On timeout, _Exit ends the process
  // without running destructors or stopping the runtime.
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::cerr << "C++ driver timed out" << std::endl;
    std::_Exit(1);
  }
  int code = future.get();
  // The last frames (the FIN of the bulk stream) leave before the process exits.
  std::promise<void> flushed;
  // shutdown runs on the strand and reports through the callback. The wait below is bounded to 10
  // s and its result is ignored, so exit goes ahead either way.
  run_on(strand, [&] { swarm->shutdown([&flushed] { flushed.set_value(); }); });
  flushed.get_future().wait_for(std::chrono::seconds(10));
  runtime.stop();
  return code;
}
