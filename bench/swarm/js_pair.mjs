// The swarm benchmark's exchange between two js-libp2p gossip peers on loopback: an
// answer publication (publish to receipt) and a query answered on the responses topic
// (query to answer), ROUNDS each, one at a time, JSON payloads of the node's sizes.
// Prints "JS inference_p50=<ms> inference_p99=<ms> answer_p50=<ms> answer_p99=<ms>".
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'

const ROUNDS = Number(process.argv[2] ?? 50)
const TOPICS = ['kelvo/inferences/1.0.0', 'kelvo/queries/1.0.0', 'kelvo/responses/1.0.0']
const make = () => createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), pubsub: gossipsub({ emitSelf: false }) }
})
const a = await make()
const b = await make()
for (const t of TOPICS) { a.services.pubsub.subscribe(t); b.services.pubsub.subscribe(t) }
await a.dial(b.getMultiaddrs()[0])
for (const t of TOPICS) while (!a.services.pubsub.getMeshPeers(t).length || !b.services.pubsub.getMeshPeers(t).length) await new Promise((r) => setTimeout(r, 10))

const content = 'x'.repeat(1500)
const now = () => performance.now()
const pct = (v, p) => { const s = [...v].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))] }
let waiting = null
const wait = () => new Promise((r) => { waiting = r })
b.services.pubsub.addEventListener('message', async (evt) => {
  const m = evt.detail
  if (m.topic === TOPICS[0] && waiting) waiting()
  if (m.topic === TOPICS[1]) {
    const q = JSON.parse(new TextDecoder().decode(m.data))
    await b.services.pubsub.publish(TOPICS[2], new TextEncoder().encode(JSON.stringify({ request_id: q.request_id, content })))
  }
})
a.services.pubsub.addEventListener('message', (evt) => { if (evt.detail.topic === TOPICS[2] && waiting) waiting() })

const inference = []
for (let i = 0; i < ROUNDS; i++) {
  const t = now(); const w = wait()
  await a.services.pubsub.publish(TOPICS[0], new TextEncoder().encode(JSON.stringify({ question: `q${i}`, content })))
  await w; inference.push(now() - t)
}
const answer = []
for (let i = 0; i < ROUNDS; i++) {
  const t = now(); const w = wait()
  await a.services.pubsub.publish(TOPICS[1], new TextEncoder().encode(JSON.stringify({ request_id: `r${i}`, question: `q${i}` })))
  await w; answer.push(now() - t)
}
console.log(`JS inference_p50=${pct(inference, 0.5).toFixed(2)} inference_p99=${pct(inference, 0.99).toFixed(2)} answer_p50=${pct(answer, 0.5).toFixed(2)} answer_p99=${pct(answer, 0.99).toFixed(2)}`)
await a.stop(); await b.stop()
process.exit(0)
