/*
 * Discovers peers over IPv4 multicast DNS. Core holds the protocol logic: it builds the PTR query
 * and a response listing this peer's addresses as TXT strings, reads packets from others, and
 * keeps a deadline for each (peer, address) pair it has learned. Service owns a UDP socket on the
 * mDNS port and joins the group on each up, multicast-capable IPv4 interface. It drives Core from
 * three coroutines, which receive and answer, send queries at growing gaps and poll interfaces,
 * and from a timer that removes and reports expired pairs. It must come from create as a
 * shared_ptr before start; stop sets a flag, closes the socket and cancels the timers.
 */
#include "net/mdns.h"

#include "net/fault.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/multicast.hpp>

#include <array>

namespace kelvo::net::mdns {
namespace {

// Completions yield (error, result) tuples instead of throwing, so each loop checks error codes
// itself.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Room for any datagram, so one over the size limit is seen whole and refused.
constexpr std::size_t RECEIVE_BUFFER_BYTES = 65536;
// Multicast DNS is link-local: IP TTL 255 as RFC 6762 asks.
constexpr int MULTICAST_HOPS = 255;

std::string instance_name(const std::string& peer_name) { return peer_name + "." + std::string(SERVICE_NAME); }

// Thin-waist addresses only: an IP and a TCP or UDP port, nothing relayed.
bool advertisable(const Multiaddr& a) {
  const auto& c = a.components();
  if (c.size() < 2) return false;
  bool ip = c[0].proto == Proto::Ip4 || c[0].proto == Proto::Ip6;
  bool port = c[1].proto == Proto::Tcp || c[1].proto == Proto::Udp;
  if (!ip || !port) return false;
  for (const auto& x : c)
    if (x.proto == Proto::P2pCircuit) return false;
  return true;
}

std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    // s_addr is in network byte order; ntohl turns it into the host-order integer that address_v4
    // takes.
    out.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::string random_peer_name(std::mt19937_64& rng) {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> len(PEER_NAME_MIN, PEER_NAME_MAX);
  std::uniform_int_distribution<std::size_t> pick(0, ALPHABET.size() - 1);
  std::string s(len(rng), ' ');
  for (auto& c : s) c = ALPHABET[pick(rng)];
  return s;
}

Core::Core(PeerId self, std::string peer_name, std::chrono::seconds ttl)
    : self_(std::move(self)), peer_name_(std::move(peer_name)), instance_(instance_name(peer_name_)), ttl_(ttl) {}

std::vector<std::uint8_t> Core::query() const {
  dns::Message m;
  // A single question asks for PTR records of the service name.
  m.questions.push_back({std::string(SERVICE_NAME), dns::TYPE_PTR, dns::CLASS_IN});
  return *dns::encode(m);
}

std::vector<std::uint8_t> Core::response(const std::vector<Multiaddr>& addresses) const {
  dns::Message m;
  m.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
  auto ttl = static_cast<std::uint32_t>(ttl_.count());
  dns::Record ptr{std::string(SERVICE_NAME), dns::TYPE_PTR, dns::CLASS_IN, ttl, instance_, {}, {}};
  dns::Record txt{instance_, dns::TYPE_TXT, dns::CLASS_IN | dns::CLASS_TOP_BIT, ttl, {}, {}, {}};
  m.answers.push_back(ptr);
  // size tracks the final message length. It starts as the encoded PTR-only message plus the TXT
  // record header: instance_.size() + 2 is the name written as length-prefixed labels with its
  // closing zero byte, and 10 covers type, class, TTL and data length. For example, "ab.c" takes
  // 1+2+1+1+1 = 6 = 4 + 2 bytes. Each kept string then adds one length byte plus its text.
  std::size_t size = dns::encode(m)->size() + instance_.size() + 2 + 10;
  for (const auto& a : addresses) {
    if (!advertisable(a)) continue;
    // Any /p2p suffix is replaced with this peer's id, so receivers can read the id from every
    // string.
    std::string s = std::string(DNSADDR_PREFIX) + a.without_p2p().with_p2p(self_).to_string();
    // Strings too long for one TXT string, or that would push the message over the limit, are
    // skipped rather than truncated; a later, shorter address may still fit.
    if (s.size() > dns::MAX_TXT_STRING_BYTES) continue;
    if (size + 1 + s.size() > dns::MAX_MESSAGE_BYTES) continue;
    if (std::find(txt.txt.begin(), txt.txt.end(), s) != txt.txt.end()) continue;
    size += 1 + s.size();
    txt.txt.push_back(std::move(s));
  }
  // With nothing advertisable no packet is built, and send ignores an empty packet.
  if (txt.txt.empty()) return {};
  m.additionals.push_back(std::move(txt));
  auto bytes = dns::encode(m);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

Core::Outcome Core::on_packet(std::span<const std::uint8_t> packet, Clock::time_point now) {
  Outcome out;
  auto m = dns::decode(packet);
  if (!m) return out;
  // A query only sets the asked flag; the caller answers it with a full response.
  if (!m->is_response()) {
    for (const auto& q : m->questions)
      if (q.type == dns::TYPE_PTR && dns::same_name(q.name, SERVICE_NAME)) out.asked = true;
    return out;
  }
  std::vector<const dns::Record*> txts;
  // TXT records may arrive in the answer or the additional section, so both are gathered before
  // matching.
  for (const auto* section : {&m->answers, &m->additionals})
    for (const auto& r : *section)
      if (r.type == dns::TYPE_TXT) txts.push_back(&r);
  Discovered found;
  for (const auto& ptr : m->answers) {
    if (ptr.type != dns::TYPE_PTR || !dns::same_name(ptr.name, SERVICE_NAME)) continue;
    for (const auto* txt : txts) {
      // A TXT record counts only when its name is the instance that a PTR answer for the service
      // points to.
      if (!dns::same_name(txt->name, ptr.ptr)) continue;
      for (const auto& s : txt->txt) {
        if (s.rfind(DNSADDR_PREFIX, 0) != 0) continue;
        auto addr = Multiaddr::parse(std::string_view(s).substr(DNSADDR_PREFIX.size()));
        if (!addr) continue;
        auto peer = addr->peer_id();
        // Strings without a peer id, and this node's own announcements heard back through
        // loopback, are ignored.
        if (!peer || *peer == self_) continue;
        // The key drops the /p2p part, so one address of a peer is tracked once.
        auto key = std::make_pair(*peer, addr->without_p2p());
        if (txt->ttl == 0) {  // a goodbye: the record is gone
          auto it = expiry_.find(key);
          // A deadline of now makes the next expire pass remove and report the pair; an unknown
          // pair is not added.
          if (it != expiry_.end()) it->second = now;
          continue;
        }
        auto deadline = now + std::chrono::seconds(txt->ttl);
        // Only pairs new to the map are reported. A known pair just gets its deadline moved: a TTL
        // of 120 received at time t gives t + 120 s.
        auto [it, added] = expiry_.try_emplace(key, deadline);
        if (added)
          found.peers.push_back(key);
        else
          it->second = deadline;
      }
    }
  }
  if (!found.peers.empty()) out.discovered = std::move(found);
  return out;
}

std::optional<Expired> Core::expire(Clock::time_point now) {
  Expired gone;
  for (auto it = expiry_.begin(); it != expiry_.end();) {
    // A deadline equal to now already counts as expired, which the goodbye handling relies on.
    if (it->second <= now) {
      gone.peers.push_back(it->first);
      it = expiry_.erase(it);
    } else {
      ++it;
    }
  }
  if (gone.peers.empty()) return std::nullopt;
  return gone;
}

std::optional<Core::Clock::time_point> Core::next_expiry() const {
  std::optional<Clock::time_point> next;
  for (const auto& [_, t] : expiry_)
    if (!next || t < *next) next = t;
  return next;
}

util::Result<std::shared_ptr<Service>> Service::create(std::shared_ptr<Swarm> swarm, Config config) {
  asio::ip::udp::socket socket(swarm->executor());
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  // Each step runs only while no error has occurred, so ec ends up holding the first failure.
  if (!ec) socket.set_option(asio::ip::udp::socket::reuse_address(true), ec);
  if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(MULTICAST_HOPS), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), PORT}, ec);
  if (ec) return util::fail("mDNS socket on port " + std::to_string(PORT) + ": " + ec.message());
  std::random_device rd;
  // Two 32-bit draws fill the 64-bit seed.
  std::mt19937_64 rng(std::uint64_t{rd()} << 32 | rd());
  std::string name = random_peer_name(rng);
  // Returned as a shared_ptr because start and the loops rely on shared_from_this.
  return std::shared_ptr<Service>(new Service(std::move(swarm), config, std::move(socket), std::move(name)));
}

Service::Service(std::shared_ptr<Swarm> swarm, Config config, asio::ip::udp::socket socket, std::string peer_name)
    : swarm_(std::move(swarm)),
      config_(config),
      socket_(std::move(socket)),
      core_(swarm_->local_peer_id(), std::move(peer_name), config.ttl),
      rng_(std::random_device{}()),
      expiry_timer_(swarm_->executor()),
      query_timer_(swarm_->executor()),
      interface_timer_(swarm_->executor()) {}

void Service::start() {
  // The listener holds a weak pointer, so the swarm's listener list does not keep the service
  // alive.
  std::weak_ptr<Service> weak = shared_from_this();
  // New listen addresses are announced at once rather than at the next query.
  swarm_->add_event_listener([weak](const SwarmEvent& e) {
    if (std::holds_alternative<NewListenAddr>(e))
      if (auto self = weak.lock(); self && !self->stopped_) self->announce();
  });
  // The first join sends no per-interface queries, since query_loop sends its first query at once.
  poll_interfaces(false);
  const auto& log = swarm_->fault_log();
  asio::co_spawn(swarm_->executor(), receive_loop(), FaultReporter(log, [] { return "mDNS receiver"; }));
  asio::co_spawn(swarm_->executor(), query_loop(), FaultReporter(log, [] { return "mDNS queries"; }));
  asio::co_spawn(swarm_->executor(), interface_loop(), FaultReporter(log, [] { return "mDNS interface watch"; }));
}

void Service::stop() {
  stopped_ = true;
  std::error_code ec;
  socket_.close(ec);
  expiry_timer_.cancel();
  query_timer_.cancel();
  interface_timer_.cancel();
}

void Service::poll_interfaces(bool query_new) {
  auto group = asio::ip::make_address_v4(IPV4_GROUP);
  for (const auto& iface : multicast_interfaces()) {
    if (joined_.count(iface)) continue;
    std::error_code ec;
    socket_.set_option(asio::ip::multicast::join_group(group, iface), ec);
    if (ec) continue;  // tried again at the next poll
    joined_.insert(iface);
    if (query_new) {
      // A newly joined interface gets a query of its own right away instead of waiting for the
      // next query_loop tick.
      socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
      auto q = core_.query();
      socket_.send_to(asio::buffer(q), {group, PORT}, 0, ec);
    }
  }
}

void Service::send(const std::vector<std::uint8_t>& packet) {
  if (packet.empty() || stopped_) return;
  asio::ip::udp::endpoint to(asio::ip::make_address_v4(IPV4_GROUP), PORT);
  // The packet goes out once per joined interface, with the outbound interface switched before
  // each send; a failure on one interface does not stop the others.
  for (const auto& iface : joined_) {
    std::error_code ec;
    socket_.set_option(asio::ip::multicast::outbound_interface(iface), ec);
    if (!ec) socket_.send_to(asio::buffer(packet), to, 0, ec);
  }
}

void Service::announce() { send(core_.response(swarm_->listen_addresses())); }

void Service::emit(const Event& e) {
  // Copying first lets a listener change the listener list while the event is being delivered.
  auto listeners = listeners_;
  for (const auto& l : listeners) l(e);
}

void Service::arm_expiry() {
  auto next = core_.next_expiry();
  if (!next) return;
  // Setting a new expiry cancels any pending wait; that wait then sees an error and returns
  // without acting.
  expiry_timer_.expires_at(*next);
  std::weak_ptr<Service> weak = shared_from_this();
  expiry_timer_.async_wait([weak](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopped_) return;
    if (auto gone = self->core_.expire(Core::Clock::now())) self->emit(*gone);
    // Re-arms for the next earliest deadline; when none remain, no wait is set.
    self->arm_expiry();
  });
}

Task<void> Service::receive_loop() {
  // Holding a shared_ptr keeps the service alive for as long as this coroutine runs.
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(RECEIVE_BUFFER_BYTES);
  asio::ip::udp::endpoint from;
  while (!stopped_) {
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, use_tuple);
    // stop closes the socket, which aborts the pending receive; any other error only skips this
    // datagram.
    if (stopped_ || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto out = core_.on_packet({buf.data(), n}, Core::Clock::now());
    if (out.asked) announce();
    if (out.discovered) {
      emit(*out.discovered);
      arm_expiry();
    }
  }
}

Task<void> Service::query_loop() {
  auto self = shared_from_this();
  // One query goes out at start. Each later one waits gap, which grows after every send until it
  // reaches max_query_gap.
  send(core_.query());
  auto gap = config_.first_query_gap;
  while (!stopped_) {
    query_timer_.expires_after(gap);
    auto [ec] = co_await query_timer_.async_wait(use_tuple);
    if (ec || stopped_) co_return;
    send(core_.query());
    if (gap < config_.max_query_gap) {
      std::uniform_int_distribution<std::int64_t> jitter(0, gap.count());
      // The new gap is 1.5 times the old plus a random share of up to one more gap: a 1000 ms gap
      // becomes 1500 to 2500 ms, then is capped.
      gap += std::chrono::milliseconds(jitter(rng_)) + gap / 2;
      gap = std::min(gap, config_.max_query_gap);
    }
  }
}

Task<void> Service::interface_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    interface_timer_.expires_after(config_.interface_poll);
    auto [ec] = co_await interface_timer_.async_wait(use_tuple);
    if (ec || stopped_) co_return;
    // Passing true sends a query on each interface that appeared since the last poll.
    poll_interfaces(true);
  }
}

}  // namespace kelvo::net::mdns
