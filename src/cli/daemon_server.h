#pragma once
// The daemon's side of the socket: one event loop reads every connection's request
// line under one deadline, answers Ping itself and hands Status and Ask to bounded
// worker pools, so silent or slow clients hold no thread. A stop closes the door,
// drops idle connections, refuses what was read but not started, and gives asks in
// flight a bounded drain.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "cli/ipc.h"
#include "store/store.h"
#include "util/clock.h"

namespace kelvo::p2p {
struct P2pHandle;
}

namespace kelvo::cli {

class DaemonStop;

// Connections open at once; a further one is closed as soon as it is accepted.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 1'024;
// Asks run at once; a further read Ask waits for a worker.
inline constexpr std::size_t ASK_WORKERS = 64;
// Status reads run on their own workers, so they never wait behind Asks.
inline constexpr std::size_t STATUS_WORKERS = 4;
// A request line longer than this is refused with an Error reply.
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 65'536;
// How long a stop waits for asks in flight before it refuses them in words.
inline constexpr std::chrono::milliseconds STOP_DRAIN_LIMIT{10'000};
// How long a reply written during a stop may take to leave.
inline constexpr std::chrono::milliseconds STOP_WRITE_LIMIT{1'000};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{20};

struct IpcServerOptions {
  // One deadline for a connection's whole request line, however it trickles in.
  std::chrono::milliseconds receive_timeout = IPC_TIMEOUT;
  // How long a reply may take to leave.
  std::chrono::milliseconds send_timeout = IPC_TIMEOUT;
  std::chrono::milliseconds drain_limit = STOP_DRAIN_LIMIT;
  // Runs on the loop when the stop begins, before the listener closes: removes the
  // socket file so that no new client finds it.
  std::function<void()> closing_door;
  // The daemon's store, which the Ask and Status workers use; without one they answer
  // with an error.
  store::StoreHandle store;
  // The clock of the asks' swarm delays and windows; none is the machine's.
  std::shared_ptr<const util::SteadyClock> road_clock;
};

// The reply to a request read in full; runs the Ask or Status on the calling thread.
IpcResponse answer_ipc_request(const IpcRequest& request, p2p::P2pHandle* handle, store::StoreHandle store,
                               std::shared_ptr<const util::SteadyClock> road_clock = nullptr);

// Serves the listening socket `listen_fd` (taken over and closed) until `stop` is
// requested or a stop signal arrives on `signal_fd` (SIGTERM, SIGINT; -1 for none),
// then drains and returns.
void serve_ipc(int listen_fd, int signal_fd, std::shared_ptr<p2p::P2pHandle> handle, DaemonStop& stop,
               IpcServerOptions options);

}  // namespace kelvo::cli
