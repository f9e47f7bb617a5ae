// Handshake messages from a peer: the responder reads the first two, the initiator the
// second. Then transport frames: the input is a script of frames (sound, tampered or raw
// bytes) read back through a secure stream in reads of varying size.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "net/noise.h"

namespace {
using namespace kelvo::net;
using namespace kelvo::net::noise;

struct Script {
  const std::uint8_t* p;
  std::size_t left;
  std::uint8_t byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, left);
    std::span<const std::uint8_t> s(p, n);
    p += n;
    left -= n;
    return s;
  }
};

void secure_stream_frames(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, 32> key{9};
  static const PeerId peer = PeerId::from_public_key(Keypair::from_seed(std::array<std::uint8_t, 32>{4})->public_key());
  asio::io_context io;
  auto [ours, theirs] = memory_pipe(io.get_executor());
  auto stream = std::make_shared<SecureStream>(ours, CipherState(key), CipherState(key), peer);
  CipherState sender(key);
  Script in{data, size};
  const std::uint8_t read_step = in.byte();
  Bytes wire, expected;
  bool sound = true;  // expected holds what the reader must see before the first bad frame
  bool ended = false;
  while (in.left && !ended) {
    const std::uint8_t op = in.byte();
    switch (op & 3) {
      case 0:
      case 1: {  // a frame of up to 1 KiB or a full one, tampered when op says so
        std::size_t n = (op & 4) ? MAX_PLAINTEXT_BYTES : (in.byte() << 2 | (op >> 6));
        Bytes plain(n, static_cast<std::uint8_t>(op));
        auto given = in.take(n);
        std::copy(given.begin(), given.end(), plain.begin());
        Bytes ct;
        sender.encrypt({}, plain, ct);
        const bool tampered = (op & 3) == 1;
        if (tampered) ct[in.byte() % ct.size()] ^= 1;
        wire.push_back(static_cast<std::uint8_t>(ct.size() >> 8));
        wire.push_back(static_cast<std::uint8_t>(ct.size()));
        wire.insert(wire.end(), ct.begin(), ct.end());
        if (tampered) sound = false;
        if (sound) expected.insert(expected.end(), plain.begin(), plain.end());
        break;
      }
      case 2: {  // raw bytes: a broken length or frame
        auto raw = in.take(in.byte());
        wire.insert(wire.end(), raw.begin(), raw.end());
        if (!raw.empty()) sound = false;
        break;
      }
      case 3:
        ended = true;
        break;
    }
  }
  Bytes got;
  bool clean_end = false, failed = false;
  asio::co_spawn(io, [&, theirs = theirs]() -> Task<void> {
    co_await theirs->write(wire);
    co_await theirs->close_write();
  }, [](std::exception_ptr) {});
  asio::co_spawn(io, [&, stream]() -> Task<void> {
    Bytes buf(1 + read_step * 300);
    for (std::size_t i = 0;; ++i) {
      std::size_t want = 1 + (i * 7919 + read_step) % buf.size();
      auto n = co_await stream->read_some(std::span(buf).first(want));
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) {
        clean_end = true;
        break;
      }
      if (*n > want) __builtin_trap();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }, [](std::exception_ptr) {});
  io.run();
  // Never more than the sound frames, never other bytes; all of them and a clean end when
  // nothing was bad, and never a clean end when something was.
  if (got.size() > expected.size() || !std::equal(got.begin(), got.end(), expected.begin())) __builtin_trap();
  if (sound && (!clean_end || got != expected)) __builtin_trap();
  if (!sound && !failed) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DhKeypair s = DhKeypair::from_secret(std::array<std::uint8_t, 32>{1});
  static const DhKeypair e = DhKeypair::from_secret(std::array<std::uint8_t, 32>{2});
  Handshake responder(false, s, e);
  if (responder.read_message({data, size})) (void)responder.write_message({});
  Handshake initiator(true, s, e);
  (void)initiator.write_message({});
  (void)initiator.read_message({data, size});
  secure_stream_frames(data, size);
  return 0;
}
