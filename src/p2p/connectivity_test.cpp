#include "p2p/connectivity.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <functional>

#include "net/keys.h"
#include "net/peer_id.h"
#include "test_env.h"
#include "wait.h"

namespace kelvo::p2p {
namespace {

net::PeerId peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  return net::PeerId::from_public_key(net::Keypair::from_seed(seed)->public_key());
}

// Which slots a node asks for and lets go, as its NAT status and its relays change.
TEST(ChooseRelays, KeepsAtMostTwoWhilePrivateAndLetsEveryOneGoOtherwise) {
  const auto a = peer(1), b = peer(2), c = peer(3), d = peer(4);
  struct Case {
    const char* what;
    bool nat_private;
    std::vector<net::PeerId> on_offer;
    std::set<net::PeerId> held;
    RelayChoice want;
  };
  const Case cases[] = {
      {"private, none held: the first two on offer", true, {a, b, c}, {}, {{a, b}, {}}},
      {"private, one held: one more, in order", true, {a, b, c}, {b}, {{a}, {}}},
      {"private, two held: nothing more", true, {a, b, c}, {a, c}, {{}, {}}},
      {"private, a held relay gone: another takes its place", true, {b, c}, {a, b}, {{c}, {a}}},
      {"private, nothing on offer: nothing asked", true, {}, {}, {{}, {}}},
      {"private, more held than allowed: the extra one goes", true, {a, b, c}, {a, b, c}, {{}, {c}}},
      {"public: every slot goes", false, {a, b}, {a, b}, {{}, {a, b}}},
      {"unknown: no slot asked", false, {a, b}, {}, {{}, {}}},
      {"private, repeats on offer count once", true, {d, d, a}, {}, {{d, a}, {}}},
  };
  for (const auto& k : cases) {
    auto got = choose_relays(k.nat_private, k.on_offer, k.held);
    std::sort(got.release.begin(), got.release.end());
    auto want = k.want;
    std::sort(want.release.begin(), want.release.end());
    EXPECT_EQ(got, want) << k.what;
  }
}

// mDNS dials a neighbour as it finds it, and the node dials a peer as it enters the
// routing table and, while alone, its recent peers again after a delay. None of those
// may start a second dial of a peer whose dial is under way: four between a pair of
// neighbours went over the per-peer limit of two, and each end could refuse the
// connections the other kept. A peer not being dialled still is.
class ConnectivityTest : public kelvo::testing::TempHomeTest {};

TEST_F(ConnectivityTest, APeerBeingDialledIsNotDialledAgain) {
  const auto neighbour = peer(1), stranger = peer(2);
  const auto address = *net::Multiaddr::parse("/ip4/127.0.0.1/tcp/9");
  struct Case {
    const char* name;
    std::function<void(Connectivity&, NodeBehaviour&)> meet_both;
  } cases[] = {
      {"they enter the routing table",
       [&](Connectivity& c, NodeBehaviour& b) {
         for (const auto& p : {neighbour, stranger}) b.kademlia().node().add_address(p, address);
         for (const auto& e : b.kademlia().node().take_events()) c.on_kad(e);
       }},
      {"the node alone dials its recent peers again",
       [&](Connectivity& c, NodeBehaviour&) {
         for (const auto& p : {neighbour, stranger}) c.remember_peer(p, address);
         c.tick();  // sets the first delay
         ASSERT_TRUE(c.next_due());
         const SteadyTime due = *c.next_due();
         ASSERT_TRUE(kelvo::testing::wait_until([&] { return SteadyClock::now() >= due; }));
         c.tick();
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    asio::io_context io;
    auto behaviour = build_node_behaviour(io.get_executor(), net::Keypair::generate());
    ASSERT_TRUE(behaviour) << behaviour.error();
    io.poll();  // the members' own tasks start
    net::Swarm& swarm = behaviour->swarm();
    Connectivity connectivity(*behaviour, swarm.local_peer_id(), [](const std::string&) {},
                              [](const std::string&) {});
    // The loop does not run, so the neighbour's dial stays under way.
    ASSERT_TRUE(swarm.dial(address.with_p2p(neighbour)));
    k.meet_both(connectivity, *behaviour);
    EXPECT_EQ(swarm.pending_outgoing(), 2u) << "the neighbour's own dial, and one of the stranger";
    EXPECT_TRUE(swarm.is_dialling(stranger));
    swarm.shutdown();
    behaviour->host.reset();
    io.restart();
    io.poll();
  }
}

}  // namespace
}  // namespace kelvo::p2p
