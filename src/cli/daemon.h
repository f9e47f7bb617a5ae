#pragma once
// `kelvo daemon`: the background node. It holds one swarm node, stores what peers
// publish (the ingest thread) and serves this user's front ends on the unix socket,
// one request and one reply per connection, running questions with all three layers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "cli/ipc.h"
#include "util/result.h"

namespace kelvo::p2p {
struct P2pHandle;
}

namespace kelvo::cli {

// Connection threads at once; a further client waits in the listen backlog.
inline constexpr std::size_t MAX_CONNECTION_THREADS = 64;
// A request line longer than this is closed without a reply.
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 65'536;
inline constexpr std::chrono::milliseconds INGEST_PASS_PAUSE{50};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{20};

// The daemon's running flag with a wake-up for its accept loop. request() may be
// called from any thread (an update thread, a signal reader, a test): the accept loop
// wakes, the ingest pass finishes, connections end, and the socket file goes.
class DaemonStop {
 public:
  DaemonStop();
  ~DaemonStop();
  DaemonStop(const DaemonStop&) = delete;
  DaemonStop& operator=(const DaemonStop&) = delete;

  void request() noexcept;
  bool running() const noexcept { return running_.load(); }
  // Readable after request() or wake(); the accept loop polls it.
  int wake_fd() const { return event_fd_; }
  // Makes the accept loop look again (a connection slot came free).
  void wake() const noexcept;
  void drain() const noexcept;

 private:
  std::atomic<bool> running_{true};
  int event_fd_ = -1;
};

// The automatic updates come from the installer, a library above this one; main
// registers them (and only when the build has a release source).
struct DaemonUpdater {
  // The update thread's body, started once the socket listens. `running` reads the
  // daemon's flag; `restart` marks the daemon for a restart and requests its stop.
  std::function<void(std::function<bool()> running, std::function<void()> restart)> run;
  // Runs once a daemon marked for a restart has stopped and removed its socket: it
  // replaces the process with the executable now installed.
  std::function<void()> restart;
};
void set_daemon_updater(DaemonUpdater updater);

struct DaemonOptions {
  // Starts the swarm node; the daemon shares the handle with its threads.
  std::function<std::shared_ptr<p2p::P2pHandle>()> start_node;
  // How long a connection may take to send its request line.
  std::chrono::milliseconds receive_timeout = IPC_TIMEOUT;
  // Stops the daemon when requested; SIGTERM and SIGINT request it too.
  std::shared_ptr<DaemonStop> stop;
  // Automatic updates; none when empty.
  DaemonUpdater updater;
};

// The mode: the exit status (1 after the terms refusal), or the socket set-up's failure.
util::Result<int> daemon_main(bool accept_terms);
util::Result<int> run_daemon(bool accept_terms, DaemonOptions options);

// Serves one accepted connection of this user: reads one request line, replies once.
void handle_ipc_connection(int fd, std::shared_ptr<p2p::P2pHandle> handle);

// The ingest thread's body: passes of draining peers' records through the ingest
// gates and trimming the store to the quota stored at that moment, every
// INGEST_PASS_PAUSE, until the stop is requested.
void swarm_ingest_loop(const DaemonStop& stop, std::shared_ptr<p2p::P2pHandle> handle);

}  // namespace kelvo::cli
