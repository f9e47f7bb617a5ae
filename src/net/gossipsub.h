#pragma once
// The gossipsub router as a state machine without I/O: the connection layer tells it
// which peers speak meshsub and hands it each received RPC frame; it answers with RPC
// frames to send per peer and with events. Time comes from an injected clock, so
// several routers can be wired together in memory and stepped by hand.
//
// Speaks /meshsub/1.2.0 (IDONTWANT), 1.1.0 (PRUNE backoff) and 1.0.0. Messages are
// always signed by the local key and checked strictly on receipt. No peer scoring.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "net/gossipsub_cache.h"
#include "net/gossipsub_message.h"

namespace kelvo::net::gossipsub {

inline constexpr std::string_view PROTOCOL_V12 = "/meshsub/1.2.0";
inline constexpr std::string_view PROTOCOL_V11 = "/meshsub/1.1.0";
inline constexpr std::string_view PROTOCOL_V10 = "/meshsub/1.0.0";

enum class Version { V10, V11, V12 };
// The protocols we accept, in order of preference.
std::vector<std::string> protocols();
std::optional<Version> version_of(std::string_view protocol);

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// The protocol's default parameters.
// Ids remembered as seen, at most. Normal traffic stays far below it (the node takes in
// 120 messages a second, 14,400 over the window); under a flood the oldest go first, and
// a message seen again after that is still caught by the node's own duplicate checks
// (record ids and request ids), so forgetting costs a forward, never a wrong result.
inline constexpr std::size_t SEEN_CACHE_CAPACITY = 65536;
// Messages kept answerable by IWANT, at most, and their bytes: normal traffic holds about
// 600 over the five heartbeats; beyond that the oldest go first, and a peer asking for
// one of them simply gets no answer, as for any message past its window.
inline constexpr std::size_t MESSAGE_CACHE_CAPACITY = 4096;
inline constexpr std::size_t MESSAGE_CACHE_MAX_BYTES = 8 * 1024 * 1024;

struct Config {
  std::size_t d = 6;        // target mesh degree
  std::size_t d_lo = 4;     // below this the heartbeat grafts
  std::size_t d_hi = 12;    // above this the heartbeat prunes down to d
  std::size_t d_lazy = 6;   // least number of peers told IHAVE per topic
  std::size_t d_out = 2;    // outbound peers the mesh keeps
  double gossip_factor = 0.25;
  std::chrono::milliseconds heartbeat_interval{1000};
  std::chrono::seconds fanout_ttl{60};
  std::size_t mcache_len = 5;     // heartbeats a message stays answerable by IWANT
  std::size_t mcache_gossip = 3;  // heartbeats a message is advertised by IHAVE
  std::chrono::seconds seen_ttl{120};
  std::size_t seen_capacity = SEEN_CACHE_CAPACITY;
  std::size_t mcache_capacity = MESSAGE_CACHE_CAPACITY;
  std::size_t mcache_max_bytes = MESSAGE_CACHE_MAX_BYTES;
  std::chrono::seconds prune_backoff{60};
  std::chrono::seconds unsubscribe_backoff{10};
  std::size_t gossip_retransmission = 3;  // IWANT answers per peer and message
  std::size_t max_ihave_length = 5000;    // ids asked of one peer per heartbeat
  std::size_t max_ihave_messages = 10;    // IHAVEs heeded from one peer per heartbeat
  std::size_t max_idontwant_ids = 1000;   // IDONTWANT ids kept per peer
  std::size_t idontwant_min_bytes = 1024; // smaller messages are cheaper to resend than to announce
  bool flood_publish = true;
  std::size_t max_transmit_size = 65536;  // one RPC frame, either way
  std::size_t max_send_queue = 4096;      // message frames waiting per peer
  std::uint64_t seed = 0;                 // 0: random
};

struct PublishOutcome {
  enum class Kind { Published, Duplicate, NoPeersSubscribed, AllQueuesFull, Other };
  Kind kind = Kind::Published;
  std::size_t full_queues = 0;  // AllQueuesFull: how many peers' queues were full
  std::string error;            // Other
  Bytes id;                     // the message id, when one was made
  bool ok() const { return kind == Kind::Published; }
  std::string name() const;
};

struct SubscribedEvent {
  PeerId peer;
  std::string topic;
};
struct UnsubscribedEvent {
  PeerId peer;
  std::string topic;
};
struct MessageEvent {
  PeerId source;              // the author
  PeerId propagation_source;  // the peer that handed it to us
  std::string topic;
  Bytes data;
  Bytes id;
};
using Event = std::variant<SubscribedEvent, UnsubscribedEvent, MessageEvent>;

// An own message waiting for its signature, which may be made on another thread: the
// router has already decided its outcome, id and recipients, and holds its place in the
// recipients' queues (nothing behind it goes out before it).
struct SignJob {
  Message message;  // from and seqno set; signature missing
  Keypair key;
  Bytes frame;      // filled by sign(): the one-message RPC
  void sign();
};

class Router {
 public:
  using Now = std::function<TimePoint()>;
  using Signer = std::function<void(std::shared_ptr<SignJob>)>;
  // first_seqno: the sequence number of the first published message (the wall clock in
  // nanoseconds in the node, so a restarted node does not reuse ids).
  Router(Keypair key, Config config, Now now, std::uint64_t first_seqno);

  const PeerId& local_peer() const { return local_; }
  const Config& config() const { return config_; }

  // A peer with a meshsub stream; a second call for a known peer changes nothing.
  void add_peer(const PeerId& peer, Version version, bool outbound);
  void remove_peer(const PeerId& peer);
  // Our subscriptions, and a graft for each of our meshes the peer is in, sent to a
  // known peer again: the stream that carried them ended with its connection.
  void reannounce(const PeerId& peer);
  bool has_peer(const PeerId& peer) const { return peers_.contains(peer); }

  bool subscribe(const std::string& topic);    // false when already subscribed
  bool unsubscribe(const std::string& topic);  // false when not subscribed
  bool is_subscribed(const std::string& topic) const { return subscribed_.contains(topic); }

  PublishOutcome publish(const std::string& topic, std::span<const std::uint8_t> data);
  // Without a signer, publish signs at once. With one, it hands each job over and the
  // caller runs job->sign() anywhere, then finish_signing(job) here.
  void set_signer(Signer s) { signer_ = std::move(s); }
  void finish_signing(const std::shared_ptr<SignJob>& job);

  // One received RPC frame. An error means the frame was refused whole.
  util::Status handle_frame(const PeerId& from, std::span<const std::uint8_t> frame);
  // A decoded frame whose messages' signatures were already checked (checked[i] is
  // validate_signed of rpc.publish[i]), so the costly checks can run off the strand.
  util::Status handle_rpc(const PeerId& from, const Rpc& rpc, const std::vector<util::Result<PeerId>>& checked);
  // Whether a received message would be taken in at all: its topic is joined and its id
  // not yet seen. Anything else is dropped without a signature check.
  bool wants(const Message& m) const;

  void heartbeat();

  // Frames to send, oldest first; the caller writes them length-prefixed on the peer's
  // meshsub stream. wake is called when a peer's queue stops being empty.
  std::vector<Bytes> take_outbound(const PeerId& peer);
  std::vector<PeerId> peers_with_outbound() const;
  void set_wake(std::function<void(const PeerId&)> wake) { wake_ = std::move(wake); }
  std::size_t queued(const PeerId& peer) const;

  std::vector<Event> take_events();

  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<PeerId> fanout_peers(const std::string& topic) const;
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  bool in_backoff(const std::string& topic, const PeerId& peer) const;
  bool has_cached(std::span<const std::uint8_t> id) const;
  std::size_t seen_size() const { return seen_.size(); }
  std::size_t cached_messages() const { return mcache_.size(); }
  std::size_t cached_bytes() const { return mcache_bytes_; }

 private:
  using Id = IdKey;
  struct Frame {
    Bytes bytes;
    bool is_message = false;
    std::shared_ptr<SignJob> job;  // set while the signature is being made
    bool ready() const { return !job; }
  };
  struct PeerState {
    Version version = Version::V11;
    bool outbound = false;
    std::unordered_set<std::string> topics;
    std::deque<std::shared_ptr<Frame>> queue;
    std::size_t queued_messages = 0;
    std::unordered_map<Id, std::size_t, IdKeyHash> dont_send;  // id -> heartbeat it arrived in
    std::size_t ihaves_heard = 0;                     // this heartbeat
    std::size_t ids_asked = 0;                        // this heartbeat
  };
  struct CacheEntry {
    Bytes encoded;
    Bytes id;
    std::string topic;
    std::map<PeerId, std::size_t> iwant_answers;
  };

  void enqueue(const PeerId& peer, std::shared_ptr<Frame> frame);
  void enqueue(const PeerId& peer, Bytes frame, bool is_message);
  bool has_ready(const PeerState& st) const { return !st.queue.empty() && st.queue.front()->ready(); }
  void send_control(const PeerId& peer, ControlMessage control);
  bool send_message_frame(const PeerId& peer, const Bytes& encoded);  // false when the queue is full
  void handle_subscription(const PeerId& from, const SubOpts& s);
  void handle_message(const PeerId& from, const Message& m, const util::Result<PeerId>* checked);
  void handle_control(const PeerId& from, const ControlMessage& c);
  ControlPrune make_prune(const PeerId& peer, const std::string& topic, std::chrono::seconds backoff);
  void add_backoff(const std::string& topic, const PeerId& peer, std::chrono::seconds backoff);
  void remember(const Id& id, Bytes id_bytes, const std::string& topic, Bytes encoded);
  bool seen(const Id& id) const { return seen_.contains(id); }
  void mark_seen(const Id& id) { seen_.insert(id, now_()); }
  bool drop_oldest_cached();  // false when nothing is left to drop
  std::vector<PeerId> pick(std::vector<PeerId> candidates, std::size_t n);
  std::vector<PeerId> graft_candidates(const std::string& topic, const std::set<PeerId>& exclude);
  void emit_gossip(const std::string& topic, const std::set<PeerId>& exclude,
                   std::map<PeerId, ControlMessage>& control);

  Keypair key_;
  PeerId local_;
  Config config_;
  Now now_;
  std::uint64_t next_seqno_;
  std::mt19937_64 rng_;
  std::map<PeerId, PeerState> peers_;
  std::set<std::string> subscribed_;
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, TimePoint> fanout_last_publish_;
  std::map<std::string, std::map<PeerId, TimePoint>> backoff_;
  SeenCache seen_;
  std::unordered_map<Id, CacheEntry, IdKeyHash> mcache_;
  std::deque<std::deque<Id>> mcache_windows_;  // newest first
  std::size_t mcache_bytes_ = 0;
  std::size_t heartbeats_ = 0;
  std::deque<Event> events_;
  std::function<void(const PeerId&)> wake_;
  Signer signer_;
  // Own messages being signed, by id: what to finish once the signature is there.
  struct Signing {
    std::shared_ptr<Frame> frame;
    std::vector<PeerId> recipients;
    std::string topic;
  };
  std::unordered_map<Id, Signing, IdKeyHash> signing_;
};

}  // namespace kelvo::net::gossipsub
