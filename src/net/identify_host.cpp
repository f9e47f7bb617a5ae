/*
 * Builds a swarm with ping, optional gossipsub, identify and the DHT on one strand, and wires them
 * together. Identify takes its advertised list from protocols(). Each peer identify accepts is fed
 * to the DHT node, followed by a dispatch, and a change in the DHT's protocols triggers an
 * identify push. The callbacks hold only weak pointers, so they do nothing once the host is gone.
 */
#include "net/identify_host.h"

#include "net/ping.h"
#include "util/clock.h"

namespace kelvo::net {

std::shared_ptr<ProtocolHost> ProtocolHost::create(asio::any_io_executor strand, const Keypair& key,
                                                   ProtocolHostConfig config) {
  auto h = std::make_shared<ProtocolHost>();
  h->swarm = Swarm::create(strand, key, config.swarm);
  install_ping(*h->swarm);
  // This seqno goes only to gossipsub.
  auto seqno = config.first_seqno != 0 ? config.first_seqno
                                        : static_cast<std::uint64_t>(util::system_clock().now_unix_nanos());
  if (config.with_gossipsub) h->gossipsub = gossipsub::Service::create(h->swarm, key, config.gossipsub, seqno, config.verify_thread_name);
  h->identify = identify::Service::create(h->swarm, key, config.identify);
  h->kad = kad::Service::create(h->swarm, config.kad);

  // A weak pointer keeps the callbacks, which the services own, from holding the host alive.
  std::weak_ptr<ProtocolHost> weak = h;
  h->identify->set_protocols([weak] {
    auto self = weak.lock();
    return self ? self->protocols() : std::vector<std::string>{};
  });
  h->identify->add_received_listener([weak](const PeerId& peer, const identify::Info& info) {
    auto self = weak.lock();
    if (!self) return;
    self->kad->node().on_identify(peer, info.protocols, info.listen_addrs);
    self->kad->dispatch();
  });
  h->kad->set_protocols_changed([weak] {
    if (auto self = weak.lock()) self->identify->push();
  });
  // Services start only after every callback is installed.
  if (h->gossipsub) h->gossipsub->start();
  h->identify->start();
  h->kad->start();
  if (config.kad_mode) {
    h->kad->node().set_mode(config.kad_mode);
    h->kad->dispatch();
  }
  return h;
}

// The services stop before the swarm they use is shut down.
ProtocolHost::~ProtocolHost() {
  if (gossipsub) gossipsub->stop();
  if (identify) identify->stop();
  if (kad) kad->stop();
  if (swarm) swarm->shutdown();
}

std::vector<std::string> ProtocolHost::protocols() const {
  std::vector<std::string> out{std::string(identify::PROTOCOL_ID), std::string(identify::PUSH_PROTOCOL_ID),
                               std::string(PING_PROTOCOL)};
  if (gossipsub)
    for (const auto& p : gossipsub::protocols()) out.push_back(p);
  // Depends on the DHT's mode, so the list can change between calls.
  for (const auto& p : kad->node().advertised_protocols()) out.push_back(p);
  return out;
}

}  // namespace kelvo::net
