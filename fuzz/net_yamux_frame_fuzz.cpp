// A session fed arbitrary bytes as if from the peer: it may close, never misbehave.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "net/yamux.h"

// The body lives in a C++ function: g++ gives the lambdas of an extern "C" function
// clashing names.
static int run_one(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::net;
  if (size >= yamux::HEADER_BYTES) (void)yamux::decode_header(std::span<const std::uint8_t, yamux::HEADER_BYTES>(data, yamux::HEADER_BYTES));
  asio::io_context io;
  auto [peer, ours] = memory_pipe(io.get_executor());
  auto session = std::make_shared<yamux::Session>(ours, false, io.get_executor());
  session->start([](const std::string&) {});
  asio::co_spawn(io, [peer = peer, data, size]() -> Task<void> {
    co_await peer->write({data, size});
    co_await peer->close_write();
  }, [](std::exception_ptr) {});
  io.run_for(std::chrono::milliseconds(50));
  session->close();
  io.run_for(std::chrono::milliseconds(1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run_one(data, size); }
