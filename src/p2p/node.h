#pragma once
// The full swarm node: its composed behaviour, its thread and runtime, the event loop
// with its timers, publishing with a short retry window, and the intake of what
// peers send (size cap, two rate windows, per-topic checks, answers from the store).
// The application reaches it only through the P2pHandle that start_p2p_service returns.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/address_policy.h"
#include "net/multiaddr.h"
#include "p2p/behaviour.h"
#include "p2p/drop_log.h"
#include "p2p/handle.h"
#include "p2p/identity.h"
#include "p2p/send_queue.h"
#include "store/store.h"
#include "util/clock.h"

namespace kelvo::p2p {

// The four gossip topics, in the order the node subscribes them.
inline constexpr std::string_view TOPIC_INFERENCES = "kelvo/inferences/1.0.0";
inline constexpr std::string_view TOPIC_QUERIES = "kelvo/queries/1.0.0";
inline constexpr std::string_view TOPIC_RESPONSES = "kelvo/responses/1.0.0";
inline constexpr std::string_view TOPIC_TOMBSTONES = "kelvo/tombstones/1.0.0";
using Topics = std::array<std::string, 4>;
Topics node_topics();

inline constexpr std::string_view KAD_PROTOCOL = "/kelvo/kad/1.0.0";
inline constexpr std::string_view IDENTIFY_PROTOCOL_VERSION = "kelvo/1.0.0";
inline constexpr std::string_view NODE_AGENT_VERSION = "kelvo/1.0.1";
// The threads that sign and check gossip signatures (ps and top show it).
inline constexpr std::string_view VERIFY_THREAD_NAME = "kelvo-verify";

// One gossip message, either way, signature and header included; also the largest
// record JSON the node publishes or takes in.
inline constexpr std::size_t MAX_GOSSIP_BYTES = 131'072;
// The node's connection limits: a handful of bootstrap and mesh peers is all it needs.
inline constexpr std::size_t NODE_MAX_PENDING_INCOMING = 32;
inline constexpr std::size_t NODE_MAX_PENDING_OUTGOING = 32;
inline constexpr std::size_t NODE_MAX_PER_PEER = 2;
inline constexpr std::size_t NODE_MAX_ESTABLISHED = 32;
inline constexpr std::chrono::seconds IDLE_CONNECTION_TIMEOUT{600};

// The loop's timers. The application's records are taken as soon as they are sent;
// a retry, a connectivity look and a prune wake the loop only while they have work.
inline constexpr std::chrono::milliseconds RETRY_PERIOD{400};
inline constexpr std::chrono::seconds REBOOTSTRAP_PERIOD{600};
inline constexpr std::chrono::seconds RERESOLVE_PERIOD{1800};
inline constexpr std::chrono::seconds STATUS_PERIOD{60};
// A publication the mesh could not place yet is retried for this long.
inline constexpr std::chrono::milliseconds RETRY_WINDOW{2500};
// Rate windows of sources that went quiet are forgotten this often while any is held.
inline constexpr std::chrono::seconds RATE_PRUNE_PERIOD{10};
inline constexpr std::chrono::seconds RATE_WINDOW_MAX_AGE{2};

// Intake limits: a flood costs a clock read and a counter before anything is parsed.
inline constexpr std::uint32_t PER_SOURCE_RATE_LIMIT = 20;
inline constexpr std::uint32_t PROCESS_RATE_LIMIT = 120;
inline constexpr std::chrono::seconds RATE_WINDOW_LENGTH{1};
inline constexpr std::size_t MAX_TOMBSTONE_REASON_BYTES = 256;

// Whether an own stored answer may be served to a peer (the content-safety screen of
// the question road); the node never serves what it would not publish.
using AnswerScreen = std::function<bool(std::string_view content)>;

// True unless one of the address's IP components is unspecified, loopback, private,
// shared, link-local, documentation, multicast or broadcast (the stack's own test,
// which AutoNAT uses too).
using net::is_public_addr;

// The first /p2p component of an address, if any.
std::optional<net::PeerId> first_p2p(const net::Multiaddr& address);

// One fixed one-second intake window.
struct RateWindow {
  SteadyTime window_start{};
  std::uint32_t count = 0;
};
// Counts a record into the window; false when the window is already full.
bool admit(RateWindow& window, SteadyTime now, std::uint32_t limit);

// A window shared by every node of the process, behind a mutex. A holder that failed
// half-way marks it broken, and every later record is then refused.
class SharedRateWindow {
 public:
  bool admit(SteadyTime now, std::uint32_t limit);
  void mark_broken();

 private:
  std::mutex mutex_;
  std::optional<RateWindow> window_;  // begins at the first use
  bool broken_ = false;
};
extern SharedRateWindow INBOUND_RATE_LIMIT;

struct NodeContext;
// What a job off the loop hands back to run on the loop.
using OnLoop = std::function<void(NodeContext&)>;
// Runs job on a worker, then what it returns back on the event loop.
using Offload = std::function<void(std::function<OnLoop()> job)>;

// What the event loop lends the behaviour-event handler for one event.
struct NodeContext {
  NodeBehaviour& behaviour;
  const std::string& own_peer_id;
  const net::Keypair& keypair;
  std::map<net::PeerId, RateWindow>& peer_rate_windows;
  std::map<net::PeerId, net::PublicKey>& peer_keys;
  SendQueue& send_queue;
  const Topics& topics;
  const util::Sender<SwarmInferenceMessage>& received_inferences;
  const util::Sender<SwarmTombstoneMessage>& received_tombstones;
  ResponseRouter& received_responses;
  const AnswerScreen& may_serve;
  SharedRateWindow& process_window;
  // Where lines about dropped records go, at most one per source and reason a minute.
  DropLog* drops = &process_drop_log();
  std::function<SteadyTime()> now = [] { return SteadyClock::now(); };
  const util::Clock& clock = util::system_clock();
  // Store lookups and proofs for responses go through this; empty: run here and now.
  Offload offload;
  // The front end's store, which answers queries and holds the bans and authors; none:
  // every record that needs it is dropped.
  store::StoreHandle store;
};

// The key a record's author signs with: identify's, else the one its peer id inlines
// (Ed25519); none for a peer id that only hashes its key.
std::optional<net::PublicKey> author_key(const std::map<net::PeerId, net::PublicKey>& keys,
                                         const std::optional<net::PeerId>& peer);

// Queues a record to send, logging the oldest of its lane when that one had to go.
void enqueue_record(SendQueue& queue, OutgoingRecord record);

void handle_behaviour_event(const NodeBehaviourEvent& event, NodeContext& ctx);
void handle_gossip_message(const GossipMessage& message, NodeContext& ctx);
void handle_tombstone_message(const store::StoreHandle& store, const SwarmTombstoneMessage& tombstone,
                              const std::optional<net::PeerId>& source,
                              const std::map<net::PeerId, net::PublicKey>& peer_keys,
                              const util::Sender<SwarmTombstoneMessage>& received, const util::Clock& clock,
                              DropLog& drops = process_drop_log());

// The node's one way to publish a record its send queue let go: published and
// duplicates are done, a mesh that cannot take it yet queues it for the retry branch
// (silently the first time, then with a line until its retry window ends), anything
// else is logged and dropped.
void publish_or_queue(net::gossipsub::Service& gossipsub, std::deque<OutgoingRecord>& retry_queue,
                      OutgoingRecord record, SteadyTime now = SteadyClock::now());
// One retry tick: every record waiting for the mesh goes back to the front of the send
// queue, in order, where it waits its turn like any other.
void retry_pending(std::deque<OutgoingRecord>& retry_queue, SendQueue& send_queue);

// Starts a node on its own "kelvo-p2p" thread and returns at once. Throws
// util::FatalError when the thread cannot be created.
P2pHandle start_p2p_service(AnswerScreen may_serve, store::StoreHandle store);
// The thread body: a two-worker runtime running run_p2p_service until it returns.
void p2p_thread_main(P2pNodeEnds ends, AnswerScreen may_serve, store::StoreHandle store);
// Start-up, then the event loop, which never ends; returns only when the swarm cannot
// be built.
net::Task<void> run_p2p_service(P2pNodeEnds ends, AnswerScreen may_serve, store::StoreHandle store);

}  // namespace kelvo::p2p
