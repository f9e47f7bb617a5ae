// DHT requests as a peer may send them, answered by a server-mode node with peers in
// its table.
#include <cstdint>

#include "net/kad.h"

using namespace kelvo::net;
using namespace kelvo::net::kad;

namespace {
struct NoTransport : Transport {
  void send(const Contact&, Message, std::function<void(kelvo::util::Result<Message>)> done) override {
    done(kelvo::util::fail("offline"));
  }
};
PeerId peer_n(std::uint8_t n) {
  PublicKey k;
  k.bytes.fill(n);
  return PeerId::from_public_key(k);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NoTransport transport;
  static Node* node = [] {
    auto* n = new Node(peer_n(0), Config{}, transport);
    n->set_mode(Mode::Server);
    for (std::uint8_t i = 1; i < 40; ++i) n->add_address(peer_n(i), *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001"));
    return n;
  }();
  auto m = decode({data, size});
  if (!m) return 0;
  if (auto answer = node->handle_request(peer_n(99), *m)) (void)decode(encode(*answer));
  (void)node->take_events();
  return 0;
}
