/*
 * Tests the message encoding, the incremental Reader, and full negotiations between
 * select_outbound and select_inbound over an in-memory pipe. The negotiation tests spawn the
 * listener as a detached coroutine on the same io_context as the dialer; io.run() then lets the
 * listener finish so its result can be checked. Other tests write the dialer's bytes directly and
 * compare the listener's replies byte for byte.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "net/multistream.h"
#include "net/test_support.h"

namespace kelvo::net::multistream {
namespace {

using kelvo::net::testing::run_task;

// Raw bytes of a string, with no length and no line feed.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads what the peer wrote until it has nothing more queued right now.
Task<Bytes> drain(ByteStream& s, std::size_t n) {
  // Reads exactly n bytes. On failure the result is empty, so the comparison that follows fails.
  Bytes out(n);
  auto r = co_await read_exact(s, out);
  if (!r) out.clear();
  co_return out;
}

TEST(Multistream, MessageEncodingAndReader) {
  // The header is 18 characters, so with its line feed the length byte is 19.
  EXPECT_EQ(encode_message("/multistream/1.0.0"), concat({{19}, bytes_of("/multistream/1.0.0\n")}));
  EXPECT_EQ(encode_message("na"), concat({{3}, bytes_of("na\n")}));
  struct Case {
    std::string name;
    Bytes input;
    std::vector<std::string> messages;
    bool failed;
  } cases[] = {
      {"two messages in one piece", concat({encode_message("/a"), encode_message("/b")}), {"/a", "/b"}, false},
      {"partial message waits", Bytes{5, '/', 'a'}, {}, false},
      {"missing line feed", Bytes{2, '/', 'a'}, {}, true},
      {"empty message", Bytes{0}, {}, true},
      {"length over the limit", Bytes{0x81, 0x08, 'x'}, {}, true},  // 1025
  };
  // A length of 5 followed by only two bytes waits. A length of 2 whose second byte is not a line
  // feed fails. A zero length fails. 0x81 0x08 decodes above MAX_MESSAGE_BYTES and fails before
  // any body arrives.
  for (const auto& c : cases) {
    Reader r;
    // Feed one byte at a time: messages split anywhere must come out whole.
    std::vector<std::string> got;
    for (auto b : c.input) {
      r.feed(std::span<const std::uint8_t>(&b, 1));
      while (auto m = r.next()) got.push_back(*m);
    }
    EXPECT_EQ(got, c.messages) << c.name;
    // failed() tells a stream that is still waiting apart from one that can never produce a
    // message.
    EXPECT_EQ(r.failed(), c.failed) << c.name;
  }
}

struct Negotiation {
  std::string name;
  std::vector<std::string> proposals;
  std::vector<std::string> supported;
  // nullopt when nothing is shared and the dialer must fail.
  std::optional<std::string> agreed;
};

TEST(Multistream, DialerAndListenerAgree) {
  Negotiation cases[] = {
      {"first choice", {"/yamux/1.0.0"}, {"/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"na then the second of a list", {"/mplex/6.7.0", "/yamux/1.0.0"}, {"/noise", "/yamux/1.0.0"}, "/yamux/1.0.0"},
      {"nothing in common", {"/a", "/b"}, {"/c"}, std::nullopt},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // a and b are the two ends of one pipe: what one writes, the other reads.
    auto [a, b] = memory_pipe(io.get_executor());
    std::optional<util::Result<std::string>> listener;
    asio::co_spawn(io, [&, b = b]() -> Task<void> { listener = co_await select_inbound(*b, c.supported); },
                   asio::detached);
    auto dialer = run_task(io, select_outbound(*a, c.proposals));
    if (c.agreed) {
      ASSERT_TRUE(dialer) << c.name << ": " << dialer.error();
      EXPECT_EQ(*dialer, *c.agreed) << c.name;
      // Lets the listener finish after it has sent its echo.
      io.run();
      ASSERT_TRUE(listener && *listener) << c.name;
      EXPECT_EQ(**listener, *c.agreed);
    } else {
      // The listener is left waiting for a further proposal and is not checked.
      EXPECT_FALSE(dialer) << c.name;
    }
  }
}

// A dialer that sends header, proposal and its first data in one write without waiting
// (as js-libp2p and rust-libp2p do): the data must stay for the protocol to read.
TEST(Multistream, LazyProposalKeepsPipelinedData) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  Bytes sent = concat({encode_message(PROTOCOL_ID), encode_message("/ipfs/ping/1.0.0"), bytes_of("PAYLOAD")});
  // The whole batch is written before the listener starts, so it finds the header, the proposal
  // and the payload already queued.
  run_task(io, a->write(sent));
  std::vector<std::string> supported = {"/ipfs/ping/1.0.0"};
  auto agreed = run_task(io, select_inbound(*b, supported));
  ASSERT_TRUE(agreed) << agreed.error();
  EXPECT_EQ(*agreed, "/ipfs/ping/1.0.0");
  // The seven payload bytes are still unread after agreement, because read_message takes only each
  // message's own bytes.
  EXPECT_EQ(run_task(io, drain(*b, 7)), bytes_of("PAYLOAD"));
  // The listener answered with its header and the echo.
  auto answer = concat({encode_message(PROTOCOL_ID), encode_message("/ipfs/ping/1.0.0")});
  EXPECT_EQ(run_task(io, drain(*a, answer.size())), answer);
}

TEST(Multistream, ListenerAnswersNaAndLs) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  std::vector<std::string> supported = {"/a", "/b"};
  std::optional<util::Result<std::string>> listener;
  asio::co_spawn(io, [&, b = b]() -> Task<void> { listener = co_await select_inbound(*b, supported); },
                 asio::detached);
  // The header, an unsupported proposal and ls in one write; the listener must answer each of them
  // in order.
  run_task(io, a->write(concat({encode_message(PROTOCOL_ID), encode_message("/x"), encode_message(LIST)})));
  Bytes expect = concat({encode_message(PROTOCOL_ID), encode_message(NOT_AVAILABLE), encode_list(supported)});
  EXPECT_EQ(run_task(io, drain(*a, expect.size())), expect);
  // Each of /a and /b is a length of 3, the text and a line feed; a closing line feed makes the
  // body 9.
  EXPECT_EQ(encode_list(supported), concat({{9, 3, '/', 'a', '\n', 3, '/', 'b', '\n', '\n'}}));
  // The listener returns only after this proposal.
  run_task(io, a->write(encode_message("/b")));
  io.run();
  ASSERT_TRUE(listener && *listener);
  EXPECT_EQ(**listener, "/b");
}

TEST(Multistream, RefusesWrongHeader) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  // The version differs from PROTOCOL_ID, so the listener stops at the header and never reads /a.
  run_task(io, a->write(concat({encode_message("/multistream/2.0.0"), encode_message("/a")})));
  std::vector<std::string> supported = {"/a"};
  EXPECT_FALSE(run_task(io, select_inbound(*b, supported)));
}

}  // namespace
}  // namespace kelvo::net::multistream
