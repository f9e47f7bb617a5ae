// js-libp2p peers of the NAT suite (tests/nat/run), one role per process, each run in a
// network namespace of the suite. Every line it prints starts with "JS ":
//   relay               circuit relay server and AutoNAT server on /ip4/0.0.0.0/tcp/4001
//   autonat <server>    AutoNAT client asking the server to dial it back (the outcome is
//                       in its debug log: "... is externally dialable")
//   reserve <relay>     relay client holding a slot on the relay: "JS RESERVED <addr>"
//   dial <circuit>      dials through a relay and pings: "JS CONNECTED <addr> ..."
// Also "JS PEERID <id>" and "JS LISTEN <addr>" at start.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { identify } from '@libp2p/identify'
import { autoNAT } from '@libp2p/autonat'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'

const [mode, target] = process.argv.slice(2)
const services = { identify: identify(), ping: ping() }
if (mode === 'relay') {
  services.relay = circuitRelayServer()
  services.autonat = autoNAT()
}
if (mode === 'autonat') services.autonat = autoNAT({ startupDelay: 500, refreshInterval: 60_000 })
const listen = ['/ip4/0.0.0.0/tcp/4001']
if (mode === 'reserve') listen.push(`${target}/p2p-circuit`)

const node = await createLibp2p({
  addresses: { listen },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionGater: { denyDialMultiaddr: () => false },
  services
})
console.log(`JS PEERID ${node.peerId.toString()}`)
for (const a of node.getMultiaddrs()) console.log(`JS LISTEN ${a.toString()}`)

const fail = (err) => {
  console.log(`JS FAILED ${err?.stack ?? err}`)
  process.exit(1)
}
if (mode === 'autonat') {
  await node.dial(multiaddr(target)).catch(fail)
  console.log('JS DIALLED')
} else if (mode === 'reserve') {
  let reported = false
  node.addEventListener('self:peer:update', () => {
    const circuit = node.getMultiaddrs().find((a) => a.toString().includes('/p2p-circuit'))
    if (circuit != null && !reported) {
      reported = true
      console.log(`JS RESERVED ${circuit.toString()}`)
    }
  })
} else if (mode === 'dial') {
  try {
    const conn = await node.dial(multiaddr(target))
    console.log(`JS CONNECTED ${conn.remoteAddr.toString()} limited=${conn.limits != null}`)
    const rtt = await node.services.ping.ping(conn.remotePeer).catch((e) => `error ${e.message}`)
    console.log(`JS PING ${rtt}`)
  } catch (err) {
    fail(err)
  }
} else if (mode !== 'relay') {
  fail(`unknown mode ${mode}`)
}
