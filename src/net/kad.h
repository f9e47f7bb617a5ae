#pragma once
// Kademlia DHT without I/O: k-buckets over the XOR distance of SHA-256 of peer id
// bytes, an in-memory record store, the answers to FIND_NODE, GET_VALUE, PUT_VALUE and
// PING, iterative lookups with alpha requests in flight, bootstrap, and the choice
// between client and server mode. Requests leave through a Transport, so the same code
// runs over streams in the node and over direct calls in a simulated network.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "net/kad_message.h"
#include "net/multiaddr.h"
#include "net/peer_id.h"

namespace kelvo::net::kad {

inline constexpr std::size_t K_VALUE = 20;
inline constexpr std::size_t ALPHA = 3;
// The DHT refreshes its own table this often, whatever its owner does besides.
inline constexpr std::chrono::seconds PERIODIC_BOOTSTRAP_INTERVAL{300};
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t BUCKETS = KEY_BYTES * 8;
inline constexpr std::string_view NO_KNOWN_PEERS = "No known peers.";
// Limits of the in-memory record store.
inline constexpr std::size_t MAX_RECORDS = 1024;
inline constexpr std::size_t MAX_RECORD_VALUE_BYTES = 65 * 1024;
static_assert(MAX_MESSAGE_BYTES >= MAX_RECORD_VALUE_BYTES + 4096, "a PUT_VALUE of the largest record must fit a message");

using Key = std::array<std::uint8_t, KEY_BYTES>;

// Orders byte strings as vector's <=> does, out of line: g++ 12 warns of a memcmp bound
// it cannot see is in range when that is inlined into a std::map.
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const;
};
Key key_of(std::span<const std::uint8_t> bytes);  // SHA-256
inline Key key_of(const PeerId& p) { return key_of(p.bytes()); }
Key distance(const Key& a, const Key& b);
// The bucket of other as seen from local: 255 minus the leading zero bits of their
// distance; nullopt for the same key.
std::optional<std::size_t> bucket_index(const Key& local, const Key& other);

struct Contact {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

class RoutingTable {
 public:
  enum class Insert { Added, Updated, Pending, Refused };
  struct Outcome {
    Insert result = Insert::Refused;
    std::optional<PeerId> probe;  // Pending: the least recently seen entry to ping
  };
  explicit RoutingTable(const PeerId& local, std::size_t k = K_VALUE);

  // Adds or refreshes a peer (most recently seen last). A full bucket keeps its entries
  // and remembers the newcomer until probe_result says whether its oldest entry lives.
  Outcome insert(const PeerId& peer, std::vector<Multiaddr> addrs);
  // alive: the oldest entry stays (moved to most recent) and the newcomer is dropped;
  // dead: the oldest entry is evicted and the newcomer takes its place. Returns the peer
  // that was added, if any.
  std::optional<PeerId> probe_result(const PeerId& probed, bool alive);
  bool remove(const PeerId& peer);
  bool contains(const PeerId& peer) const;
  const Contact* find(const PeerId& peer) const;
  std::vector<Contact> closest(const Key& target, std::size_t n, const PeerId* exclude = nullptr) const;
  std::size_t size() const;
  std::vector<std::size_t> non_empty_buckets() const;
  std::vector<PeerId> bucket(std::size_t index) const;  // least recently seen first
  const Key& local_key() const { return local_key_; }

 private:
  struct Bucket {
    std::deque<Contact> entries;
    std::optional<Contact> pending;
  };
  Key local_key_;
  std::size_t k_;
  std::vector<Bucket> buckets_;
};

class RecordStore {
 public:
  util::Status put(Record r);
  std::optional<Record> get(const Bytes& key) const;
  std::size_t size() const { return records_.size(); }

 private:
  std::map<Bytes, Record, BytesLess> records_;
};

// How requests leave the node. done runs once, with the peer's answer or an error.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void send(const Contact& to, Message request, std::function<void(util::Result<Message>)> done) = 0;
};

enum class Mode { Client, Server };
std::string_view mode_name(Mode m);

struct RoutingUpdatedEvent {
  PeerId peer;
  bool is_new = false;
};
struct ModeChangedEvent {
  Mode mode;
};
struct BootstrapStepEvent {
  bool ok = false;
  std::optional<PeerId> peer;  // the id the step looked up
  std::string error;
  std::size_t steps_remaining = 0;
};
using Event = std::variant<RoutingUpdatedEvent, ModeChangedEvent, BootstrapStepEvent>;

struct Config {
  std::string protocol = "/ipfs/kad/1.0.0";
  std::size_t k = K_VALUE;
  std::size_t alpha = ALPHA;
  std::uint64_t seed = 0;  // 0: random
  // Identify's listen addresses enter the table only when globally reachable: a peer's
  // loopback or LAN address, handed on, reaches whatever sits there on the asker's side.
  bool only_public_addrs = true;
  std::chrono::milliseconds bootstrap_interval = PERIODIC_BOOTSTRAP_INTERVAL;
};

class Node {
 public:
  using FindNodeDone = std::function<void(util::Result<std::vector<Contact>>)>;
  using GetValueDone = std::function<void(util::Result<Record>)>;
  using PutValueDone = std::function<void(util::Result<std::size_t>)>;  // peers that stored it

  Node(const PeerId& local, Config config, Transport& transport);
  ~Node();
  const PeerId& local_peer() const { return local_; }
  const Config& config() const { return config_; }
  RoutingTable& table() { return table_; }
  RecordStore& records() { return records_; }

  // ---- mode ----
  Mode mode() const { return mode_; }
  // Forces a mode for good (the rendezvous node stays a server); nullopt returns to the
  // automatic choice: server while at least one external address is confirmed.
  void set_mode(std::optional<Mode> forced);
  void add_external_address(const Multiaddr& a);
  void remove_external_address(const Multiaddr& a);
  // What the node advertises through identify: the DHT protocol only as a server.
  std::vector<std::string> advertised_protocols() const;

  // ---- routing table input ----
  // A peer known by address (a bootstrap address, an identify report). A full bucket
  // pings its oldest entry before the newcomer may replace it.
  void add_address(const PeerId& peer, const Multiaddr& addr);
  // What identify says about a peer: it enters the table only while it advertises the
  // DHT protocol and reports an address that passes the address policy, and leaves when
  // it stops advertising the protocol.
  void on_identify(const PeerId& peer, const std::vector<std::string>& protocols, const std::vector<Multiaddr>& listen);

  // ---- serving ----
  // The answer to a peer's request; nullopt when the node does not answer it (client
  // mode, or a request kind it does not serve).
  std::optional<Message> handle_request(const PeerId& from, const Message& request);

  // ---- queries ----
  void find_node(const PeerId& target, FindNodeDone done);
  void get_value(const Bytes& key, GetValueDone done);
  void put_value(Record record, PutValueDone done);
  // Looks up the own id, then a random id in each bucket a random key can reach; one
  // step event per lookup. Fails at once with "No known peers." on an empty table.
  util::Status bootstrap();

  std::vector<Event> take_events();

 private:
  struct Lookup;
  void start_lookup(std::shared_ptr<Lookup> q);
  void pump(std::shared_ptr<Lookup> q);
  void finish(std::shared_ptr<Lookup> q);
  void on_answer(const std::shared_ptr<Lookup>& q, const PeerId& from, util::Result<Message> r);
  void insert_contact(const PeerId& peer, std::vector<Multiaddr> addrs);
  void update_mode();
  Peer to_wire(const Contact& c) const;
  std::vector<Peer> closer_peers(const Bytes& key, const PeerId& requester) const;
  void bootstrap_step(std::size_t index);

  PeerId local_;
  Config config_;
  Transport& transport_;
  RoutingTable table_;
  RecordStore records_;
  std::optional<Mode> forced_;
  Mode mode_ = Mode::Client;
  std::set<Bytes, BytesLess> external_;
  std::mt19937_64 rng_;
  std::deque<Event> events_;
  std::vector<PeerId> bootstrap_targets_;
  bool bootstrapping_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace kelvo::net::kad
