#pragma once
// The swarm: one node's TCP connections, each upgraded with multistream-select, Noise,
// multistream-select again and yamux, with connection limits, an idle timeout and a
// protocol negotiated for every stream. Protocols register an inbound handler per
// protocol id and open outbound streams with a list of protocol ids; connection and
// address changes arrive as SwarmEvents. Every method must be called on the strand
// the swarm was made with, and every event and handler runs there.
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/fault.h"
#include "net/io.h"
#include "net/keys.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"

namespace kelvo::net {

namespace yamux {
class Stream;
class Session;
}  // namespace yamux

using ConnectionId = std::uint64_t;
using ListenerId = std::uint64_t;

// Limits on connections; an absent limit does not apply. A connection over a limit is
// refused with an error that names the limit and the kind of connection.
struct ConnectionLimits {
  std::optional<std::size_t> max_pending_incoming;
  std::optional<std::size_t> max_pending_outgoing;
  std::optional<std::size_t> max_established_per_peer;
  std::optional<std::size_t> max_established_total;
};

struct SwarmConfig {
  ConnectionLimits limits;
  // A connection without any stream that keeps it alive is closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  // From the TCP connect (or accept) to a working yamux session.
  std::chrono::milliseconds upgrade_timeout = std::chrono::seconds(20);
  // For agreeing on the protocol of one stream.
  std::chrono::milliseconds negotiation_timeout = std::chrono::seconds(10);
  // Where the swarm and the protocols on it report a task ended by an exception.
  FaultLog fault_log;
};

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  Multiaddr remote_address;
  bool dialer;
  std::size_t num_established;  // the peer's connections, this one included
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  Multiaddr remote_address;
  bool dialer;
  std::size_t num_established;  // the peer's connections that remain
  std::string cause;
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;  // when the dialled address named it
  Multiaddr address;
  std::string error;
};
struct IncomingConnectionError {
  Multiaddr local_address;
  Multiaddr remote_address;
  std::string error;
};
struct NewListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ExpiredListenAddr {
  ListenerId listener;
  Multiaddr address;
};
struct ExternalAddrCandidate {
  Multiaddr address;
};
struct ExternalAddrConfirmed {
  Multiaddr address;
};
struct ExternalAddrExpired {
  Multiaddr address;
};
using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, OutgoingConnectionError,
                                IncomingConnectionError, NewListenAddr, ExpiredListenAddr, ExternalAddrCandidate,
                                ExternalAddrConfirmed, ExternalAddrExpired>;

class Connection;
class TcpStream;
struct TcpTarget;

// How a dial upgrades its connection. A hole punch's simultaneous open leaves both ends
// dialling, so one of them takes the responder's side of every handshake.
enum class DialRole { Initiator, Responder };

// The relay client's side of the transport: the raw stream of a circuit to the address
// (.../p2p/<relay>/p2p-circuit/p2p/<target>), which the swarm then upgrades.
using CircuitDialer = std::function<Task<util::Result<std::shared_ptr<ByteStream>>>(Multiaddr)>;

// An address through a relay (it holds /p2p-circuit).
bool is_relayed(const Multiaddr& address);

// A negotiated stream to a peer. Dropping it without close_write() resets it.
class Stream : public ByteStream {
 public:
  Stream(std::shared_ptr<yamux::Stream> inner, std::string protocol, PeerId peer, std::shared_ptr<Connection> conn);
  ~Stream() override;
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  Task<util::Status> write(std::span<const std::uint8_t> data) override;
  Task<util::Status> close_write() override;
  void close() override;
  const std::string& protocol() const { return protocol_; }
  const PeerId& peer() const { return peer_; }
  ConnectionId connection() const;
  // The stream no longer keeps its connection from closing when idle (ping, for one).
  void ignore_for_keep_alive();

 private:
  std::shared_ptr<yamux::Stream> inner_;
  std::string protocol_;
  PeerId peer_;
  std::weak_ptr<Connection> conn_;
  bool keeps_alive_ = true;
};

using StreamHandler = std::function<Task<void>(std::shared_ptr<Stream>)>;

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  static std::shared_ptr<Swarm> create(asio::any_io_executor strand, const Keypair& identity, SwarmConfig config = {});
  ~Swarm();
  const PeerId& local_peer_id() const;
  const asio::any_io_executor& executor() const { return ex_; }
  const FaultLog& fault_log() const;

  // Listens on /ip4|ip6/<address>/tcp/<port>; the concrete addresses follow as NewListenAddr.
  util::Result<ListenerId> listen(const Multiaddr& address);
  // Starts a dial of /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>, optionally ending in
  // /p2p/<peer> (then the peer reached must be that one). An error here means the dial
  // could not start; the outcome of a started dial arrives as an event.
  // A TCP dial naming a peer that already has a direct connection starts nothing and
  // succeeds: every user of the peer shares that connection.
  util::Status dial(const Multiaddr& address);
  util::Status dial(const Multiaddr& address, DialRole role);
  // AutoNAT's dial-back: always a new connection, which may pass the per-peer limit by
  // one because the dialler closes it as soon as it stands.
  util::Status dial_back(const Multiaddr& address);
  // While we wait for server to dial us back, one inbound connection from it may pass the
  // per-peer limit (calls nest; each true needs its false).
  void expect_dial_back(const PeerId& server, bool expecting);
  bool has_direct_connection(const PeerId& peer) const;
  // A direct dial naming peer is under way (a dial-back is not counted).
  bool is_dialling(const PeerId& peer) const;
  // Circuit addresses are dialled through this; without it they cannot be dialled.
  void set_circuit_dialer(CircuitDialer dialer);
  // Upgrades an inbound circuit (we are its responder) into a connection with remote as
  // its address; the peer must authenticate as expected.
  void accept_circuit(std::shared_ptr<ByteStream> raw, Multiaddr remote, PeerId expected);
  void close_connection(ConnectionId id);
  // A held connection is not closed when idle (a relay reservation lives on it).
  void hold_connection(ConnectionId id, bool hold);
  std::optional<Multiaddr> remote_address(ConnectionId id) const;
  void disconnect(const PeerId& peer);
  // Ends every listener and connection; the swarm does nothing more afterwards.
  // on_flushed, when given, runs once every connection has sent what it had queued and
  // closed (a few seconds at most), so a process can exit without losing its last frames.
  void shutdown(std::function<void()> on_flushed = {});

  void set_stream_handler(const std::string& protocol, StreamHandler handler);
  void remove_stream_handler(const std::string& protocol);
  // Opens a stream on a connection to peer (a direct one before a relayed one) and
  // agrees on the first of protocols the peer speaks.
  Task<util::Result<std::shared_ptr<Stream>>> open_stream(const PeerId& peer, std::vector<std::string> protocols);
  // The same with a single protocol (also keeps `{std::string(id)}` arguments free of an
  // initializer list, which g++ 12 cannot carry across co_await).
  Task<util::Result<std::shared_ptr<Stream>>> open_stream(const PeerId& peer, std::string protocol);

  void add_event_listener(std::function<void(const SwarmEvent&)> listener);

  void add_external_address(const Multiaddr& address);     // emits ExternalAddrConfirmed
  void remove_external_address(const Multiaddr& address);  // emits ExternalAddrExpired
  void add_external_address_candidate(const Multiaddr& address);  // emits ExternalAddrCandidate
  std::vector<Multiaddr> external_addresses() const;
  std::vector<Multiaddr> listen_addresses() const;

  bool is_connected(const PeerId& peer) const { return connection_count(peer) > 0; }
  std::size_t connection_count(const PeerId& peer) const;
  std::size_t connection_count() const;
  std::vector<PeerId> connected_peers() const;
  std::size_t pending_incoming() const { return pending_incoming_; }
  std::size_t pending_outgoing() const { return pending_outgoing_; }

 private:
  struct Impl;
  Swarm(asio::any_io_executor ex, const Keypair& identity, SwarmConfig config);
  friend class Connection;
  friend class Stream;
  // A hole punch's SYNs are meant to cross and its roles are set; a dial-back is a
  // probe closed as soon as it stands; every other dial is ordinary.
  enum class DialKind { Ordinary, HolePunch, DialBack };
  util::Status start_dial(const Multiaddr& address, DialKind kind, DialRole role);
  Task<util::Status> dial_task(Multiaddr address, TcpTarget target, std::optional<PeerId> expected, DialKind kind,
                               DialRole role);
  Task<util::Status> circuit_dial_task(Multiaddr address, PeerId expected);
  // Connects raw to remote, from the port of one of our listeners when reuse_port allows
  // and one fits; the result tells whether the connection came from that port.
  Task<util::Result<bool>> connect(TcpStream& raw, const asio::ip::tcp::endpoint& remote, bool reuse_port);
  util::Status establish(std::shared_ptr<yamux::Session> session, const PeerId& peer, const Multiaddr& remote,
                         bool dialer, bool probe = false);
  void arm_idle_timer(const std::shared_ptr<Connection>& conn);
  void on_connection_closed(ConnectionId id, const std::string& reason);
  void close_listener(ListenerId id);
  static Task<void> accept_streams(std::shared_ptr<Swarm> self, std::shared_ptr<Connection> conn);
  static Task<void> handle_inbound(std::shared_ptr<Swarm> self, std::shared_ptr<Connection> conn,
                                   std::shared_ptr<yamux::Stream> s);
  asio::any_io_executor ex_;
  std::unique_ptr<Impl> impl_;
  std::size_t pending_incoming_ = 0;
  std::size_t pending_outgoing_ = 0;
};

// A fixed number of worker threads running one io_context; each node's swarm runs on a
// strand of it, so its state is touched by one thread at a time.
class Runtime {
 public:
  // thread_name shows in ps and top (at most 15 bytes); the host chooses it.
  Runtime(std::size_t workers, const std::string& thread_name);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  asio::io_context& context() { return io_; }
  asio::any_io_executor make_strand() { return asio::make_strand(io_); }
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs fn on the swarm's strand and waits for its result (for callers on other threads).
template <class F>
auto run_on(const asio::any_io_executor& strand, F fn) -> decltype(fn());

}  // namespace kelvo::net

#include "net/swarm_inl.h"
