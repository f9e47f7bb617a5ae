// Floods a Kelvo node with signed gossip carrying valid, signed queries, far past the
// node's intake limits: RATE messages a second for SECONDS seconds, from one source.
//   node flood.mjs <node multiaddr> <question> <its simhash> <seconds> <rate>
// Prints "JS FLOOD sent=<n> seconds=<s> rate=<msg/s>" when done.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const [target, question, simhash, seconds, rate] = process.argv.slice(2)
const TOPIC = 'kelvo/queries/1.0.0'
const key = await generateKeyPair('Ed25519')
const asker = peerIdFromPrivateKey(key).toString()

const msgIdFn = (msg) => {
  const from = msg.from.toMultihash().bytes
  const id = new Uint8Array(from.length + 8)
  id.set(from, 0)
  new DataView(id.buffer).setBigUint64(from.length, msg.sequenceNumber)
  return id
}
const node = await createLibp2p({
  privateKey: key,
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), pubsub: gossipsub({ msgIdFn, emitSelf: false, allowPublishToZeroTopicPeers: true }) }
})

// The node's signing layout of a query: texts with an 8-byte little-endian length, the
// SimHash as 8 bytes and the similarity's float bits as 4, little-endian.
const text = (s) => {
  const b = new TextEncoder().encode(s)
  const out = new Uint8Array(8 + b.length)
  new DataView(out.buffer).setBigUint64(0, BigInt(b.length), true)
  out.set(b, 8)
  return out
}
const concat = (parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const p of parts) { out.set(p, at); at += p.length }
  return out
}
const tail = new Uint8Array(12)
new DataView(tail.buffer).setBigUint64(0, BigInt(simhash), true)
new DataView(tail.buffer).setFloat32(8, 90.0, true)
const records = []
for (let i = 0; i < 1000; i++) {
  const id = `flood-${i}`
  const sig = await key.sign(concat([text(id), text(asker), text(question), tail]))
  records.push(new TextEncoder().encode(`{"request_id":"${id}","asker_peer_id":"${asker}","question":${JSON.stringify(question)},"simhash":${simhash},"min_similarity":90.0,"signature":[${Array.from(sig).join(',')}]}`))
}

node.services.pubsub.subscribe(TOPIC)
await node.dial(multiaddr(target))
const targetId = target.split('/p2p/').pop()
while (!node.services.pubsub.getSubscribers(TOPIC).some((p) => p.toString() === targetId)) await new Promise((r) => setTimeout(r, 20))

const start = Date.now()
const end = start + Number(seconds) * 1000
let sent = 0
const perTick = Math.max(1, Math.round(Number(rate) / 100))
while (Date.now() < end) {
  const tickEnd = Date.now() + 10
  const batch = []
  for (let i = 0; i < perTick; i++) batch.push(node.services.pubsub.publish(TOPIC, records[sent++ % records.length]).catch(() => {}))
  await Promise.all(batch)
  const left = tickEnd - Date.now()
  if (left > 0) await new Promise((r) => setTimeout(r, left))
}
const took = (Date.now() - start) / 1000
console.log(`JS FLOOD sent=${sent} seconds=${took.toFixed(1)} rate=${(sent / took).toFixed(0)}`)
await node.stop()
process.exit(0)
