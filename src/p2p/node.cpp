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
#include "p2p/pow.h"
#include "p2p/signing.h"
#include "p2p/turn_loop.h"
#include "store/log.h"
#include "util/result.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::p2p {

namespace {
void log(const std::string& message) { store::log_line(message); }
std::size_t trimmed_size(std::string_view s) { return util::trim_white_space(s).size(); }
}  // namespace

Topics node_topics() {
  return {std::string(TOPIC_INFERENCES), std::string(TOPIC_QUERIES), std::string(TOPIC_RESPONSES),
          std::string(TOPIC_TOMBSTONES)};
}

// ---- addresses ----

std::optional<net::PeerId> first_p2p(const net::Multiaddr& address) {
  for (const auto& c : address.components())
    if (c.proto == net::Proto::P2p) return net::PeerId::from_bytes(c.value);
  return std::nullopt;
}

// ---- behaviour ----

util::Result<NodeBehaviour> build_node_behaviour(asio::any_io_executor strand, const net::Keypair& key) {
  net::ProtocolHostConfig c;
  c.identify = {std::string(IDENTIFY_PROTOCOL_VERSION), std::string(NODE_AGENT_VERSION)};
  c.verify_thread_name = std::string(VERIFY_THREAD_NAME);
  // A network task that ends by an exception is written to the node's log.
  c.swarm.fault_log = [](const std::string& line) { log("[Kelvo P2P] " + line); };
  c.gossipsub.max_transmit_size = MAX_GOSSIP_BYTES;
  c.kad.protocol = std::string(KAD_PROTOCOL);
  c.swarm.limits = {NODE_MAX_PENDING_INCOMING, NODE_MAX_PENDING_OUTGOING, NODE_MAX_PER_PEER, NODE_MAX_ESTABLISHED};
  c.swarm.idle_timeout = IDLE_CONNECTION_TIMEOUT;
  try {
    NodeBehaviour b;
    b.host = net::ProtocolHost::create(std::move(strand), key, c);
    auto swarm = b.host->swarm;
    b.autonat = net::autonat::Service::create(swarm);
    b.dcutr = net::dcutr::Service::create(swarm);
    b.relay_client = net::relay::Client::create(swarm);
    b.upnp = net::upnp::Service::create(swarm);
    auto mdns = net::mdns::Service::create(swarm);
    if (!mdns) return util::fail(mdns.error());
    b.mdns = std::move(*mdns);
    advertise_protocols(b.host, {std::string(net::autonat::PROTOCOL_ID), std::string(net::dcutr::PROTOCOL_ID)});
    return b;
  } catch (const std::exception& e) {
    return util::fail(e.what());
  }
}

void start_nat_members(NodeBehaviour& b) {
  b.relay_client->start();
  b.autonat->start();
  b.dcutr->start();
  b.upnp->start();
  b.mdns->start();
}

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

bool has_tcp_port(const net::Multiaddr& address, std::uint16_t port) {
  for (const auto& c : address.components())
    if (c.proto == net::Proto::Tcp && c.port() == port) return true;
  return false;
}

// ---- publishing ----

namespace {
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
  return Class::Fatal;
}
}  // namespace

void publish_or_queue(net::gossipsub::Service& gossipsub, std::deque<PendingPublish>& retry_queue, std::string topic,
                      net::Bytes payload, SteadyTime now) {
  const auto outcome = gossipsub.publish(topic, payload);
  switch (classify(outcome)) {
    case Class::Done:
    case Class::Dropped:
      return;
    case Class::Retryable:
      retry_queue.push_back(PendingPublish{std::move(topic), std::move(payload), now});
      return;
    case Class::Fatal:
      log(fill("[Kelvo P2P] publish failed (non-retryable): {}", outcome.name()));
      return;
  }
}

void retry_pending(net::gossipsub::Service& gossipsub, std::deque<PendingPublish>& retry_queue, SteadyTime now) {
  std::deque<PendingPublish> due;
  due.swap(retry_queue);
  for (auto& entry : due) {
    const auto outcome = gossipsub.publish(entry.topic, entry.payload);
    switch (classify(outcome)) {
      case Class::Done:
      case Class::Dropped:
        break;
      case Class::Retryable:
        if (now < entry.first_attempt || now - entry.first_attempt < RETRY_WINDOW) {
          log(fill("[Kelvo P2P] publish deferred (mesh settling): {}", outcome.name()));
          retry_queue.push_back(std::move(entry));
        } else {
          log(fill("[Kelvo P2P] publish abandoned after retry window: {}", outcome.name()));
        }
        break;
      case Class::Fatal:
        log(fill("[Kelvo P2P] publish failed (non-retryable): {}", outcome.name()));
        break;
    }
  }
}

// ---- the node ----

namespace {

using LoopEvent = std::variant<net::SwarmEvent, NodeBehaviourEvent>;

class FullNode {
 public:
  FullNode(P2pNodeEnds ends, AnswerScreen may_serve) : ends_(std::move(ends)), may_serve_(std::move(may_serve)) {}

  net::Task<void> run();

 private:
  bool start();
  net::Task<void> loop();
  void run_branch(std::size_t branch);
  void dial_bootstrap(const BootstrapAddrs& found, bool at_start);
  void drain();
  void log_status();
  void on_swarm_event(const net::SwarmEvent& e);
  void on_candidate(const net::Multiaddr& candidate);
  void push(LoopEvent e);
  NodeContext context();

  P2pNodeEnds ends_;
  AnswerScreen may_serve_;
  asio::any_io_executor ex_;
  std::unique_ptr<TurnLoop<LoopEvent>> loop_;
  NodeIdentity identity_;
  std::string own_peer_id_;
  NodeBehaviour behaviour_;
  Topics topics_ = node_topics();
  std::map<net::PeerId, RateWindow> peer_rate_windows_;
  std::map<net::PeerId, net::PublicKey> peer_keys_;
  std::set<net::PeerId> connected_peers_;
  std::deque<PendingPublish> retry_queue_;
  std::set<std::string> announced_listen_addrs_;
  std::uint64_t drain_ticks_ = 0;
};

void FullNode::push(LoopEvent e) { loop_->push(std::move(e)); }

NodeContext FullNode::context() {
  return NodeContext{behaviour_,        own_peer_id_,       identity_.keypair,
                     peer_rate_windows_, peer_keys_,         retry_queue_,
                     topics_,           ends_.received_inferences, ends_.received_tombstones,
                     *ends_.received_responses, may_serve_,         INBOUND_RATE_LIMIT};
}

net::Task<void> FullNode::run() {
  ex_ = co_await asio::this_coro::executor;
  if (!start()) co_return;
  co_await loop();
}

bool FullNode::start() {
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
  // The five timers start here, so their first ticks fall due right after the start-up.
  loop_ = std::make_unique<TurnLoop<LoopEvent>>(
      ex_, std::vector<SteadyClock::duration>{DRAIN_PERIOD, RETRY_PERIOD, REBOOTSTRAP_PERIOD, RERESOLVE_PERIOD,
                                             STATUS_PERIOD});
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
  start_nat_members(behaviour_);

  for (const auto& t : topics_) behaviour_.gossipsub().subscribe(t);

  const std::uint16_t port = listen_port();
  const std::string fixed = fill("/ip4/0.0.0.0/tcp/{}", port);
  if (auto l = behaviour_.swarm().listen(*net::Multiaddr::parse(fixed)); l) {
    log(fill("[Kelvo P2P] listening on {}", fixed));
  } else {
    log(fill("[Kelvo P2P] fixed port {} unavailable ({}); falling back to ephemeral", port, l.error()));
    if (auto e = behaviour_.swarm().listen(*net::Multiaddr::parse("/ip4/0.0.0.0/tcp/0")); !e)
      log(fill("[Kelvo P2P] Failed to listen: {}", e.error()));
  }

  const BootstrapAddrs found = resolve_bootstrap_addrs();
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
    dial_bootstrap(found, true);
    auto& kad = behaviour_.kademlia();
    if (auto b = kad.node().bootstrap(); b)
      log("[Kelvo P2P] Kademlia bootstrap query started");
    else
      log(fill("[Kelvo P2P] Kademlia bootstrap not possible yet: {}", b.error()));
    kad.dispatch();
  }
  return true;
}

// At start-up the node never dials itself and reports dials that cannot start; the
// periodic re-resolve dials quietly.
void FullNode::dial_bootstrap(const BootstrapAddrs& found, bool at_start) {
  auto& kad = behaviour_.kademlia();
  for (const auto& addr : found.addrs) {
    const auto peer = first_p2p(addr);
    if (peer && *peer == identity_.peer_id()) continue;
    if (peer) kad.node().add_address(*peer, addr);
    if (auto d = behaviour_.swarm().dial(addr); !d && at_start)
      log(fill("[Kelvo P2P] bootstrap dial failed {}: {}", addr.to_string(), d.error()));
  }
  kad.dispatch();
}

net::Task<void> FullNode::loop() {
  for (;;) {
    const std::size_t branch = co_await loop_->next();
    // One faulty event or record must not end the node.
    try {
      run_branch(branch);
    } catch (const std::exception& e) {
      log(fill("[Kelvo P2P] event handling failed: {}", e.what()));
    }
  }
}

void FullNode::run_branch(std::size_t b) {
  switch (b) {
    case 0:
      drain();
      return;
    case 1:
      retry_pending(behaviour_.gossipsub(), retry_queue_, SteadyClock::now());
      return;
    case 2: {
      auto& kad = behaviour_.kademlia();
      if (auto r = kad.node().bootstrap(); r)
        log("[Kelvo P2P] periodic Kademlia re-bootstrap started");
      else
        log(fill("[Kelvo P2P] periodic re-bootstrap skipped: {}", r.error()));
      kad.dispatch();
      return;
    }
    case 3:
      dial_bootstrap(resolve_bootstrap_addrs(), false);
      return;
    case 4:
      log_status();
      return;
    default: {
      LoopEvent e = loop_->take_event();
      if (auto* s = std::get_if<net::SwarmEvent>(&e)) {
        on_swarm_event(*s);
      } else {
        NodeContext ctx = context();
        handle_behaviour_event(std::get<NodeBehaviourEvent>(e), ctx);
      }
      return;
    }
  }
}

void FullNode::drain() {
  ++drain_ticks_;
  auto& gs = behaviour_.gossipsub();
  const auto& key = identity_.keypair;
  auto publish = [&](const std::string& topic, const std::string& json) {
    if (json.size() > MAX_GOSSIP_BYTES) return;
    publish_or_queue(gs, retry_queue_, topic, net::Bytes(json.begin(), json.end()));
  };
  while (auto m = ends_.publish_inferences.try_recv()) {
    if (trimmed_size(m->content) < MIN_CONTENT_BYTES || trimmed_size(m->question) < MIN_QUESTION_BYTES ||
        m->is_truncated)
      continue;
    if (m->pow.empty()) m->pow = solve_pow(key.public_key().to_protobuf(), m->content_hash, INFERENCE_POW_DIFFICULTY);
    if (m->signature.empty()) sign_inference(*m, key);
    publish(topics_[0], to_json(*m));
  }
  while (auto q = ends_.publish_queries.try_recv()) {
    if (trimmed_size(q->question) < MIN_QUESTION_BYTES) continue;
    sign_query(*q, key);
    publish(topics_[1], to_json(*q));
  }
  while (auto r = ends_.publish_responses.try_recv()) {
    if (trimmed_size(r->content) < MIN_CONTENT_BYTES || trimmed_size(r->question) < MIN_QUESTION_BYTES) continue;
    sign_query_response(*r, key);
    publish(topics_[2], to_json(*r));
  }
  while (auto t = ends_.publish_tombstones.try_recv()) {
    if (t->reporter_peer_id.empty()) t->reporter_peer_id = own_peer_id_;
    if (t->signature.empty()) sign_tombstone(*t, key);
    publish(topics_[3], to_json(*t));
  }
  if (drain_ticks_ % RATE_PRUNE_EVERY_TICKS == 0) {
    const SteadyTime now = SteadyClock::now();
    std::erase_if(peer_rate_windows_, [&](const auto& kv) {
      return kv.second.window_start <= now && now - kv.second.window_start >= RATE_WINDOW_MAX_AGE;
    });
  }
}

void FullNode::log_status() {
  std::size_t peers = 0;
  std::vector<std::string> external;
  if (auto s = ends_.status->read()) {
    peers = s->peers;
    external = s->external_addrs;
  }
  std::string joined;
  for (const auto& a : external) joined += (joined.empty() ? "" : ",") + a;
  const bool server = behaviour_.kademlia().node().mode() == net::kad::Mode::Server;
  log(fill("[Kelvo P2P] status: peers={} kad={} external={}", peers, server ? "server" : "client",
                  joined.empty() ? "none" : joined));
}

void FullNode::on_swarm_event(const net::SwarmEvent& event) {
  auto& status = *ends_.status;
  if (const auto* c = std::get_if<net::ConnectionEstablished>(&event)) {
    connected_peers_.insert(c->peer);
    if (status.broken()) return;
    status.write([&](P2pStatus& s) {
      s.peers = connected_peers_.size();
      log(fill("[Kelvo P2P] peer connected: {} (total {})", c->peer.to_base58(), s.peers));
    });
  } else if (const auto* c = std::get_if<net::ConnectionClosed>(&event)) {
    // The peer (and the key its records verify with) stays while another connection lives.
    if (c->num_established == 0) {
      peer_keys_.erase(c->peer);
      connected_peers_.erase(c->peer);
    }
    if (status.broken()) return;
    status.write([&](P2pStatus& s) {
      s.peers = connected_peers_.size();
      log(fill("[Kelvo P2P] peer disconnected: {} (total {})", c->peer.to_base58(), s.peers));
    });
  } else if (const auto* f = std::get_if<net::OutgoingConnectionError>(&event)) {
    log(fill("[Kelvo P2P] outgoing dial failed to {}: {}", f->peer ? f->peer->to_base58() : "unknown",
                    f->error));
  } else if (const auto* l = std::get_if<net::NewListenAddr>(&event)) {
    const std::string text = l->address.to_string();
    if (!announced_listen_addrs_.insert(text).second) return;
    log(fill("[Kelvo P2P] listening on {}", text));
    if (!status.broken()) status.write([&](P2pStatus& s) { s.listen_addrs.push_back(text); });
  } else if (const auto* x = std::get_if<net::ExternalAddrCandidate>(&event)) {
    on_candidate(x->address);
  } else if (const auto* x = std::get_if<net::ExternalAddrConfirmed>(&event)) {
    const std::string text = x->address.to_string();
    if (!status.broken())
      status.write([&](P2pStatus& s) {
        if (std::find(s.external_addrs.begin(), s.external_addrs.end(), text) == s.external_addrs.end())
          s.external_addrs.push_back(text);
      });
  } else if (const auto* x = std::get_if<net::ExternalAddrExpired>(&event)) {
    const std::string text = x->address.to_string();
    if (!status.broken()) status.write([&](P2pStatus& s) { std::erase(s.external_addrs, text); });
  }
}

void FullNode::on_candidate(const net::Multiaddr& candidate) {
  const std::uint16_t port = listen_port();
  for (const auto& c : candidate.components()) {
    if (c.proto != net::Proto::Tcp || c.port() != port) continue;
    if (is_public_addr(candidate)) {
      log(fill("[Kelvo P2P] external address candidate confirmed: {}", candidate.to_string()));
      behaviour_.swarm().add_external_address(candidate);
      return;
    }
    break;
  }
  log(fill("[Kelvo P2P] ignoring external address candidate (not our listen port or not public): {}",
                  candidate.to_string()));
}

}  // namespace

net::Task<void> run_p2p_service(P2pNodeEnds ends, AnswerScreen may_serve) {
  FullNode node(std::move(ends), std::move(may_serve));
  co_await node.run();
}

void p2p_thread_main(P2pNodeEnds ends, AnswerScreen may_serve) {
  std::optional<net::Runtime> runtime;
  try {
    runtime.emplace(2, "kelvo-p2p-rt");
  } catch (const std::exception& e) {
    throw util::FatalError(std::string("building the runtime of the P2P service failed: ") + e.what());
  }
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(runtime->make_strand(), run_p2p_service(std::move(ends), std::move(may_serve)),
                 [&done](std::exception_ptr e) {
                   if (e)
                     done.set_exception(e);
                   else
                     done.set_value();
                 });
  finished.get();
}

P2pHandle start_p2p_service(AnswerScreen may_serve) {
  auto [handle, ends] = make_p2p_channels();
  try {
    auto t = util::spawn_thread("kelvo-p2p", [ends = std::make_shared<P2pNodeEnds>(std::move(ends)),
                                              may_serve = std::move(may_serve)]() mutable {
      p2p_thread_main(std::move(*ends), std::move(may_serve));
    });
    t.detach();
  } catch (const std::system_error& e) {
    throw util::FatalError(std::string("failed to spawn P2P background thread: ") + e.what());
  }
  return std::move(handle);
}

}  // namespace kelvo::p2p
