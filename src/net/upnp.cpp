/*
 * Maps the TCP ports of the swarm's IPv4 listen addresses on a UPnP gateway and publishes the
 * resulting external addresses. The blocking miniupnpc calls run on one worker thread that takes
 * jobs from a queue guarded by mu_; off_strand has each job return a continuation that is posted
 * back to the swarm's executor, where the state, gateway_ and mappings_ change. Ports that arrive
 * while the search runs wait in mappings_ and are all mapped once the gateway is Ready. Each
 * mapping is renewed on a timer, and shutdown or the destructor queue deletion of the mapped ports
 * before the worker stops.
 */
#include "net/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cstring>

#include "net/address_policy.h"
#include "util/thread.h"

namespace kelvo::net::upnp {

namespace {
// miniupnpc writes an IPv4 text into buffers of this size.
constexpr std::size_t IP_TEXT_BYTES = 64;
constexpr const char* PROTOCOL_TCP = "TCP";
constexpr const char* SSDP_GROUP = "239.255.255.250";
constexpr std::uint16_t SSDP_PORT = 1900;

// miniupnpc reports a failed multicast send with perror, which would land on the
// terminal UI's screen or in a daemon's error output; without a route to the SSDP
// group no gateway can answer anyway.
bool ssdp_group_reachable() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(SSDP_PORT);
  ::inet_pton(AF_INET, SSDP_GROUP, &to.sin_addr);
  // Connecting a UDP socket sends nothing; it succeeds only when the kernel has a route to the
  // group.
  const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(s);
  return ok;
}
}  // namespace

// Shared through shared_ptr with queued jobs, so it stays alive for them even after the Service is
// gone; has_urls limits FreeUPNPUrls to urls that UPNP_GetValidIGD filled in.
struct Service::Gateway {
  UPNPUrls urls{};
  IGDdatas data{};
  char lan_address[IP_TEXT_BYTES] = {};
  std::string external_ip;
  bool has_urls = false;
  ~Gateway() {
    if (has_urls) FreeUPNPUrls(&urls);
  }
};

std::shared_ptr<Service> Service::create(std::shared_ptr<Swarm> swarm, Config config) {
  // Shared ownership is required because start, off_strand and mapped call shared_from_this.
  return std::shared_ptr<Service>(new Service(std::move(swarm), config));
}

Service::Service(std::shared_ptr<Swarm> swarm, Config config) : swarm_(std::move(swarm)), config_(config) {
  // The thread captures this; the destructor joins it before any member is destroyed.
  worker_ = util::spawn_thread("kelvo-upnp", [this] { worker_loop(); });
}

Service::~Service() {
  std::unique_lock lock(mu_);
  // After shutdown the deletions were already queued, so they are not queued twice.
  if (state_ != State::ShutDown && gateway_) {
    std::vector<std::uint16_t> ports;
    for (const auto& [port, m] : mappings_)
      if (m.external) ports.push_back(port);
    auto gw = gateway_;
    jobs_.push_back([gw, ports] {
      for (auto p : ports)
        UPNP_DeletePortMapping(gw->urls.controlURL, gw->data.first.servicetype, std::to_string(p).c_str(),
                               PROTOCOL_TCP, nullptr);
    });
  }
  closing_ = true;
  lock.unlock();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Service::worker_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      // Returns only once the queue is empty, so jobs queued before closing_ was set, such as the
      // deletions, still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void Service::off_strand(std::function<std::function<void(Service&)>()> job) {
  // Weak so a queued job does not keep the Service alive; if it is gone by then, the continuation
  // is dropped.
  std::weak_ptr<Service> weak = shared_from_this();
  auto ex = swarm_->executor();
  std::lock_guard lock(mu_);
  jobs_.push_back([weak, ex, job = std::move(job)] {
    auto then = job();
    // The lock happens on the strand, so the last reference is never dropped here.
    asio::post(ex, [weak, then = std::move(then)] {
      if (auto self = weak.lock()) then(*self);
    });
  });
  cv_.notify_all();
}

void Service::start() {
  std::weak_ptr<Service> weak = shared_from_this();
  swarm_->add_event_listener([weak](const SwarmEvent& e) {
    if (auto self = weak.lock()) self->on_swarm_event(e);
  });
}

void Service::on_swarm_event(const SwarmEvent& e) {
  const auto* up = std::get_if<NewListenAddr>(&e);
  if (!up || state_ == State::ShutDown) return;
  const auto& c = up->address.components();
  // Only /ip4/.../tcp/... addresses are mapped; port 0 and ports already recorded are ignored.
  if (c.size() < 2 || c[0].proto != Proto::Ip4 || c[1].proto != Proto::Tcp) return;
  auto port = c[1].port();
  if (!port || *port == 0 || mappings_.count(*port)) return;
  mappings_[*port] = Mapping{};
  // In Searching, NotFound or NonRoutable the port is only recorded; a search that ends Ready maps
  // every recorded port.
  if (state_ == State::Idle) search();
  if (state_ == State::Ready) map(*port);
}

void Service::search() {
  state_ = State::Searching;
  auto wait_ms = static_cast<int>(config_.ssdp_wait.count());
  off_strand([wait_ms]() -> std::function<void(Service&)> {
    if (!ssdp_group_reachable()) return [](Service& s) {
      s.state_ = State::NotFound;
      s.emit(GatewayNotFound{});
    };
    int error = 0;
    // "" keeps miniupnpc from asking a local MiniSSDPd daemon.
    UPNPDev* devices = upnpDiscover(wait_ms, nullptr, "", UPNP_LOCAL_PORT_ANY, 0, SSDP_TTL, &error);
    auto gw = std::make_shared<Gateway>();
    // Zero when no devices answered; otherwise miniupnpc's code for the IGD it picked.
    int found = devices ? UPNP_GetValidIGD(devices, &gw->urls, &gw->data, gw->lan_address, sizeof gw->lan_address) : 0;
    freeUPNPDevlist(devices);
    gw->has_urls = found != 0;
    char ip[IP_TEXT_BYTES] = {};
    // 1: connected; 2: an IGD that calls itself unconnected or reports a reserved address.
    bool usable = (found == 1 || found == 2) &&
                  UPNP_GetExternalIPAddress(gw->urls.controlURL, gw->data.first.servicetype, ip) == UPNPCOMMAND_SUCCESS;
    if (!usable) return [](Service& s) {
      s.state_ = State::NotFound;
      s.emit(GatewayNotFound{});
    };
    gw->external_ip = ip;
    auto external = Multiaddr::parse("/ip4/" + gw->external_ip);
    // An external address that is_public_addr rejects leaves the gateway in NonRoutable, and no
    // port is mapped through it.
    bool routable = external && is_public_addr(*external);
    return [gw, routable](Service& s) {
      // A shutdown during the search discards its result.
      if (s.state_ == State::ShutDown) return;
      if (!routable) {
        s.state_ = State::NonRoutable;
        s.emit(NonRoutableGateway{});
        return;
      }
      s.gateway_ = gw;
      s.state_ = State::Ready;
      for (const auto& [port, _] : s.mappings_) s.map(port);
    };
  });
}

void Service::map(std::uint16_t port) {
  auto gw = gateway_;
  auto lease = std::to_string(config_.lease.count());
  off_strand([gw, port, lease]() -> std::function<void(Service&)> {
    auto p = std::to_string(port);
    // The external port is the same as the internal one, forwarded to the LAN address the gateway
    // was reached from.
    int r = UPNP_AddPortMapping(gw->urls.controlURL, gw->data.first.servicetype, p.c_str(), p.c_str(),
                                gw->lan_address, std::string(MAPPING_DESCRIPTION).c_str(), PROTOCOL_TCP, nullptr,
                                lease.c_str());
    return [port, ok = r == UPNPCOMMAND_SUCCESS](Service& s) { s.mapped(port, ok); };
  });
}

void Service::mapped(std::uint16_t port, bool ok) {
  // Results that arrive after shutdown or without a ready gateway change nothing.
  if (state_ != State::Ready) return;
  auto& m = mappings_[port];
  if (ok && !m.external) {
    auto address = Multiaddr::parse("/ip4/" + gateway_->external_ip + "/tcp/" + std::to_string(port));
    if (!address) return;
    m.external = *address;
    swarm_->add_external_address(*address);
    emit(NewExternalAddr{*address});
  } else if (!ok && m.external) {
    auto gone = *m.external;
    m.external.reset();
    swarm_->remove_external_address(gone);
    emit(ExpiredExternalAddr{gone});
  }
  // Renewed before the lease ends; a mapping that failed is tried again as often.
  if (!m.renew) m.renew = std::make_shared<asio::steady_timer>(swarm_->executor());
  // The same interval applies to renewing a successful mapping and to retrying a failed one.
  m.renew->expires_after(config_.renew_interval);
  std::weak_ptr<Service> weak = shared_from_this();
  m.renew->async_wait([weak, port](std::error_code ec) {
    auto self = weak.lock();
    if (!ec && self && self->state_ == State::Ready) self->map(port);
  });
}

void Service::shutdown(std::function<void()> done) {
  auto ex = swarm_->executor();
  std::vector<std::uint16_t> ports;
  for (auto& [port, m] : mappings_) {
    // Cancelled timers complete with an error, so their handlers do not call map again.
    if (m.renew) m.renew->cancel();
    if (m.external) ports.push_back(port);
  }
  // Deletions are sent only when a gateway was found and ready; the job still runs so that done is
  // posted.
  bool had_gateway = state_ == State::Ready;
  state_ = State::ShutDown;
  auto gw = gateway_;
  std::lock_guard lock(mu_);
  jobs_.push_back([gw, ports, had_gateway, ex, done = std::move(done)] {
    if (had_gateway)
      for (auto p : ports)
        UPNP_DeletePortMapping(gw->urls.controlURL, gw->data.first.servicetype, std::to_string(p).c_str(),
                               PROTOCOL_TCP, nullptr);
    // done runs on the swarm's executor after every deletion has returned.
    if (done) asio::post(ex, done);
  });
  cv_.notify_all();
}

void Service::emit(const Event& e) {
  // Iterates a copy so a listener can change listeners_ while the event is delivered.
  auto listeners = listeners_;
  for (const auto& l : listeners) l(e);
}

}  // namespace kelvo::net::upnp
