/*
 * Runs the connection layer on one strand: TCP listeners and dials, relayed circuits, and the
 * upgrade of each raw stream by Noise then yamux. Accepted sockets, direct dials, circuit dials
 * and accepted circuits all pass through upgrade() and then establish(), which applies the limits,
 * records the Connection, starts the session, announces it and spawns the inbound stream loop and
 * idle timer. Streams negotiate a protocol and count toward their connection's keep-alive. Pending
 * counts and the dialling map are released by guards on every exit, and events are posted so
 * listeners never run inside a swarm call.
 */
#include "net/swarm.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/multistream.h"
#include "net/noise.h"
#include "net/tcp.h"
#include "net/yamux.h"
#include "util/thread.h"

namespace kelvo::net {

namespace {
// Awaiting with as_tuple hands back the error code with the result instead of throwing, so each
// step branches on ec.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// Calls on_expire unless cancelled first (by destruction): a deadline for work that
// ends by closing what it waits on.
class Deadline {
 public:
  // Destruction cancels the wait, so on_expire is skipped with operation_aborted; a completion
  // already queued before the cancel still carries no error and runs.
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::function<void()> on_expire)
      : timer_(std::make_shared<asio::steady_timer>(ex, after)) {
    timer_->async_wait([fn = std::move(on_expire)](std::error_code ec) {
      if (!ec) fn();
    });
  }
  ~Deadline() { timer_->cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

// Example: limit_error(4, "established connections") gives "connection limit exceeded: at most 4
// established connections".
std::string limit_error(std::size_t limit, std::string_view kind) {
  return "connection limit exceeded: at most " + std::to_string(limit) + " " + std::string(kind);
}

// Counts one pending connection for as long as it lives.
class PendingCount {
 public:
  // Only decrements: the caller increments before spawning the work, so the count also covers the
  // time before the coroutine starts and the guard undoes it once.
  explicit PendingCount(std::size_t& n) : n_(n) { }
  ~PendingCount() { --n_; }
  PendingCount(const PendingCount&) = delete;
  PendingCount& operator=(const PendingCount&) = delete;

 private:
  std::size_t& n_;
};

// Counts one direct dial of a peer for as long as it lives.
class DiallingCount {
 public:
  // Without a peer it does nothing; with one it decrements that peer's entry and erases it at
  // zero, so is_dialling can test presence alone.
  DiallingCount(std::map<PeerId, std::size_t>& dialling, std::optional<PeerId> peer)
      : dialling_(dialling), peer_(std::move(peer)) {}
  ~DiallingCount() {
    if (!peer_) return;
    if (auto it = dialling_.find(*peer_); it != dialling_.end() && --it->second == 0) dialling_.erase(it);
  }
  DiallingCount(const DiallingCount&) = delete;
  DiallingCount& operator=(const DiallingCount&) = delete;

 private:
  std::map<PeerId, std::size_t>& dialling_;
  std::optional<PeerId> peer_;
};

// The concrete addresses behind a listener on an unspecified address.
std::vector<asio::ip::address> interface_addresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      // The 16 raw bytes are copied and the scope id kept.
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      asio::ip::address_v6 a(b, sin6->sin6_scope_id);
      if (!a.is_link_local()) out.push_back(a);
    }
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Lets a dial socket bind the same port as a listener, whose acceptor is opened with SO_REUSEPORT
// as well.
void set_port_reuse(asio::ip::tcp::socket& s) {
  int one = 1;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}
}  // namespace

// ---- Connection ----

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Per-connection state shared by the swarm map, the idle timer and its Streams, which hold it
  // weakly: keep_alive_streams and held keep it from idling out, last_active moves with stream
  // starts and ends, and closed stops the idle timer once the session is gone.
  Connection(ConnectionId id, PeerId peer, Multiaddr remote, bool dialer, std::shared_ptr<yamux::Session> session,
             const asio::any_io_executor& ex)
      : id(id), peer(std::move(peer)), remote(std::move(remote)), dialer(dialer), session(std::move(session)),
        idle_timer(ex) {}
  ConnectionId id;
  PeerId peer;
  Multiaddr remote;
  bool dialer;
  std::shared_ptr<yamux::Session> session;
  asio::steady_timer idle_timer;
  std::size_t keep_alive_streams = 0;
  bool held = false;
  Clock::time_point last_active = Clock::now();
  bool closed = false;

  void stream_started() {
    ++keep_alive_streams;
    last_active = Clock::now();
  }
  // Never goes below zero, even if more ends than starts are reported.
  void stream_ended() {
    if (keep_alive_streams > 0) --keep_alive_streams;
    last_active = Clock::now();
  }
};

// local is the bound endpoint whose port dials reuse; addresses are the multiaddrs announced for
// it.
struct Listener {
  ListenerId id;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  asio::ip::tcp::endpoint local;
  std::vector<Multiaddr> addresses;
};

// dial_back_expected and dialling are counts per peer whose entries are erased at zero, so
// presence in the map means a count above zero.
struct Swarm::Impl {
  Keypair identity;
  noise::LocalIdentity noise_identity;
  SwarmConfig config;
  std::map<std::string, StreamHandler> handlers;
  std::vector<std::function<void(const SwarmEvent&)>> listeners;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections;
  std::map<ListenerId, Listener> tcp_listeners;
  std::vector<Multiaddr> external;
  CircuitDialer circuit_dialer;
  std::map<PeerId, std::size_t> dial_back_expected;  // servers asked to dial us back
  std::map<PeerId, std::size_t> dialling;            // direct dials under way, by the peer they name
  ConnectionId next_connection = 1;
  ListenerId next_listener = 1;
  bool shut_down = false;
};

// ---- Stream ----

Stream::Stream(std::shared_ptr<yamux::Stream> inner, std::string protocol, PeerId peer,
               std::shared_ptr<Connection> conn)
    : inner_(std::move(inner)), protocol_(std::move(protocol)), peer_(std::move(peer)), conn_(conn) {
  // Counts toward keep-alive from the start; the destructor or ignore_for_keep_alive undo it at
  // most once, guarded by keeps_alive_, and conn_ is weak so a stream does not keep the record
  // alive.
  conn->stream_started();
}

Stream::~Stream() {
  if (auto c = conn_.lock(); c && keeps_alive_) c->stream_ended();
}

// A second call finds keeps_alive_ false and returns, so the count is released once.
void Stream::ignore_for_keep_alive() {
  if (!keeps_alive_) return;
  keeps_alive_ = false;
  if (auto c = conn_.lock()) c->stream_ended();
}

// next_connection starts at 1, so 0 never names a connection and marks one whose record is gone.
ConnectionId Stream::connection() const {
  auto c = conn_.lock();
  return c ? c->id : 0;
}

Task<util::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) { return inner_->read_some(out); }
Task<util::Status> Stream::write(std::span<const std::uint8_t> data) { return inner_->write(data); }
Task<util::Status> Stream::close_write() { return inner_->close_write(); }
void Stream::close() { inner_->close(); }

// ---- Swarm ----

std::shared_ptr<Swarm> Swarm::create(asio::any_io_executor strand, const Keypair& identity, SwarmConfig config) {
  return std::shared_ptr<Swarm>(new Swarm(std::move(strand), identity, config));
}

Swarm::Swarm(asio::any_io_executor ex, const Keypair& identity, SwarmConfig config)
    : ex_(std::move(ex)), impl_(new Impl{identity, noise::LocalIdentity::make(identity), config}) {}

Swarm::~Swarm() = default;

const PeerId& Swarm::local_peer_id() const { return impl_->noise_identity.peer_id; }
const FaultLog& Swarm::fault_log() const { return impl_->config.fault_log; }

void Swarm::add_event_listener(std::function<void(const SwarmEvent&)> listener) {
  impl_->listeners.push_back(std::move(listener));
}

namespace {
// Events are delivered from a fresh turn of the strand, never from inside a swarm call.
void emit(const std::shared_ptr<Swarm>& self, std::vector<std::function<void(const SwarmEvent&)>>* listeners,
          SwarmEvent event) {
  // Delivery runs on a later turn of the strand, after the calling swarm method has returned; the
  // posted handler owns the event and holds self, which keeps Impl and its listener vector alive
  // until delivery.
  asio::post(self->executor(), [self, listeners, event = std::move(event)] {
    for (auto& l : *listeners) l(event);
  });
}
}  // namespace

// Relies on shared_from_this, so it is only usable once the swarm is owned by a shared_ptr.
#define EMIT(event) emit(shared_from_this(), &impl_->listeners, SwarmEvent(event))

void Swarm::set_stream_handler(const std::string& protocol, StreamHandler handler) {
  impl_->handlers[protocol] = std::move(handler);
}
void Swarm::remove_stream_handler(const std::string& protocol) { impl_->handlers.erase(protocol); }

std::size_t Swarm::connection_count(const PeerId& peer) const {
  std::size_t n = 0;
  // Closed connections leave the map in on_connection_closed, so this counts those still recorded,
  // closing or not.
  for (const auto& [id, c] : impl_->connections)
    if (c->peer == peer) ++n;
  return n;
}
std::size_t Swarm::connection_count() const { return impl_->connections.size(); }

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [id, c] : impl_->connections)
    if (std::find(out.begin(), out.end(), c->peer) == out.end()) out.push_back(c->peer);
  return out;
}

namespace {
// An address of ours is kept without /p2p/<own id>, so that it is listed once however
// it was learnt (a bootstrap entry naming this node carries the id).
Multiaddr own_address(const Multiaddr& a, const PeerId& self) {
  // Example: an address ending /tcp/4001/p2p/<own id> becomes the one ending /tcp/4001; one naming
  // another peer, or whose /p2p/ is not the last component, is kept as it is.
  auto id = a.peer_id();
  return id && *id == self && !a.components().empty() && a.components().back().proto == Proto::P2p ? a.without_p2p() : a;
}
}  // namespace

void Swarm::add_external_address(const Multiaddr& address) {
  const Multiaddr a = own_address(address, local_peer_id());
  if (std::find(impl_->external.begin(), impl_->external.end(), a) == impl_->external.end())
    impl_->external.push_back(a);
  // Confirmed is announced even when the address was already listed.
  EMIT(ExternalAddrConfirmed{a});
}
void Swarm::remove_external_address(const Multiaddr& address) {
  const Multiaddr a = own_address(address, local_peer_id());
  auto it = std::find(impl_->external.begin(), impl_->external.end(), a);
  // Only a listed address is removed and announced as expired.
  if (it == impl_->external.end()) return;
  impl_->external.erase(it);
  EMIT(ExternalAddrExpired{a});
}
// Candidates are announced but not stored.
void Swarm::add_external_address_candidate(const Multiaddr& a) { EMIT(ExternalAddrCandidate{a}); }
std::vector<Multiaddr> Swarm::external_addresses() const { return impl_->external; }

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& [id, l] : impl_->tcp_listeners) out.insert(out.end(), l.addresses.begin(), l.addresses.end());
  return out;
}

// The connection-level work lives in free coroutines that hold the swarm alive.
namespace {

struct Upgraded {
  std::shared_ptr<yamux::Session> session;
  PeerId peer;
};

const std::vector<std::string> SECURITY = {std::string(noise::PROTOCOL_ID)};
const std::vector<std::string> MUXERS = {std::string(yamux::PROTOCOL_ID)};

// (g++ 12 mishandles co_await inside ?:, so every step is an if.)
Task<util::Result<std::string>> negotiate(ByteStream& s, const std::vector<std::string>& protocols, bool dialer) {
  // The dialler proposes protocols and the listener picks one of those it supports.
  if (dialer) co_return co_await multistream::select_outbound(s, protocols);
  co_return co_await multistream::select_inbound(s, protocols);
}

// A failure sets *identified when the peer had proved who it is (another peer than the
// expected one among them): trying it again would only meet the same peer.
Task<util::Result<Upgraded>> upgrade(std::shared_ptr<ByteStream> raw, const noise::LocalIdentity& local, bool dialer,
                                     std::optional<PeerId> expected, asio::any_io_executor ex,
                                     bool* identified = nullptr) {
  // (The responder's Noise learns the peer; an expected one is checked below.)
  auto sec = co_await negotiate(*raw, SECURITY, dialer);
  if (!sec) co_return util::fail(sec.error());
  util::Result<std::shared_ptr<noise::SecureStream>> secure = util::fail("");
  if (dialer) secure = co_await noise::secure_outbound(raw, local, expected);
  else secure = co_await noise::secure_inbound(raw, local);
  // Set before the failure return, so a caller learns whether the peer was identified even when
  // securing failed.
  if (identified) *identified = secure || noise::reached_another_peer(secure.error());
  if (!secure) co_return util::fail(secure.error());
  std::shared_ptr<noise::SecureStream> channel = *secure;
  auto mux = co_await negotiate(*channel, MUXERS, dialer);
  if (!mux) co_return util::fail(mux.error());
  PeerId peer = channel->remote_peer();
  // Checks the responder side too, since secure_inbound takes no expected peer: accept_circuit
  // relies on this to reject another peer on a circuit.
  if (expected && peer != *expected) co_return util::fail("peer id mismatch: reached " + peer.to_base58());
  co_return Upgraded{std::make_shared<yamux::Session>(channel, dialer, ex), peer};
}

}  // namespace

// Only a concrete /ip4 or /ip6 address with /tcp and no /p2p can be listened on; the listener is
// announced through NewListenAddr events and accepts until shut down or closed.
util::Result<ListenerId> Swarm::listen(const Multiaddr& address) {
  if (impl_->shut_down) return util::fail("swarm is shut down");
  auto target = tcp_target(address);
  if (!target) return util::fail(target.error());
  if (!target->endpoint || address.peer_id()) return util::fail("can only listen on /ip4 or /ip6 with /tcp");
  std::error_code ec;
  // Port 0 skips the probe: the kernel then picks a port no other socket holds.
  if (target->endpoint->port() != 0) {
    // The listener shares its port with our own dials (SO_REUSEPORT), which would also let
    // a second node bind it and take half of the incoming connections: a probe without
    // port sharing fails while any other socket holds the port.
    asio::ip::tcp::acceptor probe(ex_);
    probe.open(target->endpoint->protocol(), ec);
    if (!ec) probe.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec && target->endpoint->address().is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
    // The probe is closed when this block ends, before the real acceptor binds the port.
    if (!ec) probe.bind(*target->endpoint, ec);
    if (ec) return util::fail(ec.message());
  }
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(ex_);
  acceptor->open(target->endpoint->protocol(), ec);
  if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    // Outbound connections bind to the listen port, so peers see the port we listen on.
    int one = 1;
    ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // v6_only keeps an IPv6 listener from also taking IPv4 connections on the same port.
    if (target->endpoint->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  }
  if (!ec) acceptor->bind(*target->endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::fail(ec.message());
  Listener l{impl_->next_listener++, std::move(acceptor), {}, {}};
  // local_endpoint gives the port actually bound, which differs from the request when port 0 was
  // asked for.
  l.local = l.acceptor->local_endpoint(ec);
  if (l.local.address().is_unspecified()) {
    for (const auto& a : interface_addresses(l.local.address().is_v6()))
      l.addresses.push_back(to_multiaddr({a, l.local.port()}));
  } else {
    l.addresses.push_back(to_multiaddr(l.local));
  }
  ListenerId id = l.id;
  for (const auto& a : l.addresses) EMIT((NewListenAddr{id, a}));
  auto* acc = l.acceptor.get();
  impl_->tcp_listeners.emplace(id, std::move(l));

  auto self = shared_from_this();
  // The fault handler holds the swarm weakly, so only the accept loop itself keeps it alive.
  std::weak_ptr<Swarm> weak = self;
  asio::co_spawn(
      ex_,
      [self, acc, id]() -> Task<void> {
        auto& impl = *self->impl_;
        for (;;) {
          auto [ec, socket] = co_await acc->async_accept(use_tuple);
          // Checked before ec: after a shutdown or close_listener the loop ends, and a socket
          // accepted just then is dropped with the frame.
          if (impl.shut_down || !impl.tcp_listeners.count(id)) co_return;
          if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            continue;  // a connection that failed before we took it
          }
          std::error_code e2;
          Multiaddr remote = to_multiaddr(socket.remote_endpoint(e2));
          Multiaddr local = to_multiaddr(socket.local_endpoint(e2));
          const auto& lim = impl.config.limits;
          // The pending-incoming limit is checked before any upgrade work; a socket over the limit
          // is closed and reported.
          if (lim.max_pending_incoming && self->pending_incoming_ >= *lim.max_pending_incoming) {
            socket.close(e2);
            emit(self, &impl.listeners,
                 IncomingConnectionError{local, remote,
                                         limit_error(*lim.max_pending_incoming, "pending incoming connections")});
            continue;
          }
          // Taken here and given back by the PendingCount in the spawned coroutine.
          ++self->pending_incoming_;
          asio::co_spawn(
              self->ex_,
              [self, socket = std::move(socket), remote, local]() mutable -> Task<void> {
                auto raw = std::make_shared<TcpStream>(std::move(socket));
                util::Result<Upgraded> up = util::fail("");
                {
                  // Held until the upgrade ends, however it ends.
                  PendingCount pending(self->pending_incoming_);
                  // On expiry the raw socket is closed, so the upgrade fails with an error; both
                  // guards end with the block, before establish runs.
                  Deadline d(self->ex_, self->impl_->config.upgrade_timeout, [raw] { raw->close(); });
                  up = co_await upgrade(raw, self->impl_->noise_identity, false, std::nullopt, self->ex_);
                }
                if (!up) {
                  raw->close();
                  emit(self, &self->impl_->listeners, IncomingConnectionError{local, remote, up.error()});
                  co_return;
                }
                // A refusal by establish, such as a limit, has already closed the session and is
                // reported as an incoming error.
                if (auto r = self->establish(std::move(up->session), up->peer, remote, false); !r)
                  emit(self, &self->impl_->listeners, IncomingConnectionError{local, remote, r.error()});
              },
              FaultReporter(impl.config.fault_log, [remote] { return "incoming connection from " + remote.to_string(); }));
        }
      },
      FaultReporter(impl_->config.fault_log, [address] { return "listener on " + address.to_string(); },
                    [weak, id] {
                      if (auto self = weak.lock()) self->close_listener(id);
                    }));
  return id;
}

bool is_relayed(const Multiaddr& address) {
  // A circuit marker anywhere in the address makes it relayed.
  for (const auto& c : address.components())
    if (c.proto == Proto::P2pCircuit) return true;
  return false;
}

util::Status Swarm::dial(const Multiaddr& address) {
  // Ordinary dials act as initiator; the role overload is for hole punches, whose role is set by
  // the caller; dial_back opens a probe connection.
  return start_dial(address, DialKind::Ordinary, DialRole::Initiator);
}
util::Status Swarm::dial(const Multiaddr& address, DialRole role) {
  return start_dial(address, DialKind::HolePunch, role);
}
util::Status Swarm::dial_back(const Multiaddr& address) {
  return start_dial(address, DialKind::DialBack, DialRole::Initiator);
}

// Counts per server, so overlapping requests nest; an unmatched decrement leaves nothing behind,
// since a zero entry is erased.
void Swarm::expect_dial_back(const PeerId& server, bool expecting) {
  auto& n = impl_->dial_back_expected[server];
  if (expecting) ++n;
  else if (n > 0) --n;
  if (n == 0) impl_->dial_back_expected.erase(server);
}

bool Swarm::is_dialling(const PeerId& peer) const { return impl_->dialling.count(peer) > 0; }

bool Swarm::has_direct_connection(const PeerId& peer) const {
  for (const auto& [id, c] : impl_->connections)
    if (c->peer == peer && !c->session->closed() && !is_relayed(c->remote)) return true;
  return false;
}

void Swarm::set_circuit_dialer(CircuitDialer dialer) { impl_->circuit_dialer = std::move(dialer); }

// Only immediate refusals are returned; a started dial later ends in ConnectionEstablished or
// OutgoingConnectionError.
util::Status Swarm::start_dial(const Multiaddr& address, DialKind kind, DialRole role) {
  if (impl_->shut_down) return util::fail("swarm is shut down");
  if (is_relayed(address)) {
    auto target = address.peer_id();
    // Example: <relay address>/p2p-circuit/p2p/<T> dials T; the target must be the final
    // component.
    if (!target || address.components().back().proto != Proto::P2p)
      return util::fail("a circuit address must end in /p2p/<target>");
    if (*target == local_peer_id()) return util::fail("refusing to dial our own peer id");
    if (!impl_->circuit_dialer) return util::fail("no relay transport for " + address.to_string());
    const auto& lim = impl_->config.limits;
    if (lim.max_pending_outgoing && pending_outgoing_ >= *lim.max_pending_outgoing)
      return util::fail(limit_error(*lim.max_pending_outgoing, "pending outgoing connections"));
    // Held until circuit_dial_task returns, then released by the PendingCount below.
    ++pending_outgoing_;
    auto self = shared_from_this();
    asio::co_spawn(
        ex_,
        [self, address, target = *target]() -> Task<void> {
          util::Status r;
          {
            PendingCount pending(self->pending_outgoing_);
            r = co_await self->circuit_dial_task(address, target);
          }
          if (!r) emit(self, &self->impl_->listeners, OutgoingConnectionError{target, address, r.error()});
        },
        FaultReporter(impl_->config.fault_log, [address] { return "dial of " + address.to_string(); },
                      [self, address, target = *target] {
                        emit(self, &self->impl_->listeners,
                             OutgoingConnectionError{target, address, "the dial failed with an internal error"});
                      }));
    return {};
  }
  auto target = tcp_target(address);
  if (!target) return util::fail(target.error());
  auto expected = address.peer_id();
  if (expected && *expected == local_peer_id()) return util::fail("refusing to dial our own peer id");
  // An address we listen on reaches ourselves (a neighbour's loopback address is ours
  // too): with our port bound for the dial, TCP would even connect the socket to itself.
  const Multiaddr bare = address.without_p2p();
  for (const auto& [id, l] : impl_->tcp_listeners)
    for (const auto& own : l.addresses)
      if (own == bare) return util::fail("refusing to dial our own listen address " + bare.to_string());
  // A second connection to a peer only costs both ends a slot of the per-peer limit.
  if (expected && kind != DialKind::DialBack && has_direct_connection(*expected)) return {};
  const auto& lim = impl_->config.limits;
  if (lim.max_pending_outgoing && pending_outgoing_ >= *lim.max_pending_outgoing)
    return util::fail(limit_error(*lim.max_pending_outgoing, "pending outgoing connections"));
  ++pending_outgoing_;
  // A dial-back is closed as soon as it stands: it dials no peer for keeps.
  const auto counted = kind == DialKind::DialBack ? std::nullopt : expected;
  // Only dials naming a peer and not dial-backs count; DiallingCount in the coroutine takes the
  // count back.
  if (counted) ++impl_->dialling[*counted];
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, address, target = *target, expected, kind, role, counted]() -> Task<void> {
        util::Status r;
        {
          PendingCount pending(self->pending_outgoing_);
          // Both guards end before the error is emitted, so listeners already see is_dialling
          // false and the pending count lowered.
          DiallingCount dialling(self->impl_->dialling, counted);
          r = co_await self->dial_task(address, target, expected, kind, role);
        }
        if (!r) emit(self, &self->impl_->listeners, OutgoingConnectionError{expected, address, r.error()});
      },
      FaultReporter(impl_->config.fault_log, [address] { return "dial of " + address.to_string(); },
                    [self, address, expected] {
                      emit(self, &self->impl_->listeners,
                           OutgoingConnectionError{expected, address, "the dial failed with an internal error"});
                    }));
  return {};
}

Task<util::Status> Swarm::circuit_dial_task(Multiaddr address, PeerId expected) {
  auto self = shared_from_this();
  // The circuit dialer yields a byte stream through the relay; it is upgraded as dialler with the
  // target as expected peer, and the circuit address becomes the connection's remote address.
  auto raw = co_await impl_->circuit_dialer(address);
  if (!raw) co_return util::fail(raw.error());
  std::shared_ptr<ByteStream> stream = *raw;
  // The flag outlives the frame: an expiry already queued when the deadline is dropped
  // still runs.
  auto timed_out = std::make_shared<bool>(false);
  Deadline d(ex_, impl_->config.upgrade_timeout, [stream, timed_out] {
    *timed_out = true;
    stream->close();
  });
  auto up = co_await upgrade(stream, impl_->noise_identity, true, expected, ex_);
  if (!up) {
    stream->close();
    // The flag tells a close by the deadline apart from any other failure.
    co_return util::fail(*timed_out ? "connection upgrade timed out" : up.error());
  }
  co_return establish(std::move(up->session), up->peer, address, true);
}

// The responder side of a circuit: the stream is upgraded with the peer the relay reported as
// expected, so another peer is rejected; with no socket addresses the circuit address serves as
// both local and remote in errors.
void Swarm::accept_circuit(std::shared_ptr<ByteStream> raw, Multiaddr remote, PeerId expected) {
  if (impl_->shut_down) {
    raw->close();
    return;
  }
  ++pending_incoming_;
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, raw, remote, expected]() -> Task<void> {
        util::Result<Upgraded> up = util::fail("");
        {
          PendingCount pending(self->pending_incoming_);
          Deadline d(self->ex_, self->impl_->config.upgrade_timeout, [raw] { raw->close(); });
          up = co_await upgrade(raw, self->impl_->noise_identity, false, expected, self->ex_);
        }
        if (!up) {
          raw->close();
          emit(self, &self->impl_->listeners, IncomingConnectionError{remote, remote, up.error()});
          co_return;
        }
        if (auto r = self->establish(std::move(up->session), up->peer, remote, false); !r)
          emit(self, &self->impl_->listeners, IncomingConnectionError{remote, remote, r.error()});
      },
      FaultReporter(impl_->config.fault_log, [remote] { return "incoming circuit from " + remote.to_string(); },
                    [raw] { raw->close(); }));
}

void Swarm::close_connection(ConnectionId id) {
  auto it = impl_->connections.find(id);
  if (it == impl_->connections.end()) return;
  auto session = it->second->session;
  // go_away comes first so the peer is told to open no new streams; the record leaves the map once
  // the session reports its close to on_connection_closed.
  session->go_away();
  session->close("closed by us");
}

void Swarm::hold_connection(ConnectionId id, bool hold) {
  if (auto it = impl_->connections.find(id); it != impl_->connections.end()) {
    it->second->held = hold;
    // Refreshing last_active restarts the idle countdown from the moment of holding or releasing.
    it->second->last_active = Clock::now();
  }
}

std::optional<Multiaddr> Swarm::remote_address(ConnectionId id) const {
  auto it = impl_->connections.find(id);
  if (it == impl_->connections.end()) return std::nullopt;
  return it->second->remote;
}

// Resolves a DNS name if needed and tries endpoints in order, each with one deadline covering
// connect, upgrade and a possible second connection; the first upgraded connection is established,
// a failure after connecting ends the dial, and otherwise the last connect error is returned.
Task<util::Status> Swarm::dial_task(Multiaddr address, TcpTarget target, std::optional<PeerId> expected,
                                    DialKind kind, DialRole role) {
  auto self = shared_from_this();
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (target.endpoint) {
    endpoints.push_back(*target.endpoint);
  } else {
    asio::ip::tcp::resolver resolver(ex_);
    auto [ec, results] = co_await resolver.async_resolve(target.dns_name, std::to_string(target.port), use_tuple);
    if (ec) co_return util::fail("cannot resolve " + target.dns_name + ": " + ec.message());
    for (const auto& r : results) {
      auto ep = r.endpoint();
      // /dns4 keeps IPv4 results and /dns6 IPv6 ones; a plain name keeps both.
      if (target.dns_proto == Proto::Dns4 && !ep.address().is_v4()) continue;
      if (target.dns_proto == Proto::Dns6 && !ep.address().is_v6()) continue;
      endpoints.push_back(ep);
    }
    if (endpoints.empty()) co_return util::fail("no address found for " + target.dns_name);
  }
  // The connection the deadline closes: the first one, or the one that replaced it.
  struct Attempt {
    std::shared_ptr<TcpStream> raw;
    bool timed_out = false;
  };
  std::string last_error;
  for (const auto& ep : endpoints) {
    // Shared with the deadline, which closes whichever socket is current when it fires, even after
    // the retry replaced it.
    auto attempt = std::make_shared<Attempt>();
    // One budget for the endpoint, a second connection included.
    Deadline d(ex_, impl_->config.upgrade_timeout, [attempt] {
      attempt->timed_out = true;
      if (attempt->raw) attempt->raw->close();
    });
    bool reuse_port = true;
    for (;;) {
      attempt->raw = std::make_shared<TcpStream>(asio::ip::tcp::socket(ex_));
      // Yields true when the socket was bound to a listener's port, false when it used an
      // ephemeral one.
      auto connected = co_await connect(*attempt->raw, ep, reuse_port);
      if (!connected) {
        last_error = attempt->timed_out ? "dial timed out" : connected.error();
        break;
      }
      bool identified = false;
      auto up = co_await upgrade(attempt->raw, impl_->noise_identity, role == DialRole::Initiator, expected, ex_,
                                 &identified);
      // A dial-back is passed as a probe, so establish counts it above the per-peer limit.
      if (up) co_return establish(std::move(up->session), up->peer, address, true, kind == DialKind::DialBack);
      attempt->raw->close();
      // A neighbour that dialled us from its listen port at the same moment as we dialled
      // it from ours made the SYNs cross: TCP's simultaneous open joined both dials into
      // one connection on which both ends act as the dialler, and the handshake fails
      // before either learns who the other is. The same dial from an ephemeral port meets
      // its listener. Hole punches cross on purpose and have their roles set; a deadline
      // or a peer that proved to be someone else gets nothing from a second try.
      const bool crossed = *connected && !identified && !attempt->timed_out && kind == DialKind::Ordinary;
      // Retried once: the second pass asks for an ephemeral port, so connect yields false and
      // crossed cannot hold again.
      if (crossed && reuse_port) {
        reuse_port = false;
        continue;
      }
      co_return util::fail(attempt->timed_out ? "connection upgrade timed out" : up.error());
    }
  }
  co_return util::fail(last_error);
}

// Binds to the first listener of the same family, skipping a specific listener whose loopback-ness
// differs from the remote's; yields true when that bind was used.
Task<util::Result<bool>> Swarm::connect(TcpStream& raw, const asio::ip::tcp::endpoint& remote, bool reuse_port) {
  auto& socket = raw.socket();
  // Prefer the port of a listener of the same family, so the peer observes our listen port.
  std::optional<asio::ip::tcp::endpoint> local;
  for (const auto& [id, l] : impl_->tcp_listeners) {
    if (!reuse_port) break;  // an ephemeral port was asked for
    if (l.local.address().is_v4() != remote.address().is_v4()) continue;
    if (!l.local.address().is_unspecified() && l.local.address().is_loopback() != remote.address().is_loopback())
      continue;
    local = l.local;
    break;
  }
  std::error_code ec;
  if (local) {
    socket.open(remote.protocol(), ec);
    if (!ec) socket.set_option(asio::ip::tcp::socket::reuse_address(true), ec);
    if (!ec) set_port_reuse(socket);
    if (!ec) socket.bind(*local, ec);
    if (!ec) {
      auto [cec] = co_await socket.async_connect(remote, use_tuple);
      if (!cec) {
        raw.connected();
        co_return true;
      }
      // A refusal or an abort by the deadline ends the dial; other failures fall back to an
      // ephemeral port.
      if (cec == asio::error::connection_refused || cec == asio::error::operation_aborted)
        co_return util::fail(cec.message());
    }
    // The port is taken for this peer (or cannot be bound): fall back to an ephemeral one.
    socket.close(ec);
  }
  // An unopened socket is opened by async_connect, taking an ephemeral port.
  auto [cec] = co_await socket.async_connect(remote, use_tuple);
  if (cec) co_return util::fail(cec.message());
  raw.connected();
  co_return false;
}

// A refusal closes the session with its reason and returns it as the error.
util::Status Swarm::establish(std::shared_ptr<yamux::Session> session, const PeerId& peer, const Multiaddr& remote,
                              bool dialer, bool probe) {
  const auto& lim = impl_->config.limits;
  // A dial-back, ours or one we asked a server for, is closed as soon as it stands.
  const bool dial_back = probe || (!dialer && impl_->dial_back_expected.count(peer));
  auto refuse = [&](std::string error) -> util::Status {
    session->close(error);
    return util::fail(std::move(error));
  };
  if (impl_->shut_down) return refuse("swarm is shut down");
  // However it was reached (an address that leads back here), a connection to
  // ourselves is no peer.
  if (peer == local_peer_id()) return refuse("refusing a connection to ourselves");
  // The first direct connection to a peer reached only through relays replaces them
  // (they close once it stands), so it fits above the limit: two nodes that met through
  // a relay by dialling each other at once hold two relayed connections, and a hole
  // punch refused for that would leave them relayed for good.
  const bool replaces_relayed = !is_relayed(remote) && connection_count(peer) > 0 && !has_direct_connection(peer);
  // Example: limit 1, one relayed connection and a new direct one: replaces_relayed raises the bar
  // to 2, and 1 >= 2 is false, so it is accepted; a dial-back would raise it once more.
  if (lim.max_established_per_peer &&
      connection_count(peer) >= *lim.max_established_per_peer + (dial_back ? 1 : 0) + (replaces_relayed ? 1 : 0))
    return refuse(limit_error(*lim.max_established_per_peer, "established connections per peer"));
  if (lim.max_established_total && connection_count() >= *lim.max_established_total)
    return refuse(limit_error(*lim.max_established_total, "established connections"));
  ConnectionId id = impl_->next_connection++;
  auto conn = std::make_shared<Connection>(id, peer, remote, dialer, session, ex_);
  // Recorded before the session starts, so its close callback can always find the record.
  impl_->connections[id] = conn;
  std::weak_ptr<Swarm> weak = shared_from_this();
  auto describe = [id, peer] { return "connection " + std::to_string(id) + " to " + peer.to_base58(); };
  const FaultLog& log = impl_->config.fault_log;
  session->start(
      [weak, id](const std::string& reason) {
        if (auto self = weak.lock()) self->on_connection_closed(id, reason);
      },
      [log, describe](const std::string& line) { write_fault(log, describe() + ": " + line); });
  // The count carried in the event includes this connection.
  EMIT((ConnectionEstablished{peer, id, remote, dialer, connection_count(peer)}));
  auto self = shared_from_this();
  std::weak_ptr<yamux::Session> ws = session;
  // On an internal failure of the accept loop the session is closed, which removes the connection
  // through its close callback.
  asio::co_spawn(ex_, accept_streams(self, conn), FaultReporter(log, describe, [ws] {
                   if (auto s = ws.lock()) s->close("internal error while accepting streams");
                 }));
  arm_idle_timer(conn);
  return {};
}

// Fires at last_active plus idle_timeout; the connection closes only with no keep-alive streams,
// not held and idle that long, otherwise the timer is armed again. Example: timeout 10 s, a stream
// ended at 3 s: the wait for 10 s finds last_active at 3 s and re-arms for 13 s.
void Swarm::arm_idle_timer(const std::shared_ptr<Connection>& conn) {
  auto due = conn->last_active + impl_->config.idle_timeout;
  conn->idle_timer.expires_at(due);
  std::weak_ptr<Swarm> weak = shared_from_this();
  std::weak_ptr<Connection> wc = conn;
  conn->idle_timer.async_wait([weak, wc](std::error_code ec) {
    auto self = weak.lock();
    auto c = wc.lock();
    // A cancel from on_connection_closed gives ec; the closed flag covers a completion already
    // queued.
    if (ec || !self || !c || c->closed) return;
    if (c->keep_alive_streams == 0 && !c->held &&
        Clock::now() >= c->last_active + self->impl_->config.idle_timeout) {
      c->session->go_away();
      c->session->close("idle connection timed out");
      return;
    }
    // A busy or held connection counts as active now, so it is looked at again a full timeout
    // later.
    if (c->keep_alive_streams > 0 || c->held) c->last_active = Clock::now();
    self->arm_idle_timer(c);
  });
}

void Swarm::close_listener(ListenerId id) {
  auto it = impl_->tcp_listeners.find(id);
  if (it == impl_->tcp_listeners.end()) return;
  std::error_code ec;
  // Closing the acceptor aborts its pending accept, and the accept loop ends because the id is no
  // longer in tcp_listeners.
  it->second.acceptor->close(ec);
  auto addresses = std::move(it->second.addresses);
  impl_->tcp_listeners.erase(it);
  for (const auto& a : addresses) EMIT((ExpiredListenAddr{id, a}));
}

void Swarm::on_connection_closed(ConnectionId id, const std::string& reason) {
  auto it = impl_->connections.find(id);
  // A second report for the same connection finds nothing and does nothing.
  if (it == impl_->connections.end()) return;
  auto conn = it->second;
  impl_->connections.erase(it);
  conn->closed = true;
  conn->idle_timer.cancel();
  // The count is taken after the erase, so it is the peer's remaining connections.
  EMIT((ConnectionClosed{conn->peer, id, conn->remote, conn->dialer, connection_count(conn->peer), reason}));
}

Task<void> Swarm::accept_streams(std::shared_ptr<Swarm> self, std::shared_ptr<Connection> conn) {
  for (;;) {
    auto s = co_await conn->session->accept();
    // Ends when the session stops accepting, as when closed; each stream runs in its own
    // coroutine.
    if (!s) co_return;
    std::weak_ptr<yamux::Stream> ws = *s;
    asio::co_spawn(self->ex_, self->handle_inbound(self, conn, *s),
                   FaultReporter(
                       self->impl_->config.fault_log,
                       [id = conn->id, peer = conn->peer] {
                         return "inbound stream on connection " + std::to_string(id) + " to " + peer.to_base58();
                       },
                       [ws] {
                         if (auto st = ws.lock()) st->close();
                       }));
  }
}

Task<void> Swarm::handle_inbound(std::shared_ptr<Swarm> self, std::shared_ptr<Connection> conn,
                                 std::shared_ptr<yamux::Stream> s) {
  std::vector<std::string> protocols;
  // Offers every protocol registered at this moment.
  for (const auto& [p, h] : self->impl_->handlers) protocols.push_back(p);
  util::Result<std::string> agreed = util::fail("");
  {
    Deadline d(self->ex_, self->impl_->config.negotiation_timeout, [s] { s->close(); });
    agreed = co_await multistream::select_inbound(*s, protocols);
  }
  if (!agreed) {
    s->close();
    co_return;
  }
  auto it = self->impl_->handlers.find(*agreed);
  if (it == self->impl_->handlers.end()) {  // removed while we negotiated
    s->close();
    co_return;
  }
  auto handler = it->second;
  // Built only after negotiation succeeded, so only negotiated streams count toward keep-alive.
  auto stream = std::make_shared<Stream>(s, *agreed, conn->peer, conn);
  co_await handler(std::move(stream));
}

Task<util::Result<std::shared_ptr<Stream>>> Swarm::open_stream(const PeerId& peer, std::vector<std::string> protocols) {
  auto self = shared_from_this();
  std::shared_ptr<Connection> conn;
  // Takes the first open connection, then a direct one replaces a relayed choice; among direct
  // ones the lowest ConnectionId stays.
  for (const auto& [id, c] : impl_->connections)
    if (c->peer == peer && !c->session->closed() && (!conn || (is_relayed(conn->remote) && !is_relayed(c->remote))))
      conn = c;
  if (!conn) co_return util::fail("not connected to " + peer.to_base58());
  auto s = conn->session->open_stream();
  if (!s) co_return util::fail(s.error());
  auto stream = *s;
  util::Result<std::string> agreed = util::fail("");
  {
    Deadline d(ex_, impl_->config.negotiation_timeout, [stream] { stream->close(); });
    agreed = co_await multistream::select_outbound(*stream, protocols);
  }
  if (!agreed) {
    stream->close();
    co_return util::fail(agreed.error());
  }
  co_return std::make_shared<Stream>(stream, *agreed, peer, conn);
}

Task<util::Result<std::shared_ptr<Stream>>> Swarm::open_stream(const PeerId& peer, std::string protocol) {
  std::vector<std::string> protocols;
  protocols.push_back(std::move(protocol));
  co_return co_await open_stream(peer, std::move(protocols));
}

void Swarm::disconnect(const PeerId& peer) {
  // Collected before closing, so the map is not walked while sessions close.
  std::vector<std::shared_ptr<Connection>> matching;
  for (const auto& [id, c] : impl_->connections)
    if (c->peer == peer) matching.push_back(c);
  for (auto& c : matching) {
    c->session->go_away();
    c->session->close("disconnected by us");
  }
}

// A second call only posts on_flushed; the first closes listeners and sessions and calls
// on_flushed once every session has closed.
void Swarm::shutdown(std::function<void()> on_flushed) {
  if (impl_->shut_down) {
    if (on_flushed) asio::post(ex_, std::move(on_flushed));
    return;
  }
  // Set first, so accept loops, new dials, accepted circuits and establish all refuse from now on.
  impl_->shut_down = true;
  for (auto& [id, l] : impl_->tcp_listeners) {
    std::error_code ec;
    l.acceptor->close(ec);
  }
  impl_->tcp_listeners.clear();
  std::vector<std::shared_ptr<yamux::Session>> sessions;
  for (auto& [id, c] : impl_->connections) sessions.push_back(c->session);
  for (auto& s : sessions) s->close("swarm shut down");
  if (on_flushed) {
    // The caller is told once, even when waiting for the sessions failed.
    auto done = std::make_shared<std::function<void()>>(std::move(on_flushed));
    // exchange empties the stored function, so the normal path and the fault path together call it
    // at most once.
    auto once = [done] {
      if (auto f = std::exchange(*done, {})) f();
    };
    asio::co_spawn(
        ex_,
        [sessions = std::move(sessions), once]() -> Task<void> {
          for (const auto& s : sessions) co_await s->wait_closed();
          once();
        },
        FaultReporter(impl_->config.fault_log, [] { return std::string("swarm shutdown"); }, once));
  }
}

// ---- Runtime ----

Runtime::Runtime(std::size_t workers, const std::string& thread_name) : work_(asio::make_work_guard(io_)) {
  // The work guard keeps run() from returning while there is no work, so workers wait until
  // stop().
  for (std::size_t i = 0; i < workers; ++i) threads_.push_back(util::spawn_thread(thread_name, [this] { io_.run(); }));
}

Runtime::~Runtime() { stop(); }

// Dropping the guard and stopping the context make every run() return; the threads are joined and
// cleared, so a second call has nothing left to join.
void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace kelvo::net
