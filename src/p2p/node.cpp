// The full node: start-up, the event loop and publishing.
#include "p2p/node.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include "p2p/fill.h"
#include <future>
#include <random>
#include <set>
#include <system_error>

#include "net/ping.h"
#include "p2p/bootstrap.h"
#include "p2p/connectivity.h"
#include "p2p/pow.h"
#include "p2p/pow_pool.h"
#include "p2p/redial.h"
#include "p2p/signing.h"
#include "p2p/workers.h"
#include "p2p/turn_loop.h"
#include "store/log.h"
#include "util/result.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::p2p {

namespace {
// Every log line of this file goes through here, and the same function is handed to Connectivity
// as its logger.
void log(const std::string& message) { store::log_line(message); }
// Length after trimming white space, so a text made only of spaces or newlines counts as empty
// against the minimum sizes checked in drain.
std::size_t trimmed_size(std::string_view s) { return util::trim_white_space(s).size(); }
}  // namespace

// The order is relied on elsewhere: drain and finish_inference index topics_ by position, with 0
// for inferences, 1 for queries, 2 for responses and 3 for tombstones.
Topics node_topics() {
  return {std::string(TOPIC_INFERENCES), std::string(TOPIC_QUERIES), std::string(TOPIC_RESPONSES),
          std::string(TOPIC_TOMBSTONES)};
}

// ---- addresses ----

std::optional<net::PeerId> first_p2p(const net::Multiaddr& address) {
  // Only the first /p2p component is used and any later one is ignored; an address with none gives
  // nullopt.
  for (const auto& c : address.components())
    if (c.proto == net::Proto::P2p) return net::PeerId::from_bytes(c.value);
  return std::nullopt;
}

// ---- behaviour ----

util::Result<NodeBehaviour> build_node_behaviour(asio::any_io_executor strand, const net::Keypair& key) {
  // The whole configuration is filled in before the host exists, and each NAT member is then
  // created on the host's swarm. An exception from any constructor becomes a failed Result. mDNS
  // reports its own failure through a Result, and that failure also ends the build.
  net::ProtocolHostConfig c;
  c.identify = {std::string(IDENTIFY_PROTOCOL_VERSION), std::string(NODE_AGENT_VERSION)};
  c.verify_thread_name = std::string(VERIFY_THREAD_NAME);
  // A network task that ends by an exception is written to the node's log.
  c.swarm.fault_log = [](const std::string& line) { log("[Kelvo P2P] " + line); };
  c.gossipsub.max_transmit_size = MAX_GOSSIP_BYTES;
  c.kad.protocol = std::string(KAD_PROTOCOL);
  // Connection limits in the order pending incoming, pending outgoing, per peer, established.
  c.swarm.limits = {NODE_MAX_PENDING_INCOMING, NODE_MAX_PENDING_OUTGOING, NODE_MAX_PER_PEER, NODE_MAX_ESTABLISHED};
  c.swarm.idle_timeout = IDLE_CONNECTION_TIMEOUT;
  try {
    NodeBehaviour b;
    b.host = net::ProtocolHost::create(std::move(strand), key, c);
    // Each of the NAT services below is created on the same swarm of the host.
    auto swarm = b.host->swarm;
    b.autonat = net::autonat::Service::create(swarm);
    b.dcutr = net::dcutr::Service::create(swarm);
    b.relay_client = net::relay::Client::create(swarm);
    b.upnp = net::upnp::Service::create(swarm);
    auto mdns = net::mdns::Service::create(swarm);
    if (!mdns) return util::fail(mdns.error());
    b.mdns = std::move(*mdns);
    // Identify then announces the AutoNAT and DCUtR protocol ids next to the host's own ones.
    advertise_protocols(b.host, {std::string(net::autonat::PROTOCOL_ID), std::string(net::dcutr::PROTOCOL_ID)});
    return b;
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

// start calls this only after every event listener is attached, so events raised while these
// services start up are queued rather than missed.
void start_nat_members(NodeBehaviour& b) {
  b.relay_client->start();
  b.autonat->start();
  b.dcutr->start();
  b.upnp->start();
  b.mdns->start();
}

// The identify callback holds only a weak pointer, so the host is not kept alive by a callback
// stored in its own identify member. Once the host is gone it answers with an empty list.
// Otherwise it builds the list on each call, so protocols the host gains later are announced too.
void advertise_protocols(const std::shared_ptr<net::ProtocolHost>& host, std::vector<std::string> extra) {
  std::weak_ptr<net::ProtocolHost> weak = host;
  host->identify->set_protocols([weak, extra = std::move(extra)] {
    auto h = weak.lock();
    if (!h) return std::vector<std::string>{};
    auto out = h->protocols();
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  });
}

// True when any TCP component of the address carries the given port.
bool has_tcp_port(const net::Multiaddr& address, std::uint16_t port) {
  for (const auto& c : address.components())
    if (c.proto == net::Proto::Tcp && c.port() == port) return true;
  return false;
}

// ---- publishing ----

namespace {
// Done: the record went out. Dropped: a duplicate that needs nothing more. Retryable: no mesh peer
// could take it yet. Fatal: anything else.
enum class Class { Done, Dropped, Retryable, Fatal };
Class classify(const net::gossipsub::PublishOutcome& o) {
  using K = net::gossipsub::PublishOutcome::Kind;
  switch (o.kind) {
    case K::Published:
      return Class::Done;
    case K::Duplicate:
      return Class::Dropped;
    case K::NoPeersSubscribed:
    case K::AllQueuesFull:
      return Class::Retryable;
    case K::Other:
      break;
  }
  // Reached for Other and for any kind value not listed above.
  return Class::Fatal;
}
}  // namespace

// On the first retryable failure the record gets its first-attempt time and is queued silently.
// Later failures queue it again with a log line while it is within RETRY_WINDOW of that time, and
// after that it is given up. For example, with a window W and a first attempt at t, a failure at
// t+W-1 ms queues it again and one at t+W drops it. A stamp later than now counts as still inside
// the window, so the subtraction is never negative.
void publish_or_queue(net::gossipsub::Service& gossipsub, std::deque<OutgoingRecord>& retry_queue,
                      OutgoingRecord record, SteadyTime now) {
  const auto outcome = gossipsub.publish(record.topic, record.payload);
  switch (classify(outcome)) {
    case Class::Done:
    case Class::Dropped:
      return;
    case Class::Retryable:
      if (!record.first_attempt) {
        record.first_attempt = now;
        retry_queue.push_back(std::move(record));
      } else if (now < *record.first_attempt || now - *record.first_attempt < RETRY_WINDOW) {
        log(fill("[Kelvo P2P] publish deferred (mesh settling): {}", outcome.name()));
        retry_queue.push_back(std::move(record));
      } else {
        log(fill("[Kelvo P2P] publish abandoned after retry window: {}", outcome.name()));
      }
      return;
    case Class::Fatal:
      log(fill("[Kelvo P2P] publish failed (non-retryable): {}", outcome.name()));
      return;
  }
}

// Example: a retry queue of a, b, c pushes c, then b, then a to the front, which leaves a, b, c in
// their original order ahead of the records already waiting.
void retry_pending(std::deque<OutgoingRecord>& retry_queue, SendQueue& send_queue) {
  // From the back, so that the records keep their order at the front of their lanes.
  while (!retry_queue.empty()) {
    send_queue.push_front(std::move(retry_queue.back()));
    retry_queue.pop_back();
  }
}

// The lane is read before the record is moved into push. When push evicts the oldest record
// because the queue is full, the evicted record is returned and logged with the kind of the pushed
// record's lane and the evicted record's topic.
void enqueue_record(SendQueue& queue, OutgoingRecord record) {
  const SendLane lane = record.lane;
  if (auto dropped = queue.push(std::move(record))) {
    const std::string kind = lane == SendLane::Inference   ? "inference"
                             : lane == SendLane::Tombstone ? "tombstone"
                                                           : "query or response";
    log(p2p::fill("[Kelvo P2P] send queue full: dropped the oldest {} ({})", kind, dropped->topic));
  }
}

// ---- the node ----

namespace {

using LoopEvent = std::variant<net::SwarmEvent, NodeBehaviourEvent>;

// Stopping: how long the port mappings' deletion and the connections' last frames may take.
constexpr std::chrono::milliseconds UPNP_SHUTDOWN_WAIT{1000};
// The longest wait for the swarm to report that its connections have closed.
constexpr std::chrono::milliseconds SWARM_SHUTDOWN_WAIT{300};
// wait_for checks its flag once per step. UPNP_SHUTDOWN_WAIT therefore allows at most 100 checks,
// and a wait ends within one step of its flag being set.
constexpr std::chrono::milliseconds SHUTDOWN_POLL{10};

// The loop's sources: its periodic timers in this order, then the event queue, then the
// flags, then the alarms. Only the protocol's own slow timers tick for ever; the rest
// wake the loop only when they have work, so an idle node sleeps.
enum Tick : std::size_t { REBOOTSTRAP, RERESOLVE, STATUS };
// SEND: the send queue's next record may leave. DRAIN: the application handed records
// over (or asked the node to stop).
enum Flag : std::size_t { SEND_FLAG, DRAIN_FLAG, FLAG_COUNT };
// RETRY: records wait for the mesh. CONNECTIVITY: an event came, or a redial, relay
// retry or walk falls due. PRUNE: rate windows of quiet sources may be forgotten.
enum Alarm : std::size_t { RETRY_ALARM, CONNECTIVITY_ALARM, PRUNE_ALARM, ALARM_COUNT };
// After an event, the connectivity looks again within this long (events come in runs).
constexpr std::chrono::milliseconds CONNECTIVITY_SETTLE{50};

// Owns the whole node state, and every member is used on the executor ex_ only. Work that starts
// elsewhere, such as worker jobs, proof results, bell rings and timer callbacks, comes back
// through asio::post guarded by alive_. The constructor only stores the channel ends; run builds
// everything else.
class FullNode {
 public:
  FullNode(P2pNodeEnds ends, AnswerScreen may_serve, store::StoreHandle store)
      : ends_(std::move(ends)), may_serve_(std::move(may_serve)), store_(std::move(store)) {}
  // The bell's callback is cleared before alive_ is reset. Resetting it expires every weak pointer
  // held by posted handlers and the send timer, so those handlers return without touching the
  // destroyed node.
  ~FullNode() {
    // However the loop ended, no later ring may reach this node's strand.
    if (ends_.bell) ends_.bell->answer_with({});
    alive_.reset();
  }

  net::Task<void> run();

 private:
  bool start();
  net::Task<void> loop();
  net::Task<void> shut_down();
  void run_branch(std::size_t branch);
  void resolve_bootstrap(bool at_start);
  void on_bootstrap_resolved(const BootstrapAddrs& found, bool at_start);
  void drain();
  void after_turn();
  void finish_inference(SwarmInferenceMessage m);
  void send(OutgoingRecord record);
  void send_due();
  void arm_send_timer();
  void log_status();
  void on_connectivity_event(const NodeBehaviourEvent& e);
  void note_listen_addr(const std::string& text);
  void on_swarm_event(const net::SwarmEvent& e);
  void push(LoopEvent e);
  // Runs f on the node's strand while the node lives, as a turn of its own.
  template <class F>
  void on_strand(F f);
  void offload(std::function<OnLoop()> job);
  NodeContext context();
  std::string status_text(const net::Multiaddr& address) const;

  P2pNodeEnds ends_;
  AnswerScreen may_serve_;
  store::StoreHandle store_;
  asio::any_io_executor ex_;
  // Only the lifetime of this pointer matters, because the handlers check whether their weak
  // copies have expired. The bool itself is never read.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Created in start before any listener is attached. Its source indices are the ticks, then the
  // event queue, then the flags, then the alarms.
  std::unique_ptr<TurnLoop<LoopEvent>> loop_;
  NodeIdentity identity_;
  std::string own_peer_id_;
  NodeBehaviour behaviour_;
  Topics topics_ = node_topics();
  // Inbound rate windows per peer, filled by handle_behaviour_event through NodeContext. Windows
  // older than RATE_WINDOW_MAX_AGE are erased on PRUNE_ALARM.
  std::map<net::PeerId, RateWindow> peer_rate_windows_;
  // Keys used to verify a peer's records. A peer's entry is erased when its last connection
  // closes.
  std::map<net::PeerId, net::PublicKey> peer_keys_;
  SendQueue send_queue_;
  // Records that failed retryably. On RETRY_ALARM they go back to the front of send_queue_.
  std::deque<OutgoingRecord> retry_queue_;
  std::optional<asio::steady_timer> send_timer_;
  // Keeps at most one wait pending on send_timer_. It is cleared in the timer's callback, whether
  // the wait ended or was cancelled.
  bool send_timer_armed_ = false;
  std::set<std::string> announced_listen_addrs_;
  // Counts RERESOLVE ticks so that the first one, which falls at start-up, can be skipped.
  std::uint64_t reresolve_ticks_ = 0;
  SteadyClock::duration max_lateness_{};  // since the last status line
  SteadyTime started_ = SteadyClock::now();   // the loop's timers count from here
  // Set by drain once a stop is requested. loop then ends after the current turn, and after_turn
  // arms nothing more.
  bool stopping_ = false;
  // Bootstrap, redialling, NAT and relays.
  std::optional<Connectivity> connectivity_;
  // Declared last, so they stop (and their threads finish with the node's keys) first.
  std::unique_ptr<Workers> workers_;
  // Runs the proof-of-work searches for inferences that arrive from the application without a
  // proof.
  std::unique_ptr<PowPool> pow_;
};

// Events are only queued here; they are handled later in a turn of loop, through take_event in
// run_branch.
void FullNode::push(LoopEvent e) { loop_->push(std::move(e)); }

template <class F>
void FullNode::on_strand(F f) {
  // The weak copy lets the posted handler see whether the node is gone. after_turn runs afterwards
  // because this handler is outside loop's own dispatch, so whatever f queued still gets its
  // alarms and its send timer armed.
  asio::post(ex_, [this, weak = std::weak_ptr<bool>(alive_), f = std::move(f)]() mutable {
    if (weak.expired()) return;
    f();
    after_turn();
  });
}

// The job runs on a worker thread and must not touch node state. What it returns is run on the
// strand with a fresh context. An exception from the job is logged and the record is dropped, and
// an empty result means there is nothing left to do. When post returns false because the workers
// are full, the record is lost.
void FullNode::offload(std::function<OnLoop()> job) {
  const bool queued = workers_->post([this, job = std::move(job)] {
    OnLoop then;
    try {
      then = job();
    } catch (const std::exception& e) {
      log(fill("[Kelvo P2P] record handling failed: {}", e.what()));
      return;
    }
    if (!then) return;
    on_strand([this, then = std::move(then)] {
      NodeContext ctx = context();
      then(ctx);
      // What it queued leaves now, not at some later turn.
      send_due();
    });
  });
  if (!queued) log("[Kelvo P2P] dropped a record: the node's workers are full");
}

// Built anew for each use from references to the node's members. ctx.offload lets the handlers
// that receive it push blocking work, such as verification or signing, onto the workers.
NodeContext FullNode::context() {
  NodeContext ctx{behaviour_,        own_peer_id_,       identity_.keypair,
                  peer_rate_windows_, peer_keys_,         send_queue_,
                  topics_,           ends_.received_inferences, ends_.received_tombstones,
                  *ends_.received_responses, may_serve_,         INBOUND_RATE_LIMIT};
  ctx.offload = [this](std::function<OnLoop()> job) { offload(std::move(job)); };
  ctx.store = store_;
  return ctx;
}

net::Task<void> FullNode::run() {
  // Taking the executor from the coroutine makes every timer, post and the turn loop use the
  // strand that run_p2p_service was spawned on.
  ex_ = co_await asio::this_coro::executor;
  // When start fails, neither the loop nor shut_down runs, and the coroutine simply ends.
  if (!start()) co_return;
  co_await loop();
  co_await shut_down();
}

bool FullNode::start() {
  // Loaded before anything else, because the peer id goes into the status and the keypair builds
  // the swarm.
  identity_ = load_or_create_identity();
  own_peer_id_ = identity_.peer_id().to_base58();
  if (!ends_.status->broken()) ends_.status->write([&](P2pStatus& s) { s.peer_id = own_peer_id_; });
  log(fill("[Kelvo P2P] node started \u2014 peer id: {}", own_peer_id_));

  auto built = build_node_behaviour(ex_, identity_.keypair);
  if (!built) {
    log(fill("[Kelvo P2P] Failed to construct swarm: {}", built.error()));
    return false;
  }
  behaviour_ = std::move(*built);
  // Connectivity reports each listen address it learns through note_listen_addr, which removes
  // repeats.
  connectivity_.emplace(behaviour_, identity_.peer_id(), log, [this](const std::string& a) { note_listen_addr(a); });
  workers_ = std::make_unique<Workers>();
  pow_ = std::make_unique<PowPool>();
  send_timer_.emplace(ex_);
  // The timers start here, so their first ticks fall due right after the start-up; the
  // first drain takes what the application handed over before the node ran.
  started_ = SteadyClock::now();
  // The periods are given in Tick order, so sources 0, 1 and 2 are REBOOTSTRAP, RERESOLVE and
  // STATUS.
  loop_ = std::make_unique<TurnLoop<LoopEvent>>(
      ex_, std::vector<SteadyClock::duration>{REBOOTSTRAP_PERIOD, RERESOLVE_PERIOD, STATUS_PERIOD}, FLAG_COUNT,
      ALARM_COUNT);
  // Raised once now so that the first turn picks up whatever the application queued before the
  // node ran.
  loop_->raise(DRAIN_FLAG);
  // The bell may ring from any thread. It only posts to the strand, and the flag is raised there
  // only while the node is alive.
  if (ends_.bell) ends_.bell->answer_with([this, weak = std::weak_ptr<bool>(alive_), ex = ex_] {
    asio::post(ex, [this, weak] {
      if (!weak.expired()) loop_->raise(DRAIN_FLAG);
    });
  });
  // Every listener below only pushes the event. All handling happens later in a turn of the loop,
  // never inside a library callback.
  behaviour_.swarm().add_event_listener([this](const net::SwarmEvent& e) { push(e); });
  behaviour_.gossipsub().set_event_handler([this](const net::gossipsub::Event& e) {
    if (const auto* m = std::get_if<net::gossipsub::MessageEvent>(&e))
      push(NodeBehaviourEvent(GossipMessage{m->source, m->topic, m->data}));
    else if (const auto* s = std::get_if<net::gossipsub::SubscribedEvent>(&e))
      push(NodeBehaviourEvent(GossipSubscribed{s->peer, s->topic}));
  });
  behaviour_.identify().add_received_listener([this](const net::PeerId& peer, const net::identify::Info& info) {
    push(NodeBehaviourEvent(IdentifyReceived{peer, info}));
  });
  behaviour_.kademlia().set_event_handler([this](const net::kad::Event& e) { push(NodeBehaviourEvent(e)); });
  behaviour_.autonat->add_event_listener([this](const net::autonat::Event& e) { push(NodeBehaviourEvent(e)); });
  behaviour_.dcutr->add_event_listener([this](const net::dcutr::Outcome& e) { push(NodeBehaviourEvent(e)); });
  behaviour_.relay_client->add_event_listener([this](const net::relay::ClientEvent& e) { push(NodeBehaviourEvent(e)); });
  behaviour_.upnp->add_event_listener([this](const net::upnp::Event& e) { push(NodeBehaviourEvent(e)); });
  behaviour_.mdns->add_event_listener([this](const net::mdns::Event& e) { push(NodeBehaviourEvent(e)); });
  // Started only after all listeners are attached.
  start_nat_members(behaviour_);

  for (const auto& t : topics_) behaviour_.gossipsub().subscribe(t);

  // The fixed port is tried first. If binding it fails, port 0 lets the operating system choose an
  // ephemeral port.
  const std::uint16_t port = listen_port();
  const std::string fixed = fill("/ip4/0.0.0.0/tcp/{}", port);
  // The text is formatted from a port number, so it always parses and the result is dereferenced
  // directly.
  if (auto l = behaviour_.swarm().listen(*net::Multiaddr::parse(fixed)); l) {
    log(fill("[Kelvo P2P] listening on {}", fixed));
  } else {
    log(fill("[Kelvo P2P] fixed port {} unavailable ({}); falling back to ephemeral", port, l.error()));
    if (auto e = behaviour_.swarm().listen(*net::Multiaddr::parse("/ip4/0.0.0.0/tcp/0")); !e)
      log(fill("[Kelvo P2P] Failed to listen: {}", e.error()));
  }
  // at_start true: the result is logged by its source and followed by a Kademlia bootstrap.
  resolve_bootstrap(true);
  return true;
}

// The list download (up to 3 s) and its cache write run on a worker.
void FullNode::resolve_bootstrap(bool at_start) {
  // The worker only resolves the list; the result is applied on the strand through on_strand.
  const bool queued = workers_->post([this, at_start] {
    BootstrapAddrs found = resolve_bootstrap_addrs();
    on_strand([this, found = std::move(found), at_start] { on_bootstrap_resolved(found, at_start); });
  });
  if (!queued) log("[Kelvo P2P] bootstrap resolve skipped: the node's workers are full");
}

// Every result replaces the bootstrap set and arms the connectivity alarm. A later re-resolve only
// dials with false and logs nothing. At start-up the source is logged, and unless there is none,
// the node dials with true and starts a Kademlia bootstrap query.
void FullNode::on_bootstrap_resolved(const BootstrapAddrs& found, bool at_start) {
  connectivity_->set_bootstrap(found.addrs);
  // Peers of the new list that are not connected are redialled from the next look on.
  loop_->arm_by(CONNECTIVITY_ALARM, SteadyClock::now() + CONNECTIVITY_SETTLE);
  if (!at_start) {
    connectivity_->dial_bootstrap(false);
    return;
  }
  const std::size_t n = found.addrs.size();
  switch (found.source) {
    case BootstrapSource::Env:
      log(fill("[Kelvo P2P] bootstrap: {} address(es) from KELVO_BOOTSTRAP_PEERS", n));
      break;
    case BootstrapSource::Embedded:
      log(fill("[Kelvo P2P] bootstrap: {} embedded address(es)", n));
      break;
    case BootstrapSource::Remote:
      log(fill("[Kelvo P2P] bootstrap: {} address(es) from {}", n, bootstrap_list_url()));
      break;
    case BootstrapSource::Cache:
      log(fill("[Kelvo P2P] bootstrap: {} address(es) from local cache (remote unreachable)", n));
      break;
    case BootstrapSource::None:
      log("[Kelvo P2P] no bootstrap addresses available (env/embedded/remote/cache all empty) \u2014 running solo; "
          "LAN peers still discoverable via mDNS");
      break;
  }
  if (found.source != BootstrapSource::None) {
    connectivity_->dial_bootstrap(true);
    auto& kad = behaviour_.kademlia();
    if (auto b = kad.node().bootstrap(); b)
      log("[Kelvo P2P] Kademlia bootstrap query started");
    else
      log(fill("[Kelvo P2P] Kademlia bootstrap not possible yet: {}", b.error()));
    // dispatch runs whether or not the query could start.
    kad.dispatch();
  }
}

net::Task<void> FullNode::loop() {
  while (!stopping_) {
    // Waits until a source is ready and returns its index.
    const std::size_t branch = co_await loop_->next();
    // One faulty event or record must not end the node.
    try {
      run_branch(branch);
      // When run_branch throws, after_turn is skipped for this turn, and the next turn arms the
      // alarms again.
      after_turn();
    } catch (const std::exception& e) {
      log(fill("[Kelvo P2P] event handling failed: {}", e.what()));
    }
  }
}

// The loop has ended: what is being proved or looked up is abandoned, the port
// mappings are deleted and the connections close, each within its bound.
net::Task<void> FullNode::shut_down() {
  log("[Kelvo P2P] node stopping");
  // Rings from here on no longer raise the drain flag.
  if (ends_.bell) ends_.bell->answer_with({});
  // Proof searches and worker jobs still waiting are abandoned before the network is torn down.
  pow_->stop();
  workers_->stop();
  if (send_timer_) send_timer_->cancel();
  // Polls the flag every SHUTDOWN_POLL until it is set or the bound runs out. Timer errors are
  // captured in ec instead of thrown, so cancellation cannot end shut_down early.
  auto wait_for = [this](std::shared_ptr<bool> done, std::chrono::milliseconds bound) -> net::Task<void> {
    asio::steady_timer pause(ex_);
    for (auto waited = std::chrono::milliseconds(0); !*done && waited < bound; waited += SHUTDOWN_POLL) {
      pause.expires_after(SHUTDOWN_POLL);
      std::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  auto mapped_off = std::make_shared<bool>(false);
  // The flag is shared, so a completion callback that comes after the wait has given up still
  // writes to live memory.
  behaviour_.upnp->shutdown([mapped_off] { *mapped_off = true; });
  co_await wait_for(mapped_off, UPNP_SHUTDOWN_WAIT);
  auto flushed = std::make_shared<bool>(false);
  behaviour_.swarm().shutdown([flushed] { *flushed = true; });
  co_await wait_for(flushed, SWARM_SHUTDOWN_WAIT);
  log("[Kelvo P2P] node stopped");
}

// Flags are compared first, then alarms. Indices below the first alarm that are not flags are
// either a periodic tick (0 to 2) or the event queue.
void FullNode::run_branch(std::size_t b) {
  if (b == loop_->flag_source(SEND_FLAG)) {
    send_due();
    return;
  }
  if (b == loop_->flag_source(DRAIN_FLAG)) {
    drain();
    return;
  }
  // Alarms are the last sources, so any index from the first alarm's onwards is an alarm; b minus
  // that base gives the Alarm value.
  if (b >= loop_->alarm_source(0)) {
    max_lateness_ = std::max(max_lateness_, loop_->last_tick_lateness());
    switch (static_cast<Alarm>(b - loop_->alarm_source(0))) {
      case RETRY_ALARM:
        retry_pending(retry_queue_, send_queue_);
        send_due();
        return;
      case CONNECTIVITY_ALARM:
        connectivity_->tick();
        return;
      case PRUNE_ALARM: {
        const SteadyTime now = SteadyClock::now();
        std::erase_if(peer_rate_windows_, [&](const auto& kv) {
          // A window is forgotten once it is at least RATE_WINDOW_MAX_AGE old. For example, a
          // window started at t goes on the first prune at or after t plus that age.
          return kv.second.window_start <= now && now - kv.second.window_start >= RATE_WINDOW_MAX_AGE;
        });
        return;
      }
      // A count, not a real alarm, so nothing is done.
      case ALARM_COUNT:
        break;
    }
    return;
  }
  max_lateness_ = std::max(max_lateness_, loop_->last_tick_lateness());
  switch (b) {
    case REBOOTSTRAP: {
      auto& kad = behaviour_.kademlia();
      if (auto r = kad.node().bootstrap(); r)
        log("[Kelvo P2P] periodic Kademlia re-bootstrap started");
      else
        log(fill("[Kelvo P2P] periodic re-bootstrap skipped: {}", r.error()));
      kad.dispatch();
      return;
    }
    case RERESOLVE:
      // The first tick falls at the start, which resolves (and dials) on its own.
      if (reresolve_ticks_++ > 0) resolve_bootstrap(false);
      return;
    case STATUS:
      log_status();
      return;
    default: {
      // Any index that is not a tick, flag or alarm is the event queue, which holds at least one
      // event when it is chosen.
      LoopEvent e = loop_->take_event();
      if (auto* s = std::get_if<net::SwarmEvent>(&e)) {
        on_swarm_event(*s);
      } else {
        const auto& be = std::get<NodeBehaviourEvent>(e);
        // Connectivity sees a behaviour event before the protocol handling does.
        on_connectivity_event(be);
        NodeContext ctx = context();
        handle_behaviour_event(be, ctx);
      }
      // Every event leads to a connectivity look within CONNECTIVITY_SETTLE.
      loop_->arm_by(CONNECTIVITY_ALARM, SteadyClock::now() + CONNECTIVITY_SETTLE);
      return;
    }
  }
}

// After every turn: the alarms that have work are armed, the others stay off.
void FullNode::after_turn() {
  // Once stopping, no alarm or send timer is armed, so nothing new wakes the ending loop.
  if (stopping_) return;
  // Retries keep the node's 400 ms beat from its start, as a timer ticking all along
  // would: a record deferred between two beats waits for the next one only.
  if (!retry_queue_.empty() && !loop_->armed(RETRY_ALARM)) {
    const auto since = SteadyClock::now() - started_;
    // With RETRY_PERIOD at 400 ms and now 1030 ms after started_, 1030/400 is 2, so the alarm is
    // set for 3 × 400 = 1200 ms.
    loop_->arm_by(RETRY_ALARM, started_ + (since / RETRY_PERIOD + 1) * RETRY_PERIOD);
  }
  // Connectivity gives the earliest time at which a redial, relay retry or walk falls due, or
  // nothing when none is pending.
  if (auto due = connectivity_->next_due()) loop_->arm_by(CONNECTIVITY_ALARM, *due);
  // Armed only when there are windows to prune, and then one prune period from now.
  if (!peer_rate_windows_.empty() && !loop_->armed(PRUNE_ALARM))
    loop_->arm_by(PRUNE_ALARM, SteadyClock::now() + RATE_PRUNE_PERIOD);
  arm_send_timer();
}

void FullNode::drain() {
  // A stop request wins: nothing is drained in this turn, and the loop ends after it.
  if (ends_.stop_requested && ends_.stop_requested->load()) {
    stopping_ = true;
    return;
  }
  const auto& key = identity_.keypair;
  while (auto m = ends_.publish_inferences.try_recv()) {
    // Messages with too little content or question text, or marked as truncated, are dropped
    // silently.
    if (trimmed_size(m->content) < MIN_CONTENT_BYTES || trimmed_size(m->question) < MIN_QUESTION_BYTES ||
        m->is_truncated)
      continue;
    // A non-empty pow means the application already supplied the proof, so the message goes
    // straight to signing.
    if (!m->pow.empty()) {
      finish_inference(std::move(*m));
      continue;
    }
    // Proved on the pool; the loop goes on meanwhile and signs once the nonce is found.
    pow_->submit(key.public_key().to_protobuf(), m->content_hash, INFERENCE_POW_DIFFICULTY,
                 [this, m = *m](std::optional<std::uint64_t> nonce) mutable {
                   if (!nonce) return;
                   m.pow = std::to_string(*nonce);
                   on_strand([this, m = std::move(m)]() mutable { finish_inference(std::move(m)); });
                 });
  }
  while (auto q = ends_.publish_queries.try_recv()) {
    if (trimmed_size(q->question) < MIN_QUESTION_BYTES) continue;
    sign_query(*q, key);
    const std::string json = to_json(*q);
    // A query whose JSON is larger than the gossip limit is dropped without a log.
    if (json.size() > MAX_GOSSIP_BYTES) continue;
    // Its asker's window starts when it leaves, not while it waits its turn here.
    ends_.received_responses->mark_queued(q->request_id);
    // The request id rides along so send_due can mark the moment the query really leaves.
    send(OutgoingRecord{topics_[1], net::Bytes(json.begin(), json.end()), SendLane::Query, q->request_id});
  }
  while (auto r = ends_.publish_responses.try_recv()) {
    if (trimmed_size(r->content) < MIN_CONTENT_BYTES || trimmed_size(r->question) < MIN_QUESTION_BYTES) continue;
    // The response's own proof blocks for a moment: a worker signs it.
    offload([r = std::move(*r), &key]() mutable -> OnLoop {
      sign_query_response(r, key);
      std::string json = to_json(r);
      if (json.size() > MAX_GOSSIP_BYTES) return {};
      return [json = std::move(json)](NodeContext& c) {
        enqueue_record(c.send_queue, OutgoingRecord{c.topics[2], net::Bytes(json.begin(), json.end()), SendLane::Query});
      };
    });
  }
  while (auto t = ends_.publish_tombstones.try_recv()) {
    // An empty reporter is filled with this node's id, and an unsigned tombstone is signed here; a
    // given reporter or signature is kept.
    if (t->reporter_peer_id.empty()) t->reporter_peer_id = own_peer_id_;
    if (t->signature.empty()) sign_tombstone(*t, key);
    const std::string json = to_json(*t);
    if (json.size() > MAX_GOSSIP_BYTES) continue;
    send(OutgoingRecord{topics_[3], net::Bytes(json.begin(), json.end()), SendLane::Tombstone});
  }
}

void FullNode::finish_inference(SwarmInferenceMessage m) {
  // A signature already present is kept; only unsigned messages are signed here.
  if (m.signature.empty()) sign_inference(m, identity_.keypair);
  const std::string json = to_json(m);
  // Oversized messages are dropped, including those whose proof was just found.
  if (json.size() > MAX_GOSSIP_BYTES) return;
  send(OutgoingRecord{topics_[0], net::Bytes(json.begin(), json.end()), SendLane::Inference});
}

void FullNode::send(OutgoingRecord record) {
  // Queued first so the lane order applies; send_due then sends at most one record if one is due.
  enqueue_record(send_queue_, std::move(record));
  send_due();
}

// At most one record per SEND_INTERVAL leaves; the timer wakes the loop for the next.
void FullNode::send_due() {
  const SteadyTime now = SteadyClock::now();
  // pop_due gives a record only when one may leave at now. A query is marked as sent at that
  // moment, before the publish is attempted.
  if (auto r = send_queue_.pop_due(now)) {
    if (!r->request_id.empty()) ends_.received_responses->mark_sent(r->request_id, now);
    publish_or_queue(behaviour_.gossipsub(), retry_queue_, std::move(*r), now);
  }
  // Re-armed so that the next due record in the queue wakes the loop.
  arm_send_timer();
}

void FullNode::arm_send_timer() {
  // Returns when a wait is already pending or start has not created the timer yet.
  if (send_timer_armed_ || !send_timer_) return;
  const auto due = send_queue_.next_due();
  if (!due) return;
  send_timer_armed_ = true;
  // A due time already past is clamped to now, so the wait ends at once.
  send_timer_->expires_at(std::max(*due, SteadyClock::now()));
  // The callback also runs when shut_down cancels the wait. The error is not checked, and
  // stopping_ stops a flag from being raised during shutdown.
  send_timer_->async_wait([this, weak = std::weak_ptr<bool>(alive_)](const std::error_code&) {
    if (weak.expired()) return;
    send_timer_armed_ = false;
    if (!stopping_) loop_->raise(SEND_FLAG);
  });
}

std::string FullNode::status_text(const net::Multiaddr& address) const {
  // The same address with and without our own /p2p ending is one address.
  const auto own = first_p2p(address);
  // Only this node's own /p2p suffix is removed; addresses ending in another peer's id are kept
  // whole.
  return (own && *own == identity_.peer_id() ? address.without_p2p() : address).to_string();
}

void FullNode::log_status() {
  std::size_t peers = 0;
  std::vector<std::string> external;
  // When the status cannot be read, the line reports zero peers and no external addresses.
  if (auto s = ends_.status->read()) {
    peers = s->peers;
    external = s->external_addrs;
  }
  std::string joined;
  // Joins the addresses with commas and no spaces.
  for (const auto& a : external) joined += (joined.empty() ? "" : ",") + a;
  const bool server = behaviour_.kademlia().node().mode() == net::kad::Mode::Server;
  log(fill("[Kelvo P2P] status: peers={} kad={} external={}", peers, server ? "server" : "client",
                  joined.empty() ? "none" : joined));
  // What the loop's own timers saw: work that blocks the loop shows here first.
  const auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(max_lateness_).count();
  log(fill("[Kelvo P2P] loop: ticks late by at most {} ms since the last status", late_ms));
  // Reset, so each status line covers only the time since the one before.
  max_lateness_ = {};
}

void FullNode::note_listen_addr(const std::string& text) {
  // A set insert removes repeats, because the same address can arrive from both Connectivity and
  // NewListenAddr.
  if (!announced_listen_addrs_.insert(text).second) return;
  log(fill("[Kelvo P2P] listening on {}", text));
  auto& status = *ends_.status;
  if (!status.broken()) status.write([&](P2pStatus& s) { s.listen_addrs.push_back(text); });
}

void FullNode::on_connectivity_event(const NodeBehaviourEvent& e) {
  auto& c = *connectivity_;
  // Each alternative is tested, but a variant holds only one, so at most one of these calls runs
  // per event.
  if (const auto* id = std::get_if<IdentifyReceived>(&e)) c.on_identify(*id);
  if (const auto* n = std::get_if<net::autonat::Event>(&e)) c.on_nat(*n);
  if (const auto* r = std::get_if<net::relay::ClientEvent>(&e)) c.on_relay(*r);
  if (const auto* o = std::get_if<net::dcutr::Outcome>(&e)) c.on_dcutr(*o);
  if (const auto* k = std::get_if<net::kad::Event>(&e)) c.on_kad(*k);
  // A LAN peer whose first dial failed is dialled again while the node is alone.
  if (const auto* m = std::get_if<net::mdns::Event>(&e))
    if (const auto* found = std::get_if<net::mdns::Discovered>(m))
      for (const auto& [peer, addr] : found->peers) c.remember_peer(peer, addr);
}

void FullNode::on_swarm_event(const net::SwarmEvent& event) {
  // Connectivity sees every swarm event before the status is updated.
  connectivity_->on_swarm_event(event);
  auto& status = *ends_.status;
  if (const auto* c = std::get_if<net::ConnectionEstablished>(&event)) {
    if (status.broken()) return;
    status.write([&](P2pStatus& s) {
      s.peers = connectivity_->peer_count();
      log(fill("[Kelvo P2P] peer connected: {} (total {})", c->peer.to_base58(), s.peers));
    });
  } else if (const auto* c = std::get_if<net::ConnectionClosed>(&event)) {
    // The peer (and the key its records verify with) stays while another connection lives.
    if (c->num_established == 0) {
      // num_established counts the connections that remain, so a peer with another connection
      // keeps its key.
      peer_keys_.erase(c->peer);
    }
    if (status.broken()) return;
    status.write([&](P2pStatus& s) {
      s.peers = connectivity_->peer_count();
      log(fill("[Kelvo P2P] peer disconnected: {} (total {})", c->peer.to_base58(), s.peers));
    });
  } else if (const auto* f = std::get_if<net::OutgoingConnectionError>(&event)) {
    log(fill("[Kelvo P2P] outgoing dial failed to {}: {}", f->peer ? f->peer->to_base58() : "unknown",
                    f->error));
  } else if (const auto* l = std::get_if<net::NewListenAddr>(&event)) {
    note_listen_addr(l->address.to_string());
  } else if (const auto* x = std::get_if<net::ExternalAddrConfirmed>(&event)) {
    const std::string text = status_text(x->address);
    if (!status.broken())
      status.write([&](P2pStatus& s) {
        // An address is added once only, even when it is confirmed again.
        if (std::find(s.external_addrs.begin(), s.external_addrs.end(), text) == s.external_addrs.end())
          s.external_addrs.push_back(text);
      });
  } else if (const auto* x = std::get_if<net::ExternalAddrExpired>(&event)) {
    const std::string text = status_text(x->address);
    if (!status.broken()) status.write([&](P2pStatus& s) { std::erase(s.external_addrs, text); });
  }
}

}  // namespace

net::Task<void> run_p2p_service(P2pNodeEnds ends, AnswerScreen may_serve, store::StoreHandle store) {
  // The node lives in this coroutine frame, so it is destroyed when run returns, after shut_down.
  FullNode node(std::move(ends), std::move(may_serve), std::move(store));
  co_await node.run();
}

void p2p_thread_main(P2pNodeEnds ends, AnswerScreen may_serve, store::StoreHandle store) {
  // The runtime is built inside try so that its failure becomes a FatalError carrying the cause.
  std::optional<net::Runtime> runtime;
  try {
    runtime.emplace(2, "kelvo-p2p-rt");
  } catch (const std::exception& e) {
    throw util::FatalError(std::string("building the runtime of the P2P service failed: ") + e.what());
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // Spawned on a strand of the runtime, so the node's handlers never run at the same time.
  asio::co_spawn(runtime->make_strand(), run_p2p_service(std::move(ends), std::move(may_serve), std::move(store)),
                 [&done](std::exception_ptr e) {
                   // The completion handler turns the coroutine's end into the promise, including
                   // any exception it threw.
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value();
                 });
  // Blocks this thread until the service ends, and rethrows an exception that escaped the service.
  finished.get();
}

P2pHandle start_p2p_service(AnswerScreen may_serve, store::StoreHandle store) {
  auto [handle, ends] = make_p2p_channels();
  // Copies of the stop flag and the bell are kept before ends is moved into the thread, so the
  // runner can still ring and stop the node.
  auto stop_requested = ends.stop_requested;
  auto bell = ends.bell;
  // Set when the thread is done, however its body ended.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> finished = ended->get_future();
  try {
    auto t = util::spawn_thread("kelvo-p2p", [ends = std::make_shared<P2pNodeEnds>(std::move(ends)),
                                              may_serve = std::move(may_serve), store = std::move(store),
                                              ended]() mutable {
      // The destructor sets the promise on every exit from the body, including when
      // p2p_thread_main throws, so finished always becomes ready.
      struct Ended {
        std::shared_ptr<std::promise<void>> promise;
        ~Ended() { promise->set_value(); }
      } mark{ended};
      p2p_thread_main(std::move(*ends), std::move(may_serve), std::move(store));
    });
    // The runner holds the stop flag, the bell, the thread and the future it can wait on.
    handle.runner = std::make_shared<NodeRunner>(std::move(stop_requested), std::move(bell), std::move(t),
                                                 std::move(finished));
  } catch (const std::system_error& e) {
    // A thread that cannot be spawned is reported as a FatalError.
    throw util::FatalError(std::string("failed to spawn P2P background thread: ") + e.what());
  }
  return std::move(handle);
}

}  // namespace kelvo::p2p
