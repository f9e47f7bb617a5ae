// A js-libp2p gossip peer that sends a Kelvo full node what it must refuse: forged
// records on every topic, an oversize message, unsigned messages (from a second node
// that does not sign), a topic the node does not carry and a burst past the rate limit.
//   node bad_gossip_peer.mjs <multiaddr of the node> [burst count]
// Lines: JS ID <own peer id>, JS SENT <what>, JS DONE, or JS FAILED <why>
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'

const TOPICS = ['kelvo/inferences/1.0.0', 'kelvo/queries/1.0.0', 'kelvo/responses/1.0.0', 'kelvo/tombstones/1.0.0']
const target = multiaddr(process.argv[2])
const targetId = process.argv[2].split('/p2p/').pop()
const burst = Number(process.argv[3] ?? 200)

// The node's message id: the author's peer id bytes, then the 8-byte sequence number.
const msgIdFn = (msg) => {
  if (msg.type !== 'signed') return new TextEncoder().encode(`unsigned-${Math.random()}`)
  const from = msg.from.toMultihash().bytes
  const id = new Uint8Array(from.length + 8)
  id.set(from, 0)
  new DataView(id.buffer).setBigUint64(from.length, msg.sequenceNumber)
  return id
}

const make = (policy) => createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    pubsub: gossipsub({ msgIdFn, emitSelf: false, globalSignaturePolicy: policy, maxInboundDataLength: 4 * 1024 * 1024, allowPublishToZeroTopicPeers: true })
  }
})

const node = await make('StrictSign')
const unsigned = await make('StrictNoSign')
const fail = async (err) => {
  console.log(`JS FAILED ${err?.stack ?? err}`)
  process.exit(1)
}
setTimeout(() => fail('timed out'), 60_000).unref()

const id = node.peerId.toString()
console.log(`JS ID ${id}`)
const sig = Array.from({ length: 64 }, (_, i) => i)
const hash = 'ab'.repeat(32)
const forged = {
  'kelvo/queries/1.0.0': { request_id: 'forged-1', asker_peer_id: id, question: 'how do I list files', simhash: 1, min_similarity: 90.0, signature: sig },
  'kelvo/responses/1.0.0': { request_id: 'forged-2', responder_peer_id: id, question: 'how do I list files', content: 'ls -la lists all files', simhash: 1, provider: 'OpenAI', model: 'm', content_hash: hash, pow: '1', signature: sig },
  'kelvo/inferences/1.0.0': { question: 'how do I list files', content: 'ls -la lists all files', timestamp: 1, simhash: 1, provider: 'OpenAI', model: 'm', content_hash: hash, hop_ttl: 8, is_truncated: false, pow: '1', signature: sig },
  'kelvo/tombstones/1.0.0': { content_hash: hash, simhash: 1, timestamp: 1, reporter_peer_id: id, reason: 'forged', signature: sig }
}
const enc = (o) => new TextEncoder().encode(JSON.stringify(o))

try {
  for (const t of TOPICS) { node.services.pubsub.subscribe(t); unsigned.services.pubsub.subscribe(t) }
  node.services.pubsub.subscribe('kelvo/other/1.0.0')
  await node.dial(target)
  await unsigned.dial(target)
  // Publish only once the node has told us it carries every topic.
  for (let i = 0; i < 200; i++) {
    if (TOPICS.every((t) => node.services.pubsub.getSubscribers(t).some((p) => p.toString() === targetId))) break
    await new Promise((r) => setTimeout(r, 50))
  }
  for (const t of TOPICS) await node.services.pubsub.publish(t, enc(forged[t]))
  console.log('JS SENT forged')
  await node.services.pubsub.publish(TOPICS[1], new Uint8Array(140_000).fill(0x20)).catch(() => {})
  console.log('JS SENT oversize')
  for (const t of TOPICS) await unsigned.services.pubsub.publish(t, enc(forged[t])).catch(() => {})
  console.log('JS SENT unsigned')
  await node.services.pubsub.publish('kelvo/other/1.0.0', enc(forged[TOPICS[1]])).catch(() => {})
  console.log('JS SENT wrong-topic')
  for (let i = 0; i < burst; i++) {
    await node.services.pubsub.publish(TOPICS[1], enc({ ...forged[TOPICS[1]], request_id: `burst-${i}` }))
  }
  console.log(`JS SENT burst ${burst}`)
  console.log('JS DONE')
} catch (err) { await fail(err) }
