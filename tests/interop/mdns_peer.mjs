// A js-libp2p node with mDNS discovery for the interop suite (run inside a network
// namespace whose loopback carries multicast). It prints "PEER <own id>", then a line
// "JS DISCOVERED <peer id> <multiaddr>" for every address that mDNS reports.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns()]
})
setTimeout(async () => { await node.stop().catch(() => {}); process.exit(1) }, 120_000).unref()
node.addEventListener('peer:discovery', (e) => {
  for (const a of e.detail.multiaddrs) console.log(`JS DISCOVERED ${e.detail.id.toString()} ${a.toString()}`)
})
console.log(`PEER ${node.peerId.toString()}`)
process.on('SIGTERM', async () => { await node.stop().catch(() => {}); process.exit(0) })
