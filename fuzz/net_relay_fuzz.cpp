// Circuit relay v2 as peers and relays may send it: hop and stop messages, and the
// voucher envelope of a reservation. Accepted messages must encode back to themselves.
#include <cstdint>
#include <cstdlib>

#include "net/relay_message.h"

using namespace kelvo::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto relay_key = *Keypair::from_seed(std::array<std::uint8_t, 32>{7});
  static const PeerId relay = PeerId::from_public_key(relay_key.public_key());
  static const PeerId peer = PeerId::from_public_key(Keypair::from_seed(std::array<std::uint8_t, 32>{8})->public_key());
  std::span<const std::uint8_t> in(data, size);
  if (auto h = relay::decode_hop(in)) {
    auto again = relay::decode_hop(relay::encode(*h));
    if (!again || relay::encode(*again) != relay::encode(*h)) std::abort();
    if (h->reservation && h->reservation->voucher) (void)relay::open_voucher(*h->reservation->voucher, relay, peer);
  }
  if (auto s = relay::decode_stop(in)) {
    auto again = relay::decode_stop(relay::encode(*s));
    if (!again || relay::encode(*again) != relay::encode(*s)) std::abort();
  }
  // The input as a voucher envelope; one that opens must name the relay and the peer.
  if (auto v = relay::open_voucher(in, relay, peer); v && (v->relay != relay || v->peer != peer)) std::abort();
  if (auto v = relay::decode_voucher(in)) {
    auto again = relay::decode_voucher(relay::encode(*v));
    if (!again || again->expiration != v->expiration || again->relay != v->relay) std::abort();
  }
  return 0;
}
