#include <dlfcn.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "net/noise.h"
#include "net/test_support.h"

#include <deque>

namespace kelvo::net::noise {
namespace {

using kelvo::net::testing::run_task;

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
  std::array<std::uint8_t, 32> a{};
  a.fill(v);
  return a;
}
Keypair identity(std::uint8_t v) {
  auto seed = filled(v);
  return *Keypair::from_seed(seed);
}

// Fixed identity, static and ephemeral keys on both sides make every handshake byte
// deterministic; the transcript below pins them.
struct FixedKeys {
  LocalIdentity initiator = LocalIdentity::make(identity(1), DhKeypair::from_secret(filled(2)));
  LocalIdentity responder = LocalIdentity::make(identity(3), DhKeypair::from_secret(filled(4)));
  DhKeypair initiator_e = DhKeypair::from_secret(filled(5));
  DhKeypair responder_e = DhKeypair::from_secret(filled(6));
};

struct Transcript {
  Bytes m1, m2, m3;
  std::array<std::uint8_t, 32> hash{};
};

Transcript run_fixed_handshake(const FixedKeys& k) {
  Handshake i(true, k.initiator.static_key, k.initiator_e);
  Handshake r(false, k.responder.static_key, k.responder_e);
  Transcript t;
  t.m1 = *i.write_message({});
  EXPECT_TRUE(r.read_message(t.m1));
  t.m2 = *r.write_message(k.responder.payload);
  auto p2 = i.read_message(t.m2);
  EXPECT_TRUE(p2 && *p2 == k.responder.payload);
  t.m3 = *i.write_message(k.initiator.payload);
  auto p3 = r.read_message(t.m3);
  EXPECT_TRUE(p3 && *p3 == k.initiator.payload);
  EXPECT_TRUE(i.complete() && r.complete());
  EXPECT_EQ(i.handshake_hash(), r.handshake_hash());
  EXPECT_EQ(i.remote_static(), k.responder.static_key.public_key);
  EXPECT_EQ(r.remote_static(), k.initiator.static_key.public_key);
  t.hash = i.handshake_hash();
  // Each side's sending cipher is the other's receiving cipher.
  auto [is, ir] = i.split();
  auto [rs, rr] = r.split();
  Bytes c;
  is.encrypt({}, as_bytes("hello"), c);
  EXPECT_TRUE(rr.decrypt_in_place({}, c));
  Bytes c2;
  rs.encrypt({}, as_bytes("back"), c2);
  EXPECT_TRUE(ir.decrypt_in_place({}, c2));
  return t;
}

// Recorded from this implementation once js-libp2p peers completed handshakes with it;
// any change to the handshake's bytes shows here.
constexpr std::string_view NOISE_M2_HEX =
    "f5b2d6e60f9477e310c2982daaa6c9136c108a1777c5947e448fa37d68174557a16cb8fafe6fcec12593015a064545f434c5c48d8d154256"
    "ecdd2012848233a50e33d4a3d058e47ae77d4c9bc84d9f93f39e2a53a7c02b25a359c8bf2fc99a0127abd4e593637ee001f0888ac8c4bd06"
    "66ab5ff3b96beab18971c1d700596965a74a20733826ea7f998a95a05fd8421c487c1e06a5e19794b6ab3963d2c5a1f076e494e22d86e1a6"
    "4b2d45c9e70acea41c0e27f19aaeda38143e7c9692e7efed9dafd2c281bafe05";
constexpr std::string_view NOISE_M3_HEX =
    "549ab0028cce5f0d15a906f7bf2fb20027e68813eb5f57f39738867705885f03f38ff04a76339e56e6d96ab4e4e3124d2d0189a894b71d32"
    "44ae25bda8111980fe432e66a4740055ed62c177d4b4c9168a107b92f99ee6fdbb95ad28d48c99ed3ff6bd4143cd75c34bdade6ef22b5f1b"
    "6e3bfafe5507e878fcca31e6354c420990611f43535fc5e3f54a56b13a3a4e147559241ddca6cd739192acb912b10bd464879685c8714b43";
constexpr std::string_view NOISE_HASH_HEX = "7b3098815a3f11cf5d2e2a0d9e1bd6a045879eee3c24983b38fced3d0b64ecf7";

bool libcrypto_loaded() {
  void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (lib) ::dlclose(lib);
  return lib != nullptr;
}

// A process that makes no connection never maps libcrypto (nor pays its relocations).
// Each test runs in a process of its own, so nothing before this one has loaded it.
TEST(Noise, LibcryptoIsLoadedOnlyByTheFirstHandshake) {
  EXPECT_FALSE(libcrypto_loaded());
  ASSERT_TRUE(load_cipher()) << load_cipher().error();
  EXPECT_TRUE(libcrypto_loaded());
}

TEST(Noise, FixedTranscript) {
  FixedKeys k;
  auto t = run_fixed_handshake(k);
  // -> e: the ephemeral key in the clear with an empty payload.
  EXPECT_EQ(t.m1, Bytes(k.initiator_e.public_key.begin(), k.initiator_e.public_key.end()));
  // <- e, ee, s, es: ephemeral, encrypted static (32 + tag), encrypted payload (+ tag).
  EXPECT_EQ(t.m2.size(), 32 + 48 + k.responder.payload.size() + 16);
  EXPECT_EQ(t.m3.size(), 48 + k.initiator.payload.size() + 16);
  EXPECT_EQ(hex_encode(t.m2), NOISE_M2_HEX);
  EXPECT_EQ(hex_encode(t.m3), NOISE_M3_HEX);
  EXPECT_EQ(hex_encode(t.hash), NOISE_HASH_HEX);
}

TEST(Noise, PayloadSignatureBindsTheStaticKey) {
  auto id = identity(7);
  auto dh = DhKeypair::from_secret(filled(8));
  auto payload = make_payload(id, dh.public_key);
  EXPECT_EQ(payload.identity_key, id.public_key().to_protobuf());
  auto peer = verify_payload(payload, dh.public_key);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(*peer, PeerId::from_public_key(id.public_key()));

  auto other = DhKeypair::from_secret(filled(9));
  EXPECT_FALSE(verify_payload(payload, other.public_key));  // signed for a different static key
  auto tampered = payload;
  tampered.identity_sig[10] ^= 0x40;
  EXPECT_FALSE(verify_payload(tampered, dh.public_key));
  auto wrong_key = payload;
  wrong_key.identity_key = identity(10).public_key().to_protobuf();
  EXPECT_FALSE(verify_payload(wrong_key, dh.public_key));
  auto not_ed25519 = payload;
  not_ed25519.identity_key[1] = 2;
  EXPECT_FALSE(verify_payload(not_ed25519, dh.public_key));
}

TEST(Noise, PayloadCodec) {
  HandshakePayload p{{1, 2, 3}, {4, 5}, {0x12, 0x02, 'h', 'i'}};
  auto back = decode_payload(encode_payload(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identity_key, p.identity_key);
  EXPECT_EQ(back->identity_sig, p.identity_sig);
  EXPECT_EQ(back->extensions, p.extensions);
  EXPECT_EQ(hex_encode(encode_payload(p)), "0a03010203120204052204120268" "69");
  EXPECT_FALSE(decode_payload(*hex_decode("0a05010203")));  // length beyond the end
  EXPECT_FALSE(decode_payload(*hex_decode("0f")));          // wire type 7
}

TEST(Noise, TamperedMessagesAreRefused) {
  FixedKeys k;
  auto t = run_fixed_handshake(k);
  for (std::size_t at : {std::size_t{40}, t.m2.size() - 1}) {  // inside the static key, inside the payload tag
    Handshake i(true, k.initiator.static_key, k.initiator_e);
    (void)i.write_message({});
    auto m2 = t.m2;
    m2[at] ^= 1;
    EXPECT_FALSE(i.read_message(m2)) << at;
  }
  Handshake i(true, k.initiator.static_key, k.initiator_e);
  (void)i.write_message({});
  EXPECT_FALSE(i.read_message(std::span(t.m2).first(60)));  // truncated
  EXPECT_FALSE(i.write_message({}));                          // not our turn
}

// The published Noise_XX_25519_ChaChaPoly_SHA256 vector of the cacophony set: fixed keys
// and prologue, three handshake messages, then three transport messages that alternate
// from the responder. Our handshake and our transport frames must produce these bytes.
struct PublishedVector {
  std::string_view prologue, init_static, init_ephemeral, resp_static, resp_ephemeral, handshake_hash;
  std::array<std::pair<std::string_view, std::string_view>, 6> messages;  // payload, ciphertext
};
constexpr PublishedVector CACOPHONY_XX = {
    "4a6f686e2047616c74",
    "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1",
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a",
    "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893",
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b",
    "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e",
    {{{"4c756477696720766f6e204d69736573",
       "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa3629a"
       "5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec82a2"
       "86427402f113e4b6ae769a1d95941d49b25030"},
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b",
       "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"}}}};

Bytes unhex(std::string_view h) { return *hex_decode(h); }
DhKeypair dh(std::string_view secret_hex) {
  std::array<std::uint8_t, 32> secret{};
  auto b = unhex(secret_hex);
  std::copy(b.begin(), b.end(), secret.begin());
  return DhKeypair::from_secret(secret);
}

// Keeps every byte written to it; reads end at once.
class Recorder : public ByteStream {
 public:
  Bytes written;
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  Task<util::Status> write(std::span<const std::uint8_t> data) override {
    written.insert(written.end(), data.begin(), data.end());
    co_return util::Status{};
  }
  Task<util::Status> close_write() override { co_return util::Status{}; }
  void close() override {}
};

TEST(Noise, PublishedCacophonyVector) {
  const auto& v = CACOPHONY_XX;
  auto prologue = unhex(v.prologue);
  Handshake i(true, dh(v.init_static), dh(v.init_ephemeral), prologue);
  Handshake r(false, dh(v.resp_static), dh(v.resp_ephemeral), prologue);
  for (std::size_t n = 0; n < 3; ++n) {
    auto [payload, ciphertext] = v.messages[n];
    Handshake& writer = n % 2 == 0 ? i : r;
    Handshake& reader = n % 2 == 0 ? r : i;
    auto m = writer.write_message(unhex(payload));
    ASSERT_TRUE(m) << n;
    EXPECT_EQ(hex_encode(*m), ciphertext) << "handshake message " << n;
    auto back = reader.read_message(*m);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(hex_encode(*back), payload) << n;
  }
  EXPECT_EQ(hex_encode(i.handshake_hash()), v.handshake_hash);
  EXPECT_EQ(hex_encode(r.handshake_hash()), v.handshake_hash);

  // The transport messages, each written as one frame of a secure stream: the wire holds
  // the 2-byte length and the published ciphertext, and the other side reads the payload.
  asio::io_context io;
  auto [i_send, i_recv] = i.split();
  auto [r_send, r_recv] = r.split();
  auto rec_i = std::make_shared<Recorder>(), rec_r = std::make_shared<Recorder>();
  SecureStream si(rec_i, i_send, i_recv, PeerId{}), sr(rec_r, r_send, r_recv, PeerId{});
  for (std::size_t n = 3; n < 6; ++n) {
    auto [payload, ciphertext] = v.messages[n];
    bool from_responder = n % 2 == 1;
    SecureStream& writer = from_responder ? sr : si;
    Recorder& wire = from_responder ? *rec_r : *rec_i;
    wire.written.clear();
    ASSERT_TRUE(run_task(io, writer.write(unhex(payload))));
    auto ct = unhex(ciphertext);
    ASSERT_EQ(wire.written.size(), 2 + ct.size()) << n;
    EXPECT_EQ(wire.written[0] << 8 | wire.written[1], static_cast<int>(ct.size())) << n;
    EXPECT_EQ(hex_encode(std::span(wire.written).subspan(2)), ciphertext) << "transport message " << n;
    auto& recv = from_responder ? i_recv : r_recv;
    Bytes data = ct;
    ASSERT_TRUE(recv.decrypt_in_place({}, data)) << n;
    data.resize(data.size() - TAG_BYTES);
    EXPECT_EQ(hex_encode(data), payload) << n;
  }
}

// A write given in pieces leaves as the same frames as its bytes in one buffer would: the
// 2-byte length and each run of at most 65,519 bytes sealed under the next nonce.
TEST(Noise, AWriteInPiecesIsFramedAsOneBuffer) {
  const std::size_t mib = 1024 * 1024;
  const std::vector<std::vector<std::size_t>> layouts = {
      {0},        {1},          {MAX_PLAINTEXT_BYTES},     {MAX_PLAINTEXT_BYTES + 1}, {MAX_FRAME_BYTES},
      {mib + 3},  {0, 5, 0},    {12, 65536, 12, 65536, 7}, {MAX_PLAINTEXT_BYTES - 1, 1, 1},
      {1, MAX_PLAINTEXT_BYTES, MAX_PLAINTEXT_BYTES - 1, 2},
  };
  asio::io_context io;
  for (const auto& layout : layouts) {
    std::string name;
    Bytes all;
    std::vector<Bytes> pieces;
    for (std::size_t size : layout) {
      name += std::to_string(size) + " ";
      Bytes piece(size);
      for (auto& b : piece) b = static_cast<std::uint8_t>(all.size() * 7 + (&b - piece.data()) * 13);
      all.insert(all.end(), piece.begin(), piece.end());
      pieces.push_back(std::move(piece));
    }
    std::vector<std::span<const std::uint8_t>> parts(pieces.begin(), pieces.end());
    Bytes expected;
    CipherState reference(filled(31));
    for (std::size_t off = 0; off < all.size(); off += MAX_PLAINTEXT_BYTES) {
      Bytes sealed;
      reference.encrypt({}, std::span(all).subspan(off, std::min(MAX_PLAINTEXT_BYTES, all.size() - off)), sealed);
      auto framed = frame(sealed);
      expected.insert(expected.end(), framed.begin(), framed.end());
    }
    for (bool in_pieces : {true, false}) {
      auto wire = std::make_shared<Recorder>();
      SecureStream s(wire, CipherState(filled(31)), CipherState(filled(32)), PeerId{});
      auto written = in_pieces ? run_task(io, s.write_parts(parts)) : run_task(io, s.write(all));
      ASSERT_TRUE(written) << name;
      EXPECT_TRUE(wire->written == expected) << name << (in_pieces ? "in pieces" : "in one buffer") << ": "
                                             << wire->written.size() << " bytes on the wire, " << expected.size()
                                             << " expected";
    }
  }
}

// The frames a sender that seals as it goes must give: the plaintext staged since the
// last flush, cut at every 65,519 bytes and at each flush, each run sealed under the next
// nonce. A negative step is a flush.
Bytes expected_wire(const std::vector<long>& steps, std::span<const std::uint8_t> all, const std::array<std::uint8_t, 32>& key) {
  CipherState reference(key);
  Bytes wire;
  std::size_t at = 0, pending = 0;
  auto cut = [&] {
    for (std::size_t off = 0; off < pending; off += MAX_PLAINTEXT_BYTES) {
      Bytes sealed;
      reference.encrypt({}, all.subspan(at + off, std::min(MAX_PLAINTEXT_BYTES, pending - off)), sealed);
      auto framed = frame(sealed);
      wire.insert(wire.end(), framed.begin(), framed.end());
    }
    at += pending;
    pending = 0;
  };
  for (long step : steps) {
    if (step < 0) cut();
    else pending += static_cast<std::size_t>(step);
  }
  cut();
  return wire;
}

// Staged bytes are sealed at once into full frames whatever the sizes staged (a yamux
// header, a payload, a window update), and a flush closes the open frame and sends all.
TEST(Noise, StagedBytesFillFramesUntilAFlush) {
  const long full = static_cast<long>(MAX_PLAINTEXT_BYTES);
  const std::vector<std::vector<long>> plans = {
      {},
      {12, 65536, 12, 65536, 12, 7},
      {full, -1, full - 1, 1, -1},
      {1, -1, 1, -1, -1, 1},
      {12, -1, 65536 * 20 + 12},
      {full + 1, 0, full * 2 - 1, -1, 3},
  };
  asio::io_context io;
  for (const auto& plan : plans) {
    std::string name;
    std::size_t total = 0;
    for (long step : plan) {
      name += std::to_string(step) + " ";
      if (step > 0) total += static_cast<std::size_t>(step);
    }
    Bytes all(total);
    for (std::size_t i = 0; i < total; ++i) all[i] = static_cast<std::uint8_t>(i * 29 + total);
    auto wire = std::make_shared<Recorder>();
    SecureStream s(wire, CipherState(filled(41)), CipherState(filled(42)), PeerId{});
    std::size_t at = 0, flushed = 0;
    for (long step : plan) {
      if (step >= 0) {
        s.stage(std::span(all).subspan(at, static_cast<std::size_t>(step)));
        at += static_cast<std::size_t>(step);
        continue;
      }
      const std::size_t staged = s.staged_bytes();
      ASSERT_TRUE(run_task(io, s.flush())) << name;
      EXPECT_EQ(wire->written.size() - flushed, staged) << name << ": a flush sends what was staged";
      EXPECT_EQ(s.staged_bytes(), 0u) << name;
      flushed = wire->written.size();
    }
    ASSERT_TRUE(run_task(io, s.flush())) << name;
    EXPECT_TRUE(wire->written == expected_wire(plan, all, filled(41)))
        << name << ": " << wire->written.size() << " bytes on the wire";
  }
}

// An inner stream whose writes wait until released, as a full socket buffer makes them.
class HeldWrites : public ByteStream {
 public:
  explicit HeldWrites(asio::io_context& io) : release(io.get_executor()) {}
  Bytes written;
  std::size_t waiting = 0;
  bool open = false;
  Signal release;
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  Task<util::Status> write(std::span<const std::uint8_t> data) override {
    ++waiting;
    while (!open) co_await release.wait();
    --waiting;
    written.insert(written.end(), data.begin(), data.end());
    co_return util::Status{};
  }
  Task<util::Status> close_write() override { co_return util::Status{}; }
  void close() override {}
};

// What is staged while a flush waits on the inner stream goes into the next flush and
// leaves the bytes being sent untouched.
TEST(Noise, StagingWhileAFlushWaitsLeavesItsBytesAlone) {
  asio::io_context io;
  Bytes all(3 * MAX_PLAINTEXT_BYTES);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::size_t first = MAX_PLAINTEXT_BYTES + 100;
  auto inner = std::make_shared<HeldWrites>(io);
  SecureStream s(inner, CipherState(filled(43)), CipherState(filled(44)), PeerId{});
  s.stage(std::span(all).first(first));
  std::optional<bool> flushed;
  asio::co_spawn(io, [&]() -> Task<void> { flushed = static_cast<bool>(co_await s.flush()); }, asio::detached);
  ASSERT_TRUE(kelvo::net::testing::run_until(io, [&] { return inner->waiting == 1; }));
  s.stage(std::span(all).subspan(first));
  EXPECT_EQ(s.staged_bytes(), all.size() - first + 2 * (2 + TAG_BYTES));
  inner->open = true;
  inner->release.notify();
  ASSERT_TRUE(kelvo::net::testing::run_until(io, [&] { return flushed.has_value(); }));
  EXPECT_TRUE(*flushed);
  ASSERT_TRUE(run_task(io, s.flush()));
  const long f = static_cast<long>(first);
  EXPECT_TRUE(inner->written == expected_wire({f, -1, static_cast<long>(all.size()) - f}, all, filled(43)))
      << inner->written.size() << " bytes on the wire";
}

// Serves a fixed list of read results, then fails every read.
class Scripted : public ByteStream {
 public:
  std::deque<util::Result<Bytes>> reads;
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (reads.empty()) co_return util::fail("script exhausted");
    auto r = std::move(reads.front());
    reads.pop_front();
    if (!r) co_return util::fail(r.error());
    std::copy(r->begin(), r->end(), out.begin());
    co_return r->size();
  }
  Task<util::Status> write(std::span<const std::uint8_t>) override { co_return util::Status{}; }
  Task<util::Status> close_write() override { co_return util::Status{}; }
  void close() override {}
};

TEST(Noise, EndOfStreamIsNotAnErrorText) {
  CipherState key(filled(21));
  Bytes frame_bytes;
  {
    CipherState sender(filled(21));
    Bytes ct;
    sender.encrypt({}, as_bytes("hi"), ct);
    frame_bytes = {static_cast<std::uint8_t>(ct.size() >> 8), static_cast<std::uint8_t>(ct.size())};
    frame_bytes.insert(frame_bytes.end(), ct.begin(), ct.end());
  }
  struct Case {
    const char* name;
    std::vector<util::Result<Bytes>> after_frame;
    bool clean_end;
    std::string error;  // expected in the error text when not a clean end
  };
  const std::vector<Case> cases = {
      {"the peer ends between frames", {Bytes{}}, true, ""},
      {"the layer below fails with an empty text", {util::fail("")}, false, ""},
      {"the layer below fails", {util::fail("connection reset")}, false, "connection reset"},
      {"the peer ends inside a length", {Bytes{0x00}, Bytes{}}, false, "inside a noise frame"},
      {"the peer ends inside a frame", {Bytes{0x00, 0x20, 1, 2}, Bytes{}}, false, "inside a noise frame"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto inner = std::make_shared<Scripted>();
    inner->reads.push_back(frame_bytes);
    for (const auto& r : c.after_frame) inner->reads.push_back(r);
    SecureStream s(inner, CipherState(filled(22)), key, PeerId{});
    std::uint8_t buf[16];
    auto first = run_task(io, s.read_some(buf));
    ASSERT_TRUE(first && *first == 2) << c.name;
    auto next = run_task(io, s.read_some(buf));
    if (c.clean_end) {
      ASSERT_TRUE(next) << c.name << ": " << next.error();
      EXPECT_EQ(*next, 0u) << c.name;
    } else {
      ASSERT_FALSE(next) << c.name << " read as a clean end";
      EXPECT_NE(next.error().find(c.error), std::string::npos) << c.name << ": " << next.error();
    }
  }
}

// A frame cut by a read's end (in its length or its body) is kept whole across reads of
// any size, wherever the unread tail sits in the receive buffer, and the end or failure
// that follows a large read is reported as it would be after a small one.
TEST(Noise, FramesCutByReadsOfAnySizeAreReassembled) {
  const std::size_t frame = MAX_FRAME_BYTES + 2;
  struct Case {
    const char* name;
    std::vector<std::size_t> plan;
    util::Result<Bytes> ending;
    std::string error;  // empty for a clean end
  };
  const std::vector<Case> cases = {
      {"reads of a frame and a byte", {frame + 1}, Bytes{}, ""},
      {"reads ending inside a length prefix", {65536 * 3 + 1, 1}, Bytes{}, ""},
      {"reads just short of a frame's end", {frame - 1, 70000}, Bytes{}, ""},
      {"whole read buffers", {1 << 20}, Bytes{}, ""},
      {"large reads between tiny ones", {1, 200000, 3, 100000, 2}, Bytes{}, ""},
      {"a failure after a large read", {100000}, util::fail("connection reset"), "connection reset"},
  };
  // Full frames of one large write, then short frames from flushes of small writes.
  Bytes all(1024 * 1024 + 5);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  asio::io_context io;
  auto wire = std::make_shared<Recorder>();
  {
    SecureStream sender(wire, CipherState(filled(41)), CipherState(filled(42)), PeerId{});
    ASSERT_TRUE(run_task(io, sender.write(std::span(all).first(all.size() - 300))));
    for (std::size_t off = all.size() - 300; off < all.size(); off += 100)
      ASSERT_TRUE(run_task(io, sender.write(std::span(all).subspan(off, 100))));
  }
  for (const auto& c : cases) {
    auto inner = std::make_shared<testing::ChunkedStream>(wire->written, c.plan, c.ending);
    SecureStream s(inner, CipherState(filled(43)), CipherState(filled(41)), PeerId{});
    Bytes got(all.size());
    ASSERT_TRUE(run_task(io, read_exact(s, got))) << c.name;
    EXPECT_TRUE(got == all) << c.name;
    std::uint8_t b;
    auto end = run_task(io, s.read_some({&b, 1}));
    if (c.error.empty()) {
      ASSERT_TRUE(end) << c.name << ": " << end.error();
      EXPECT_EQ(*end, 0u) << c.name;
    } else {
      ASSERT_FALSE(end) << c.name;
      EXPECT_NE(end.error().find(c.error), std::string::npos) << c.name << ": " << end.error();
    }
  }
}

// Reads the way the muxer does (wait until readable, then take what is here) in buffers of
// the planned sizes, cycling; stops at the end, at a failure or once want bytes are in.
struct Drained {
  Bytes got;
  std::string error;  // empty for a clean end
};
Drained drain(asio::io_context& io, SecureStream& s, const std::vector<std::size_t>& plan, std::size_t want) {
  Drained d;
  for (std::size_t i = 0; d.got.size() < want; ++i) {
    auto ready = run_task(io, s.wait_readable());
    if (!ready) {
      d.error = ready.error();
      return d;
    }
    if (!*ready) return d;
    Bytes out(plan[i % plan.size()], 0xee);
    auto n = s.read_buffered(out);
    if (!n) {
      d.error = n.error();
      return d;
    }
    d.got.insert(d.got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return d;
}

// Whatever the reader's buffer sizes, against frames of every size (one with no
// plaintext among them), the bytes come out in order; and a frame whose tag fails hands
// out none of its bytes, not even its first ones, which a stream cipher opens correctly
// when only a later byte is bad, and the failure stays.
TEST(Noise, ReadsOfAnySizeHandOutOnlyCheckedFrames) {
  const std::size_t frame = MAX_PLAINTEXT_BYTES;
  Bytes all(3 * frame + 5000 + 30);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + i / 253);
  // Three full frames, one of 5,000 bytes, one of no plaintext and three of 10.
  const std::size_t sizes[] = {frame, frame, frame, 5000, 0, 10, 10, 10};
  Bytes wire;
  std::vector<std::size_t> wire_at;  // where each frame starts on the wire
  CipherState seal(filled(51));
  std::size_t from = 0;
  for (std::size_t n : sizes) {
    wire_at.push_back(wire.size());
    Bytes sealed;
    seal.encrypt({}, std::span(all).subspan(from, n), sealed);
    wire.push_back(static_cast<std::uint8_t>(sealed.size() >> 8));
    wire.push_back(static_cast<std::uint8_t>(sealed.size()));
    wire.insert(wire.end(), sealed.begin(), sealed.end());
    from += n;
  }
  ASSERT_EQ(from, all.size());
  asio::io_context io;
  struct Case {
    const char* name;
    std::vector<std::size_t> reads;
  };
  const std::vector<Case> cases = {
      {"a header's and a payload's worth in turn", {12, 65536}},
      {"one byte at a time, then large", {1, 1, 1, 200000}},
      {"exactly a frame", {frame}},
      {"a frame and a byte", {frame + 1}},
      {"larger than all", {1 << 20}},
      {"a frame's end cut off", {frame - 1, 3}},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<testing::ChunkedStream>(wire, std::vector<std::size_t>{100000});
    SecureStream s(inner, CipherState(filled(53)), CipherState(filled(51)), PeerId{});
    auto d = drain(io, s, c.reads, all.size() + 1);
    EXPECT_EQ(d.error, "") << c.name;
    EXPECT_TRUE(d.got == all) << c.name << ": " << d.got.size() << " bytes";
  }
  // A bad byte in the second frame: the first frame's bytes come out, then the failure.
  struct Bad {
    const char* name;
    std::size_t at;  // offset into the second frame on the wire
    std::vector<std::size_t> reads;
  };
  const std::size_t second = wire_at[1];
  const std::size_t second_len = wire_at[2] - wire_at[1];
  const std::vector<Bad> bad = {
      {"its last ciphertext byte, read whole", second_len - TAG_BYTES - 1, {1 << 20}},
      {"its last ciphertext byte, its first bytes read alone", second_len - TAG_BYTES - 1, {frame, 12, 65536}},
      {"its tag", second_len - 1, {frame + 100}},
      {"its first ciphertext byte", 2, {12, 65536}},
  };
  for (const auto& b : bad) {
    Bytes tampered = wire;
    tampered[second + b.at] ^= 0x40;
    auto inner = std::make_shared<testing::ChunkedStream>(tampered, std::vector<std::size_t>{100000});
    SecureStream s(inner, CipherState(filled(53)), CipherState(filled(51)), PeerId{});
    auto d = drain(io, s, b.reads, all.size() + 1);
    EXPECT_NE(d.error.find("failed to decrypt"), std::string::npos) << b.name << ": " << d.error;
    ASSERT_EQ(d.got.size(), frame) << b.name;
    EXPECT_TRUE(std::equal(d.got.begin(), d.got.end(), all.begin())) << b.name;
    // The failure stays: a later read fails too and hands out nothing.
    std::uint8_t one[64];
    auto again = s.read_buffered(one);
    EXPECT_FALSE(again) << b.name;
  }
}

struct Outcome {
  util::Result<std::shared_ptr<SecureStream>> dialer = util::fail("not run");
  util::Result<std::shared_ptr<SecureStream>> listener = util::fail("not run");
};

Outcome connect(asio::io_context& io, const LocalIdentity& a, const LocalIdentity& b, std::optional<PeerId> expected) {
  auto [x, y] = memory_pipe(io.get_executor());
  Outcome o;
  asio::co_spawn(io, [&, y = y]() -> Task<void> { o.listener = co_await secure_inbound(y, b); }, asio::detached);
  asio::co_spawn(io, [&, x = x]() -> Task<void> { o.dialer = co_await secure_outbound(x, a, expected); },
                 asio::detached);
  io.run();
  io.restart();
  return o;
}

TEST(Noise, ChannelOverAPipe) {
  asio::io_context io;
  auto a = LocalIdentity::make(identity(11));
  auto b = LocalIdentity::make(identity(12));
  auto o = connect(io, a, b, b.peer_id);
  ASSERT_TRUE(o.dialer) << o.dialer.error();
  ASSERT_TRUE(o.listener) << o.listener.error();
  EXPECT_EQ((*o.dialer)->remote_peer(), b.peer_id);
  EXPECT_EQ((*o.listener)->remote_peer(), a.peer_id);
  // More than one frame's worth, so the data is split and reassembled.
  Bytes big(3 * MAX_PLAINTEXT_BYTES + 17);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(run_task(io, (*o.dialer)->write(big)));
  Bytes got(big.size());
  ASSERT_TRUE(run_task(io, read_exact(**o.listener, got)));
  EXPECT_EQ(got, big);
  ASSERT_TRUE(run_task(io, (*o.listener)->close_write()));
  std::uint8_t b1;
  EXPECT_EQ(run_task(io, (*o.dialer)->read_some({&b1, 1})), std::size_t{0});
}

TEST(Noise, DialerRefusesAnUnexpectedPeer) {
  asio::io_context io;
  auto a = LocalIdentity::make(identity(13));
  auto b = LocalIdentity::make(identity(14));
  auto someone_else = PeerId::from_public_key(identity(15).public_key());
  auto o = connect(io, a, b, someone_else);
  ASSERT_FALSE(o.dialer);
  EXPECT_NE(o.dialer.error().find("dialled"), std::string::npos) << o.dialer.error();
  EXPECT_FALSE(o.listener);
}

}  // namespace
}  // namespace kelvo::net::noise
