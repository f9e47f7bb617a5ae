/*
 * Gives protocol tests ready-made nodes: node() builds each swarm on the fixture's io_context,
 * installs ping, optionally listens and records events, while run_until drives io until a
 * condition holds and TearDown shuts every swarm down.
 */
#pragma once
// For the tests of the protocols on a swarm: several swarms on one single-threaded
// context, each with the events it emitted recorded.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/ping.h"
#include "net/swarm.h"
#include "net/test_support.h"
#include "test_env.h"

namespace kelvo::net::testing {

class SwarmFixture : public kelvo::testing::TempHomeTest {
 protected:
  struct Node {
    Keypair key;
    std::shared_ptr<Swarm> swarm;
    std::vector<SwarmEvent> events;
    Multiaddr addr;  // its first listen address with /p2p
    PeerId id() const { return swarm->local_peer_id(); }
  };

  Node& node(const char* listen = "/ip4/127.0.0.1/tcp/0", SwarmConfig config = {}) {
    auto n = std::make_unique<Node>();
    n->key = Keypair::generate();
    n->swarm = Swarm::create(io.get_executor(), n->key, config);
    // The listener keeps this raw pointer because n is moved into nodes below; the Node itself
    // stays on the heap, so the pointer and the returned reference stay valid.
    Node* raw = n.get();
    n->swarm->add_event_listener([raw](const SwarmEvent& e) { raw->events.push_back(e); });
    install_ping(*n->swarm);
    if (listen) {
      auto id = n->swarm->listen(*Multiaddr::parse(listen));
      EXPECT_TRUE(id) << id.error();
      // Port 0 lets the kernel choose the port, so the concrete address is read back; at(0) throws
      // if listening gave none.
      n->addr = n->swarm->listen_addresses().at(0).with_p2p(n->swarm->local_peer_id());
    }
    nodes.push_back(std::move(n));
    return *raw;
  }

  template <class E>
  static std::vector<E> of(const Node& n) {
    std::vector<E> out;
    for (const auto& e : n.events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }

  bool connect(Node& from, const Node& to) {
    if (!from.swarm->dial(to.addr)) return false;
    // Waits for both ends, as each sees the connection established at its own moment.
    return run_until([&] { return from.swarm->is_connected(to.id()) && to.swarm->is_connected(from.id()); });
  }

  template <class P>
  bool run_until(P pred, std::chrono::seconds guard = std::chrono::seconds(20)) {
    return kelvo::net::testing::run_until(io, pred, guard);
  }

  void TearDown() override {
    for (auto& n : nodes) n->swarm->shutdown();
    // restart clears the stopped state earlier runs may leave, so poll can run the work that
    // shutdown queued.
    io.restart();
    io.poll();
  }

  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
};

}  // namespace kelvo::net::testing
