// Two yamux sessions on an in-memory pipe, driven by a script of application steps:
// open, accept, write, read, finish, reset, ping, go away and close, in any order. What
// a stream reads is always a prefix of what was written to it, and once both sessions
// are closed both transports close without waiting for a timeout.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <map>
#include <set>

#include "net/yamux.h"

namespace {
using namespace kelvo::net;

struct Side {
  std::shared_ptr<yamux::Session> session;
  std::vector<std::shared_ptr<yamux::Stream>> streams;
};

void settle(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 100000 && io.poll() > 0; ++i) {
  }
}
}  // namespace

// The body lives in a C++ function: g++ gives the lambdas of an extern "C" function
// clashing names.
static int run_one(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  Side sides[2];
  sides[0].session = std::make_shared<yamux::Session>(a, true, io.get_executor());
  sides[1].session = std::make_shared<yamux::Session>(b, false, io.get_executor());
  for (auto& s : sides) s.session->start([](const std::string&) {});
  // Bytes written and read per stream id and direction (written by side 0 or 1).
  std::map<std::pair<std::uint32_t, int>, Bytes> written, read;
  // One write at a time per stream: concurrent writers may interleave their frames.
  std::set<const yamux::Stream*> writing;

  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const std::uint8_t op = next();
    const int who = op & 1;
    Side& side = sides[who];
    auto pick = [&]() -> std::shared_ptr<yamux::Stream> {
      if (side.streams.empty()) return nullptr;
      return side.streams[next() % side.streams.size()];
    };
    switch ((op >> 1) % 9) {
      case 0:
        if (auto s = side.session->open_stream()) side.streams.push_back(*s);
        break;
      case 1:
        asio::co_spawn(io, [&side, session = side.session]() -> Task<void> {
          if (auto s = co_await session->accept()) side.streams.push_back(*s);
        }, [](std::exception_ptr) {});
        break;
      case 2:
        if (auto s = pick(); s && writing.insert(s.get()).second) {
          Bytes chunk(static_cast<std::size_t>(next()) * 97, next());
          for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(chunk[i] + i);
          asio::co_spawn(io, [s, chunk = std::move(chunk), &written, &writing, who]() -> Task<void> {
            // Only what the stream took counts as written; a failed write may have sent part.
            if (co_await s->write(chunk)) {
              auto& w = written[{s->id(), who}];
              w.insert(w.end(), chunk.begin(), chunk.end());
            }
            writing.erase(s.get());
          }, [](std::exception_ptr) {});
        }
        break;
      case 3:
        if (auto s = pick()) {
          const std::size_t want = 1 + next() * 61;
          asio::co_spawn(io, [s, want, &read, who]() -> Task<void> {
            Bytes buf(want);
            auto n = co_await s->read_some(buf);
            if (n && *n > want) __builtin_trap();
            if (n) {
              auto& r = read[{s->id(), 1 - who}];
              r.insert(r.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
          }, [](std::exception_ptr) {});
        }
        break;
      case 4:
        if (auto s = pick()) asio::co_spawn(io, s->close_write(), [](std::exception_ptr, kelvo::util::Status) {});
        break;
      case 5:
        if (auto s = pick()) s->close();
        break;
      case 6:
        asio::co_spawn(io, side.session->ping(), [](std::exception_ptr, auto) {});
        break;
      case 7:
        side.session->go_away();
        break;
      case 8:
        if (next() % 4 == 0) side.session->close("closed by the script");
        break;
    }
    if (next() % 2) settle(io);
  }
  settle(io);
  // Reads may see less than was written (pending or cut off), never other bytes.
  for (const auto& [key, got] : read) {
    const auto& sent = written[key];
    // A write that failed after queuing part of its bytes is not in written, so compare
    // only as far as written goes.
    const std::size_t n = std::min(got.size(), sent.size());
    if (!std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), sent.begin())) __builtin_trap();
  }
  bool closed[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    sides[i].session->close("end of script");
    asio::co_spawn(io, [&closed, i, s = sides[i].session]() -> Task<void> {
      co_await s->wait_closed();
      closed[i] = true;
    }, [](std::exception_ptr) {});
  }
  settle(io);
  if (!closed[0] || !closed[1]) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run_one(data, size); }
