// Handshake messages from a peer: the responder reads the first two, the initiator the second.
#include "net/noise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::net::noise;
  static const DhKeypair s = DhKeypair::from_secret(std::array<std::uint8_t, 32>{1});
  static const DhKeypair e = DhKeypair::from_secret(std::array<std::uint8_t, 32>{2});
  Handshake responder(false, s, e);
  if (responder.read_message({data, size})) (void)responder.write_message({});
  Handshake initiator(true, s, e);
  (void)initiator.write_message({});
  (void)initiator.read_message({data, size});
  // Transport frames: decrypting garbage must fail cleanly.
  CipherState c(std::array<std::uint8_t, 32>{3});
  kelvo::net::Bytes copy(data, data + size);
  (void)c.decrypt_in_place({}, copy);
  return 0;
}
