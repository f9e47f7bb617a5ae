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
#include <string>

#include "cli/daemon_server.h"
#include "cli/ipc.h"
#include "util/doorbell.h"
#include "util/result.h"

namespace kelvo::p2p {
struct P2pHandle;
}

namespace kelvo::cli {

// The intake retries records its store could not take this often; with nothing held it
// sleeps until a peer's record comes or the stop, looking at the store file at least
// every INGEST_IDLE_PAUSE (another writer may have filled it past the quota).
inline constexpr std::chrono::milliseconds INGEST_PASS_PAUSE{50};
inline constexpr std::chrono::milliseconds INGEST_IDLE_PAUSE{1000};
// The socket is bound in a fresh folder of this name beside its path, then renamed into
// place; the kernel keeps naming it by the path it was bound at.
inline constexpr std::string_view BIND_DIR_PREFIX = ".kelvo-bind-";
// Peers' records the intake holds while its store cannot take them.
inline constexpr std::size_t INGEST_HELD_RECORDS = 1'024;

// The daemon's running flag with a wake-up for its event loop. request() may be
// called from any thread (an update thread, a signal reader, a test): the loop wakes
// and stops, the ingest pass finishes, and the socket file goes.
class DaemonStop {
 public:
  DaemonStop();
  ~DaemonStop();
  DaemonStop(const DaemonStop&) = delete;
  DaemonStop& operator=(const DaemonStop&) = delete;

  void request() noexcept;
  bool running() const noexcept { return running_.load(); }
  // Readable after request() or wake(); the event loop watches it.
  int wake_fd() const { return event_fd_; }
  // Makes the event loop look at the flag again.
  void wake() const noexcept;
  void drain() const noexcept;
  // Rung by request(), for a thread that sleeps on it.
  const std::shared_ptr<util::Doorbell>& bell() const { return bell_; }

 private:
  std::atomic<bool> running_{true};
  std::shared_ptr<util::Doorbell> bell_ = std::make_shared<util::Doorbell>();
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
  // Starts the swarm node, once the socket is the daemon's; the daemon shares the
  // handle with its threads.
  std::function<std::shared_ptr<p2p::P2pHandle>()> start_node;
  // How long a connection may take to send its whole request line.
  std::chrono::milliseconds receive_timeout = IPC_TIMEOUT;
  // How long a stop waits for asks in flight.
  std::chrono::milliseconds drain_limit = STOP_DRAIN_LIMIT;
  // Runs right after bind, before the socket listens or its mode is set: a test looks
  // at the socket file as it was born.
  std::function<void(const std::string& path)> at_bind;
  // The trim to the quota at start, on a background thread after bind; the store's
  // own trim when empty.
  std::function<void()> start_trim;
  // Stops the daemon when requested; SIGTERM and SIGINT request it too.
  std::shared_ptr<DaemonStop> stop;
  // Automatic updates; none when empty.
  DaemonUpdater updater;
  // The clock of the asks' swarm delays and windows; none is the machine's.
  std::shared_ptr<const util::SteadyClock> road_clock;
};

// The mode: the exit status (1 after the terms refusal), or the socket set-up's failure.
util::Result<int> daemon_main(bool accept_terms);
util::Result<int> run_daemon(bool accept_terms, DaemonOptions options);

// The ingest thread's body: passes of draining peers' records through the ingest
// gates and trimming the store to the quota stored at that moment, when records come
// (or every INGEST_PASS_PAUSE while some wait for the store, INGEST_IDLE_PAUSE when
// none do), until the stop is requested.
// A store it cannot open or write is reported once per outage on `outage` and the
// records wait (at most INGEST_HELD_RECORDS, the oldest dropped first) for the store to
// answer again; nothing ends the loop but the stop. A pass with nothing to store and a
// store file unchanged since the last pass found nothing due costs a stat, no open.
void swarm_ingest_loop(const DaemonStop& stop, std::shared_ptr<p2p::P2pHandle> handle, store::StoreHandle store,
                       store::OutageReporter& outage);

}  // namespace kelvo::cli
