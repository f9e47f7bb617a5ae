// Two js-libp2p nodes with gossipsub in one process on loopback, measured as the C++
// pair is: MESSAGES signed messages of PAYLOAD bytes, published back to back (delivered
// messages per second and median publish-to-delivery time), then one at a time.
// Prints "JS rate=<msg/s> burst_median_ms=<ms> paced_median_ms=<ms> per_cpu_s=<msg per
// CPU-second of the burst, both nodes>".
// Run from tests/interop, where the packages are installed.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'

const MESSAGES = Number(process.env.MESSAGES ?? 10000)
const PAYLOAD = Number(process.env.PAYLOAD ?? 4096)
const TOPIC = 'kelvo/bench/1.0.0'

const make = () => createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), pubsub: gossipsub({ emitSelf: false }) }
})
const a = await make()
const b = await make()
const now = () => Number(process.hrtime.bigint())
const median = (v) => { const s = [...v].sort((x, y) => x - y); return s[Math.floor(s.length / 2)] / 1e6 }
const payload = () => {
  const p = new Uint8Array(PAYLOAD)
  for (let i = 8; i < PAYLOAD; i++) p[i] = (i * 131) & 0xff
  new DataView(p.buffer).setFloat64(0, now())
  return p
}

let latencies = []
let onDelivery = () => {}
b.services.pubsub.addEventListener('message', (evt) => {
  const d = evt.detail.data
  latencies.push(now() - new DataView(d.buffer, d.byteOffset, 8).getFloat64(0))
  onDelivery()
})
a.services.pubsub.subscribe(TOPIC)
b.services.pubsub.subscribe(TOPIC)
await a.dial(b.getMultiaddrs()[0])
// A publish before the mesh forms reaches nobody.
while (a.services.pubsub.getMeshPeers(TOPIC).length === 0) await new Promise((r) => setTimeout(r, 10))

let done
let arrived = new Promise((r) => { done = r })
onDelivery = () => { if (latencies.length === MESSAGES) done() }
const start = now()
const cpuStart = process.cpuUsage()
for (let i = 0; i < MESSAGES; i++) await a.services.pubsub.publish(TOPIC, payload())
await arrived
const rate = MESSAGES / ((now() - start) / 1e9)
const cpu = process.cpuUsage(cpuStart)
const perCpu = MESSAGES / ((cpu.user + cpu.system) / 1e6)
const burst = median(latencies)

latencies = []
arrived = new Promise((r) => { done = r })
let sent = 0
onDelivery = () => {
  if (latencies.length === MESSAGES) return done()
  if (sent < MESSAGES) { sent++; a.services.pubsub.publish(TOPIC, payload()) }
}
sent++
await a.services.pubsub.publish(TOPIC, payload())
await arrived
console.log(`JS rate=${rate.toFixed(0)} burst_median_ms=${burst.toFixed(3)} paced_median_ms=${median(latencies).toFixed(3)} per_cpu_s=${perCpu.toFixed(0)}`)
await a.stop()
await b.stop()
process.exit(0)
