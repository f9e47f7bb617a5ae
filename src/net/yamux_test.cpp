/*
 * Exercises the yamux session and stream against each other and against frames written by hand.
 * Pair joins a dialer and a listener session over an in-memory pipe, optionally through a Noise
 * channel with fixed keys. RawPeer joins one session to a raw pipe end, so a test can send encoded
 * frames and read back the session's answers with read_frames. HeldTransport and ThrowingTransport
 * imitate a connection that cannot send yet and one whose reads throw. Everything runs on one
 * io_context per test: settle drains ready work, and run_task and run_until drive a task or a
 * predicate to completion.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "net/noise.h"
#include "net/test_support.h"
#include "net/yamux.h"

namespace kelvo::net::yamux {
namespace {

using kelvo::net::testing::run_task;
using kelvo::net::testing::run_until;

// restart is needed because an io_context that ran out of work stays stopped and poll would then
// return 0 at once; the loop ends only on a pass that ran no handler, so everything that can
// proceed without new outside input has run.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// The header's length is not derived from the payload; the caller sets it, which lets tests send
// frames whose length and payload disagree with the window, e.g. a Data header of length 5 plus 5
// payload bytes gives 17 bytes.
Bytes frame_bytes(const Header& h, std::span<const std::uint8_t> payload = {}) {
  Bytes out(HEADER_BYTES);
  encode_header(h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Reads every frame the session has written to a raw pipe end so far.
std::vector<Header> read_frames(asio::io_context& io, ByteStream& raw, std::size_t count) {
  // Stops early when a read fails, e.g. the pipe was closed, so callers check the size of the
  // result before indexing it.
  std::vector<Header> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t h[HEADER_BYTES];
    if (!run_task(io, read_exact(raw, h))) break;
    auto header = decode_header(std::span<const std::uint8_t, HEADER_BYTES>(h, HEADER_BYTES));
    EXPECT_TRUE(header);
    // Only Data frames carry a payload; for the other types the length field holds a window delta,
    // ping value or go-away code and nothing follows the header.
    if (header->type == Type::Data && header->length) {
      Bytes skip(header->length);
      EXPECT_TRUE(run_task(io, read_exact(raw, skip)));
    }
    out.push_back(*header);
  }
  return out;
}

// The expected hex shows the 12-byte layout: a version byte of 0, the type byte, two flag bytes,
// then the stream id and length as four big-endian bytes each; e.g. ACK|FIN is 2|4 = 6, written as
// 0006.
TEST(Yamux, HeaderCodec) {
  struct Case {
    Header h;
    std::string hex;
  } cases[] = {
      {{Type::Data, 0, 1, 5}, "000000000000000100000005"},
      {{Type::WindowUpdate, SYN, 3, 0}, "000100010000000300000000"},
      {{Type::WindowUpdate, ACK | FIN, 0x01020304, 0x40000}, "000100060102030400040000"},
      {{Type::Ping, ACK, 0, 0xdeadbeef}, "0002000200000000deadbeef"},
      {{Type::GoAway, 0, 0, 1}, "000300000000000000000001"},
      {{Type::Data, RST, 2, 0}, "000000080000000200000000"},
  };
  for (const auto& c : cases) {
    std::uint8_t raw[HEADER_BYTES];
    encode_header(c.h, raw);
    EXPECT_EQ(hex_encode(raw), c.hex);
    EXPECT_EQ(decode_header(std::span<const std::uint8_t, HEADER_BYTES>(raw, HEADER_BYTES)), c.h);
  }
  // The first string has version byte 01, the second has type byte 04, one past GoAway; both must
  // fail to decode.
  for (std::string_view bad : {"010000000000000100000005", "000400000000000100000005"}) {
    auto raw = *hex_decode(bad);
    EXPECT_FALSE(decode_header(std::span<const std::uint8_t, HEADER_BYTES>(raw.data(), HEADER_BYTES))) << bad;
  }
}

// Records each session's close reason; an empty string means that side has not closed.
struct Pair {
  asio::io_context io;
  std::shared_ptr<Session> client, server;
  std::string client_closed, server_closed;
  // secured: the sessions run over a Noise channel (fixed keys) on the pipe, as on a connection.
  explicit Pair(bool secured = false) {
    auto [pa, pb] = memory_pipe(io.get_executor());
    std::shared_ptr<ByteStream> a = pa, b = pb;
    if (secured) {
      // The keys are mirrored between the two ends, so what one end seals with a key the other end
      // opens with the same key.
      std::array<std::uint8_t, 32> k1{}, k2{};
      k1.fill(1);
      k2.fill(2);
      a = std::make_shared<noise::SecureStream>(pa, noise::CipherState(k1), noise::CipherState(k2), PeerId{});
      b = std::make_shared<noise::SecureStream>(pb, noise::CipherState(k2), noise::CipherState(k1), PeerId{});
    }
    client = std::make_shared<Session>(a, true, io.get_executor());
    server = std::make_shared<Session>(b, false, io.get_executor());
    // An empty reason is stored as "?" so that a close is still seen by the empty() checks.
    client->start([this](const std::string& r) { client_closed = r.empty() ? "?" : r; });
    server->start([this](const std::string& r) { server_closed = r.empty() ? "?" : r; });
  }
  // Returns null after recording a failed expectation, so the caller must not assume a stream.
  std::shared_ptr<Stream> accept(Session& s) {
    auto r = run_task(io, s.accept());
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }
};

// Reads until end of stream (a read of 0) or an error; an error ends the loop silently, so tests
// judge by the bytes collected.
Task<Bytes> read_all(std::shared_ptr<Stream> s) {
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  co_return out;
}

// The caller picks the buffer size, so frames can land straight in a small or a large waiting
// buffer.
Task<Bytes> read_all_with(std::shared_ptr<Stream> s, std::size_t buffer_bytes) {
  Bytes out, buf(buffer_bytes);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// Writes around the yamux and Noise frame sizes, read back byte for byte: straight into a
// reader that waits (small and large buffers) and from the stream's buffer when the
// reader comes late, over a bare pipe and over a Noise channel.
TEST(Yamux, WritesAroundFrameBoundariesArriveByteExact) {
  // The sizes sit on either side of the Noise plaintext limit and of MAX_DATA_FRAME (65,536), at
  // 65,548 bytes, and at 1,048,579, which is more than four initial windows and more than
  // MAX_QUEUED_BYTES; size 0 checks that a bare close_write still ends the stream.
  const std::size_t sizes[] = {0,     1,     noise::MAX_PLAINTEXT_BYTES, noise::MAX_PLAINTEXT_BYTES + 1,
                               65535, 65536, MAX_DATA_FRAME + HEADER_BYTES, 1024 * 1024 + 3};
  for (bool secured : {false, true}) {
    for (std::size_t buffer : {std::size_t{1000}, std::size_t{256 * 1024}}) {
      for (bool reader_first : {true, false}) {
        // One Pair serves all sizes of a combination, so each size runs on a new stream of
        // sessions that have already carried the earlier ones.
        Pair p(secured);
        for (std::size_t size : sizes) {
          const std::string name = std::string(secured ? "noise" : "pipe") + ", buffer " + std::to_string(buffer) +
                                   (reader_first ? ", reader waiting" : ", reader late") + ", " +
                                   std::to_string(size) + " bytes";
          Bytes data(size);
          // The pattern depends on both the offset and the size, so bytes that arrive shifted,
          // repeated or from an earlier stream do not compare equal.
          for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + size);
          auto out = *p.client->open_stream();
          std::optional<Bytes> got;
          std::optional<bool> sent;
          auto reader = [&]() -> Task<void> {
            auto in = co_await p.server->accept();
            if (in) got = co_await read_all_with(*in, buffer);
          };
          auto writer = [&]() -> Task<void> {
            auto w = co_await out->write(data);
            sent = w && co_await out->close_write();
          };
          // With reader_first the accept and first read are waiting before any data frame arrives,
          // so frames go straight into the reader's buffer.
          if (reader_first) asio::co_spawn(p.io, reader(), asio::detached);
          asio::co_spawn(p.io, writer(), asio::detached);
          // A late reader finds up to a window's worth waiting in the stream's buffer.
          if (!reader_first) settle(p.io);
          if (!reader_first) asio::co_spawn(p.io, reader(), asio::detached);
          // Both flags must be set: the reader's result alone could arrive before the writer's
          // close_write reports.
          ASSERT_TRUE(run_until(p.io, [&] { return got.has_value() && sent.has_value(); })) << name;
          EXPECT_TRUE(*sent) << name;
          EXPECT_TRUE(*got == data) << name << ": " << got->size() << " bytes read";
          // No case may close either session, and a later size would also fail if one did.
          EXPECT_TRUE(p.client_closed.empty() && p.server_closed.empty()) << name;
        }
      }
    }
  }
}

// Two readers waiting on one stream: only one lends its buffer, and the bytes each read
// returns, taken in the order the reads return, are the stream's bytes in order.
TEST(Yamux, TwoWaitingReadersShareTheBytesInOrder) {
  // The stream is opened with a short write and those four bytes are read first, so the server has
  // accepted it and its buffer is empty when the two readers start.
  Pair p;
  auto out = *p.client->open_stream();
  ASSERT_TRUE(run_task(p.io, out->write(as_bytes("open"))));
  auto in = p.accept(*p.server);
  Bytes first(4);
  ASSERT_TRUE(run_task(p.io, read_exact(*in, first)));
  // 300,000 bytes exceed INITIAL_WINDOW (262,144), so the transfer also needs a window update
  // while both readers wait.
  Bytes data(300 * 1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  Bytes got;
  int ended = 0;
  auto reader = [&]() -> Task<void> {
    Bytes buf(50 * 1000);
    for (;;) {
      auto n = co_await in->read_some(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    ++ended;
  };
  asio::co_spawn(p.io, reader(), asio::detached);
  asio::co_spawn(p.io, reader(), asio::detached);
  // Both readers are suspended in read_some before any of the data is written.
  settle(p.io);
  asio::co_spawn(p.io, [&]() -> Task<void> {
    if (co_await out->write(data)) co_await out->close_write();
  }, asio::detached);
  // Each reader counts once it sees end of stream, so both must see the FIN.
  ASSERT_TRUE(run_until(p.io, [&] { return ended == 2; }));
  EXPECT_TRUE(got == data) << got.size() << " bytes read of " << data.size();
}

TEST(Yamux, StreamsBothWaysWithHalfClose) {
  Pair p;
  auto out = *p.client->open_stream();
  // The dialer's session hands out odd ids.
  EXPECT_EQ(out->id() % 2, 1u);
  ASSERT_TRUE(run_task(p.io, out->write(as_bytes("from the dialer"))));
  ASSERT_TRUE(run_task(p.io, out->close_write()));
  auto in = p.accept(*p.server);
  EXPECT_EQ(in->id(), out->id());
  // read_all ends only because close_write sent a FIN before the server read.
  EXPECT_EQ(run_task(p.io, read_all(in)), Bytes(as_bytes("from the dialer").begin(), as_bytes("from the dialer").end()));
  // Half-closed by the dialer, the stream still carries the answer the other way.
  ASSERT_TRUE(run_task(p.io, in->write(as_bytes("answer"))));
  ASSERT_TRUE(run_task(p.io, in->close_write()));
  EXPECT_EQ(run_task(p.io, read_all(out)), Bytes(as_bytes("answer").begin(), as_bytes("answer").end()));
  // The write fails because this side already sent its FIN.
  EXPECT_FALSE(run_task(p.io, out->write(as_bytes("late"))));  // we closed our side
  // Both FINs have now been exchanged, so the stream counts as finished.
  EXPECT_TRUE(out->finished());

  auto back = *p.server->open_stream();
  // A stream opened by the listener gets an even id, and the dialer must accept it.
  EXPECT_EQ(back->id() % 2, 0u);
  ASSERT_TRUE(run_task(p.io, back->write(as_bytes("x"))));
  auto got = p.accept(*p.client);
  std::uint8_t b = 0;
  EXPECT_EQ(run_task(p.io, got->read_some({&b, 1})), std::size_t{1});
  EXPECT_EQ(b, 'x');
  EXPECT_TRUE(run_task(p.io, p.client->ping()));
}

TEST(Yamux, CloseSendsWhatWasQueuedFirst) {
  Pair p;
  auto out = *p.client->open_stream();
  ASSERT_TRUE(run_task(p.io, out->write(as_bytes("first, "))));
  auto in = p.accept(*p.server);
  ASSERT_TRUE(in);
  // Written, finished and closed with nothing run in between: all of it is still queued.
  ASSERT_TRUE(run_task(p.io, [&]() -> Task<bool> {
    bool ok = bool(co_await out->write(as_bytes("last words"))) && bool(co_await out->close_write());
    // close comes right after close_write with nothing run in between, so the data and FIN frames
    // are still queued when the session ends.
    p.client->close("done");
    co_return ok;
  }()));
  // wait_closed completes only after the queued frames went out or CLOSE_TIMEOUT passed.
  EXPECT_TRUE(run_task(p.io, [&]() -> Task<bool> {
    co_await p.client->wait_closed();
    co_return true;
  }()));
  settle(p.io);
  EXPECT_EQ(p.client_closed, "done");
  EXPECT_FALSE(p.server_closed.empty());  // the server saw the connection end
  // The stream had its end before the connection did: all of it is still readable.
  EXPECT_EQ(run_task(p.io, read_all(in)), Bytes(as_bytes("first, last words").begin(), as_bytes("first, last words").end()));
  std::uint8_t b = 0;
  // The stream's remote side ended, yet writing fails because the session has closed.
  EXPECT_FALSE(run_task(p.io, in->write({&b, 1})));
}

// A connection whose writes wait until released, as a full socket buffer makes them;
// secured, the session stages on a Noise channel over it.
class HeldTransport : public ByteStream {
 public:
  // release is the one signal every blocked read and write waits on; each notify wakes them to
  // recheck their flag.
  explicit HeldTransport(asio::io_context& io) : release(io.get_executor()) {}
  std::size_t written = 0;
  bool open = false;
  bool ended = false;  // the peer's end of stream, once the test is done
  Signal release;
  // Reads wait until ended is set, then report end of stream, which ends the session's reader.
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
    while (!ended) co_await release.wait();
    co_return std::size_t{0};
  }
  // Writes wait until open is set; written counts every byte handed to the transport, headers
  // included.
  Task<util::Status> write(std::span<const std::uint8_t> data) override {
    while (!open) co_await release.wait();
    written += data.size();
    co_return util::Status{};
  }
  Task<util::Status> close_write() override { co_return util::Status{}; }
  void close() override {}
};

// Writers on many streams stage at most MAX_QUEUED_BYTES and a frame each while the
// connection cannot send, and all of it leaves once it can.
TEST(Yamux, StagedBytesAreBoundedWhileTheConnectionWaits) {
  // Eight writers of INITIAL_WINDOW bytes each queue 2,097,152 bytes, twice MAX_QUEUED_BYTES, so
  // some must wait; each write fits its initial send window, so only the connection limit holds
  // them back.
  constexpr std::size_t STREAMS = 8;
  for (bool secured : {false, true}) {
    asio::io_context io;
    auto held = std::make_shared<HeldTransport>(io);
    std::shared_ptr<ByteStream> transport = held;
    if (secured) {
      std::array<std::uint8_t, 32> k1{}, k2{};
      k1.fill(3);
      k2.fill(4);
      transport = std::make_shared<noise::SecureStream>(held, noise::CipherState(k1), noise::CipherState(k2), PeerId{});
    }
    auto session = std::make_shared<Session>(transport, true, io.get_executor());
    session->start([](const std::string&) {});
    Bytes data(INITIAL_WINDOW, 0x33);
    std::size_t finished = 0;
    std::vector<std::shared_ptr<Stream>> streams;
    for (std::size_t i = 0; i < STREAMS; ++i) {
      streams.push_back(*session->open_stream());
      asio::co_spawn(io, [&, s = streams.back()]() -> Task<void> {
        if (co_await s->write(data)) ++finished;
      }, asio::detached);
    }
    settle(io);
    const std::string name = secured ? "noise" : "pipe";
    // At least one writer must still be waiting on the queue limit.
    EXPECT_LT(finished, STREAMS) << name;
    const std::size_t framing = secured ? 64 * (2 + noise::TAG_BYTES) : 0;
    // The bound allows the queue limit plus one data frame and two headers per stream: 1,048,576 +
    // 8 × 65,560 = 1,573,056 bytes on the pipe, with a Noise allowance added when secured.
    EXPECT_LE(transport->staged_bytes(), MAX_QUEUED_BYTES + STREAMS * (MAX_DATA_FRAME + 2 * HEADER_BYTES) + framing) << name;
    // Opening the transport and waking the writer lets the staged bytes drain, which in turn lets
    // the waiting stream writers queue the rest.
    held->open = true;
    held->release.notify();
    // written counts headers too, so it reaches at least 8 × 262,144 bytes once all data frames
    // are out.
    ASSERT_TRUE(run_until(io, [&] { return finished == STREAMS && held->written >= STREAMS * INITIAL_WINDOW; })) << name;
    // Ending the transport's reads lets the session see end of stream and close, so no task is
    // left waiting.
    held->ended = true;
    held->release.notify();
    EXPECT_TRUE(run_until(io, [&] { return session->closed(); })) << name;
  }
}

TEST(Yamux, ResetEndsBothDirections) {
  Pair p;
  auto out = *p.client->open_stream();
  ASSERT_TRUE(run_task(p.io, out->write(as_bytes("abc"))));
  auto in = p.accept(*p.server);
  // close() sends RST, unlike close_write, which half-closes.
  out->close();
  settle(p.io);
  std::uint8_t buf[8];
  auto r = run_task(p.io, in->read_some(buf));
  // The read fails even though "abc" arrived unread: after a reset the stream gives no more data.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("reset"), std::string::npos);
  EXPECT_FALSE(run_task(p.io, in->write(as_bytes("x"))));
  EXPECT_FALSE(run_task(p.io, out->write(as_bytes("x"))));
  // The server drops the reset stream from its table.
  EXPECT_EQ(p.server->stream_count(), 0u);
  EXPECT_TRUE(p.client_closed.empty());  // the connection itself lives on
}

TEST(Yamux, WindowExhaustionAndUpdateGrowsTheWindow) {
  Pair p;
  auto out = *p.client->open_stream();
  // Three windows, 786,432 bytes, so the writer needs at least two window updates.
  Bytes data(3 * INITIAL_WINDOW);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  bool written = false;
  asio::co_spawn(p.io, [&]() -> Task<void> { written = bool(co_await out->write(data)); }, asio::detached);
  settle(p.io);
  // Nobody reads: the writer stops at exactly one window.
  EXPECT_FALSE(written);
  EXPECT_EQ(out->send_window(), 0u);
  auto in = p.accept(*p.server);
  Bytes got(data.size());
  std::size_t have = 0;
  while (have < data.size()) {
    // Each read fills the rest of got, so a short read never overwrites bytes already received.
    auto n = run_task(p.io, in->read_some(std::span(got).subspan(have)));
    ASSERT_TRUE(n && *n > 0);
    have += *n;
  }
  // Lets the last window update reach the writer so its write can complete.
  settle(p.io);
  EXPECT_TRUE(written);
  EXPECT_EQ(got, data);
  // A reader that keeps up earns a larger window.
  EXPECT_GT(in->receive_window(), INITIAL_WINDOW);
  EXPECT_LE(in->receive_window(), MAX_STREAM_WINDOW);
}

struct RawPeer {
  asio::io_context io;
  std::shared_ptr<ByteStream> raw;
  std::shared_ptr<Session> session;
  std::string closed;
  // session_is_client picks the session's id parity; the test speaks for the other side through
  // raw.
  explicit RawPeer(bool session_is_client) {
    auto [a, b] = memory_pipe(io.get_executor());
    raw = a;
    session = std::make_shared<Session>(b, session_is_client, io.get_executor());
    session->start([this](const std::string& r) { closed = r; });
  }
  // The ASSERT can only leave this void helper, not the calling test.
  void send(const Bytes& b) { ASSERT_TRUE(run_task(io, raw->write(b))); }
};

TEST(Yamux, PeerThatOverrunsTheWindowIsDisconnected) {
  RawPeer peer(false);
  Bytes chunk(INITIAL_WINDOW);
  // The session listens, so the raw peer dials with odd id 1; a SYN Data frame of exactly
  // INITIAL_WINDOW bytes uses up the whole credit.
  peer.send(frame_bytes({Type::Data, SYN, 1, INITIAL_WINDOW}, chunk));
  settle(peer.io);
  EXPECT_TRUE(peer.closed.empty());  // exactly one window is allowed
  // One byte beyond the credit must close the session with a receive-window reason.
  peer.send(frame_bytes({Type::Data, 0, 1, 1}, Bytes{7}));
  settle(peer.io);
  EXPECT_NE(peer.closed.find("receive window"), std::string::npos) << peer.closed;
}

TEST(Yamux, ProtocolViolationsCloseTheSession) {
  struct Case {
    std::string name;
    Bytes frames;
  } cases[] = {
      {"stream opened with the listener's parity", frame_bytes({Type::WindowUpdate, SYN, 2, 0})},
      {"stream reopened", [] {
         Bytes b = frame_bytes({Type::WindowUpdate, SYN, 1, 0});
         Bytes again = frame_bytes({Type::WindowUpdate, SYN, 1, 0});
         b.insert(b.end(), again.begin(), again.end());
         return b;
       }()},
      {"data on stream 0", frame_bytes({Type::Data, 0, 0, 0})},
      {"unknown version", *hex_decode("010000000000000100000000")},
  };
  for (const auto& c : cases) {
    RawPeer peer(false);
    peer.send(c.frames);
    settle(peer.io);
    EXPECT_FALSE(peer.closed.empty()) << c.name;
  }
}

TEST(Yamux, AckBacklogIsBoundedBothWays) {
  {  // inbound: streams the application has not accepted yet
    RawPeer peer(false);
    Bytes frames;
    // i runs to MAX_ACK_BACKLOG inclusive: 257 SYNs with ids 1 to 513, one more than the backlog
    // holds.
    for (std::uint32_t i = 0; i <= MAX_ACK_BACKLOG; ++i) {
      auto f = frame_bytes({Type::WindowUpdate, SYN, 1 + 2 * i, 0});
      frames.insert(frames.end(), f.begin(), f.end());
    }
    peer.send(frames);
    // The first frame the session writes is the RST for id 513, so none of the 256 waiting streams
    // was acknowledged before accept.
    auto answers = read_frames(peer.io, *peer.raw, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].flags, RST);
    EXPECT_EQ(answers[0].stream_id, 1 + 2 * MAX_ACK_BACKLOG);
    EXPECT_TRUE(peer.closed.empty());
    // Accepting one acknowledges it.
    auto s = run_task(peer.io, peer.session->accept());
    ASSERT_TRUE(s);
    // accept returns the oldest waiting stream, id 1, and only then sends its ACK.
    auto ack = read_frames(peer.io, *peer.raw, 1);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].flags, ACK);
    EXPECT_EQ(ack[0].stream_id, 1u);
  }
  {  // outbound: a peer that never acknowledges
    RawPeer peer(true);
    std::vector<std::shared_ptr<Stream>> open;
    for (std::size_t i = 0; i < MAX_ACK_BACKLOG; ++i) {
      auto s = peer.session->open_stream();
      ASSERT_TRUE(s) << i;
      open.push_back(*s);
    }
    // With 256 streams unacknowledged the dialer may open no more.
    EXPECT_FALSE(peer.session->open_stream());
    // An ACK for the first stream shrinks the backlog to 255, so one more open succeeds.
    peer.send(frame_bytes({Type::WindowUpdate, ACK, open[0]->id(), 0}));
    settle(peer.io);
    EXPECT_TRUE(peer.session->open_stream());
  }
}

TEST(Yamux, GoAwayStopsNewStreamsAndPingIsAnswered) {
  RawPeer peer(true);
  // A SYN ping must come back as an ACK ping with the same value on stream 0.
  peer.send(frame_bytes({Type::Ping, SYN, 0, 77}));
  auto pong = read_frames(peer.io, *peer.raw, 1);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0], (Header{Type::Ping, ACK, 0, 77}));
  // GoAway code 0 (Normal) stops new streams but leaves the session open.
  peer.send(frame_bytes({Type::GoAway, 0, 0, 0}));
  settle(peer.io);
  EXPECT_FALSE(peer.session->open_stream());
  EXPECT_TRUE(peer.closed.empty());
  // GoAway code 1 (ProtocolError) ends the session.
  peer.send(frame_bytes({Type::GoAway, 0, 0, 1}));
  settle(peer.io);
  EXPECT_FALSE(peer.closed.empty());
}

// A transport whose reads throw: the session's reader ends by an exception.
class ThrowingTransport : public ByteStream {
 public:
  bool closed = false;
  // The co_return makes this a coroutine, so the exception leaves through the returned Task,
  // inside the session's reader.
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
    throw std::runtime_error("transport fault");
    co_return std::size_t{0};
  }
  Task<util::Status> write(std::span<const std::uint8_t>) override { co_return util::Status{}; }
  Task<util::Status> close_write() override { co_return util::Status{}; }
  void close() override { closed = true; }
};

TEST(Yamux, AReaderEndedByAnExceptionIsLoggedOnceAndClosesTheSession) {
  asio::io_context io;
  auto transport = std::make_shared<ThrowingTransport>();
  auto session = std::make_shared<Session>(transport, true, io.get_executor());
  std::vector<std::string> faults;
  std::optional<std::string> closed;
  session->start([&](const std::string& reason) { closed = reason; },
                 [&](const std::string& line) { faults.push_back(line); });
  settle(io);
  // Exactly one fault line, naming the reader and carrying the exception's message.
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("yamux reader"), std::string::npos) << faults[0];
  EXPECT_NE(faults[0].find("transport fault"), std::string::npos) << faults[0];
  ASSERT_TRUE(closed);
  // The reader's exception ends the session with an internal-error reason, closes the transport
  // and stops new streams.
  EXPECT_NE(closed->find("internal error"), std::string::npos) << *closed;
  EXPECT_TRUE(session->closed());
  EXPECT_TRUE(transport->closed);
  EXPECT_FALSE(session->open_stream());
}

}  // namespace
}  // namespace kelvo::net::yamux
