#pragma once
// AutoNAT (v1): asking peers to dial us back tells whether we are reachable from
// outside. The client probes connected peers and keeps a confidence in the status it
// reports (unknown, private, public with the address a peer reached); the server dials
// a requester back, only at addresses on the IP it is observed at, never over a relayed
// connection, within a per-peer and a global rate limit. Runs on the swarm's strand.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/swarm.h"
#include "util/result.h"

namespace kelvo::net::autonat {

inline constexpr std::string_view PROTOCOL_ID = "/libp2p/autonat/1.0.0";
// A longer message is refused: a dial request is a peer id and a few addresses.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4096;
// Addresses of one request that are looked at; the rest are ignored.
inline constexpr std::size_t MAX_PEER_ADDRESSES = 16;

// Client timings and the confidence needed before the status is held for the longer period.
inline constexpr std::chrono::seconds PROBE_TIMEOUT{30};
inline constexpr std::chrono::seconds BOOT_DELAY{15};
inline constexpr std::chrono::seconds REFRESH_INTERVAL{900};
inline constexpr std::chrono::seconds RETRY_INTERVAL{90};
inline constexpr std::size_t CONFIDENCE_MAX = 3;
// One server is asked again only after this long, so one peer cannot decide alone.
inline constexpr std::chrono::seconds THROTTLE_SERVER_PERIOD{90};
// Server: how long one dial-back may take, and how many requests it answers per period.
inline constexpr std::chrono::seconds DIAL_BACK_TIMEOUT{15};
inline constexpr std::size_t THROTTLE_GLOBAL_MAX = 30;
inline constexpr std::size_t THROTTLE_PEER_MAX = 3;
inline constexpr std::chrono::seconds THROTTLE_PERIOD{60};

enum class MessageType : std::uint64_t { Dial = 0, DialResponse = 1 };
enum class ResponseStatus : std::uint64_t {
  Ok = 0,
  DialError = 100,
  DialRefused = 101,
  BadRequest = 200,
  InternalError = 300,
};

struct PeerInfo {
  std::optional<Bytes> id;
  std::vector<Bytes> addrs;
};
struct DialResponse {
  std::optional<std::uint64_t> status;
  std::optional<std::string> status_text;
  std::optional<Bytes> addr;
};
struct Message {
  std::optional<std::uint64_t> type;
  std::optional<PeerInfo> dial_peer;  // Dial.peer (a Dial without a peer decodes as an empty PeerInfo)
  std::optional<DialResponse> response;
};

Bytes encode(const Message& m);
// Refuses malformed protobuf, known fields of the wrong wire type and text that is not
// UTF-8; unknown fields are skipped.
util::Result<Message> decode(std::span<const std::uint8_t> in);

enum class NatKind { Unknown, Private, Public };
struct NatStatus {
  NatKind kind = NatKind::Unknown;
  std::optional<Multiaddr> address;  // with Public: the address a server reached
  bool operator==(const NatStatus&) const = default;
};
std::string to_string(NatKind kind);  // "Unknown", "Private", "Public"

struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};
// One of our probes: the address the server reached, or why not.
struct OutboundProbe {
  PeerId server;
  std::optional<Multiaddr> address;
  std::string error;
};
// One request that we served as a server.
struct InboundProbe {
  PeerId client;
  std::optional<Multiaddr> address;
  std::string error;
};
using Event = std::variant<StatusChanged, OutboundProbe, InboundProbe>;

struct Config {
  std::chrono::milliseconds probe_timeout = PROBE_TIMEOUT;
  std::chrono::milliseconds boot_delay = BOOT_DELAY;
  std::chrono::milliseconds refresh_interval = REFRESH_INTERVAL;
  std::chrono::milliseconds retry_interval = RETRY_INTERVAL;
  std::size_t confidence_max = CONFIDENCE_MAX;
  std::chrono::milliseconds throttle_server_period = THROTTLE_SERVER_PERIOD;
  std::chrono::milliseconds dial_back_timeout = DIAL_BACK_TIMEOUT;
  std::size_t throttle_global_max = THROTTLE_GLOBAL_MAX;
  std::size_t throttle_peer_max = THROTTLE_PEER_MAX;
  std::chrono::milliseconds throttle_period = THROTTLE_PERIOD;
  bool only_global_ips = true;  // dial back only globally routable addresses
  bool client = true;
  bool server = true;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> create(std::shared_ptr<Swarm> swarm, Config config = {});
  void start();
  void add_event_listener(std::function<void(const Event&)> l) { listeners_.push_back(std::move(l)); }
  const NatStatus& status() const { return status_; }
  std::size_t confidence() const { return confidence_; }
  // Starts a probe now, outside the schedule (at most one runs at a time).
  void probe_now();

 private:
  Service(std::shared_ptr<Swarm> swarm, Config config);
  void emit(const Event& e);
  void on_swarm_event(const SwarmEvent& e);
  std::vector<Multiaddr> our_addresses() const;
  Task<void> schedule();
  Task<void> probe();
  Task<util::Result<NatStatus>> ask(PeerId server);
  void take_outcome(const NatStatus& reported);
  Task<void> serve(std::shared_ptr<Stream> s);
  Task<DialResponse> dial_back(PeerId peer, std::vector<Multiaddr> addrs);
  bool throttled(const PeerId& peer);

  struct PendingDial;
  std::shared_ptr<Swarm> swarm_;
  Config config_;
  std::vector<std::function<void(const Event&)>> listeners_;
  NatStatus status_;
  std::size_t confidence_ = 0;
  bool probing_ = false;
  std::deque<Multiaddr> candidates_;  // addresses peers saw us at, newest last
  std::map<PeerId, std::chrono::steady_clock::time_point> last_asked_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, PeerId>> served_;
  std::vector<std::shared_ptr<PendingDial>> pending_;
};

}  // namespace kelvo::net::autonat
