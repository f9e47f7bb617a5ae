// A js-libp2p node that meets a `kelvo bootstrap` rendezvous node: it dials the address
// given, reports what identify says, and asks FIND_NODE over /kelvo/kad/1.0.0.
//   node bootstrap_peer.mjs <multiaddr>
// Lines: JS IDENTIFY agent=<agent> protocol=<protocol version> protocols=<p1,p2,...>
//        JS FINDNODE from=<peer>, JS DONE, or JS FAILED <why>
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'

const KAD = '/kelvo/kad/1.0.0'
const target = multiaddr(process.argv[2])

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    ping: ping(),
    identify: identify(),
    dht: kadDHT({ protocol: KAD, clientMode: true, peerInfoMapper: passthroughMapper })
  }
})

const fail = async (err) => {
  console.log(`JS FAILED ${err?.stack ?? err}`)
  await node.stop().catch(() => {})
  process.exit(1)
}
setTimeout(() => fail('timed out'), 60_000).unref()

node.addEventListener('peer:identify', async (evt) => {
  const info = evt.detail
  console.log(`JS IDENTIFY agent=${info.agentVersion} protocol=${info.protocolVersion} protocols=${[...info.protocols].sort().join(',')}`)
  try {
    for (let tries = 0; tries < 100; tries++) {
      for await (const e of node.services.dht.getClosestPeers(info.peerId.toMultihash().bytes)) {
        if (e.name === 'PEER_RESPONSE' && e.messageName === 'FIND_NODE' && e.from.equals(info.peerId)) {
          console.log(`JS FINDNODE from=${e.from.toString()}`)
          console.log('JS DONE')
          return
        }
      }
      await new Promise((r) => setTimeout(r, 100))
    }
    await fail('no FIND_NODE answer')
  } catch (err) { await fail(err) }
}, { once: true })

try {
  await node.dial(target)
} catch (err) { await fail(err) }
