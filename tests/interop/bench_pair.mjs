// Two js-libp2p nodes on loopback, each in a process of its own as two C++ nodes have a
// thread each, measured the way bench/transport measures the C++ pair: connection
// set-up to the first stream byte (median of SETUP_ROUNDS) and the throughput of one
// stream. Run without arguments it starts the listening node as a child process
// ("bench_pair.mjs listen", which prints "LISTEN <multiaddr>") and dials it; it prints
// "setup_us=<n> mib_per_s=<n>".
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

const ROUNDS = Number(process.env.SETUP_ROUNDS ?? 50)
const BULK = Number(process.env.BULK_BYTES ?? 256 * 1024 * 1024)
const make = (listen) => createLibp2p({
  addresses: { listen: listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // The default refuses more than a few connections a second from one address.
  connectionManager: { inboundConnectionThreshold: 1e9 }
})

if (process.argv[2] === 'listen') {
  const a = await make(true)
  await a.handle('/bench/first-byte/1.0.0', async (stream) => {
    for await (const chunk of stream) { stream.send(chunk); break }
    await stream.close()
  })
  await a.handle('/bench/sink/1.0.0', async (stream) => {
    let got = 0
    for await (const chunk of stream) got += chunk.byteLength
    stream.send(new Uint8Array([got === BULK ? 1 : 0]))
    await stream.close()
  })
  console.log(`LISTEN ${a.getMultiaddrs()[0].toString()}`)
  // Ends with its parent (standard input closes).
  process.stdin.resume()
  process.stdin.on('end', async () => { await a.stop(); process.exit(0) })
} else {
  const child = spawn(process.execPath, [new URL(import.meta.url).pathname, 'listen'], {
    stdio: ['pipe', 'pipe', 'inherit'], env: process.env
  })
  const lines = createInterface({ input: child.stdout })
  const addr = await new Promise((resolve, reject) => {
    lines.on('line', (l) => { if (l.startsWith('LISTEN ')) resolve(l.slice(7)) })
    child.on('exit', () => reject(new Error('the listening node ended')))
  })
  const { multiaddr } = await import('@multiformats/multiaddr')
  const target = multiaddr(addr)
  // A fresh dialer per round: each round pays for a whole new connection, as in C++.
  const times = []
  for (let i = 0; i < ROUNDS; i++) {
    const d = await make(false)
    const start = process.hrtime.bigint()
    const s = await d.dialProtocol(target, '/bench/first-byte/1.0.0')
    s.send(new Uint8Array([7]))
    for await (const _ of s) break
    times.push(Number(process.hrtime.bigint() - start) / 1000)
    await d.stop()
  }
  times.sort((x, y) => x - y)
  const b = await make(false)
  const s = await b.dialProtocol(target, '/bench/sink/1.0.0')
  const chunk = new Uint8Array(64 * 1024)
  const start = process.hrtime.bigint()
  for (let sent = 0; sent < BULK; sent += chunk.length) if (!s.send(chunk)) await s.onDrain()
  await s.close()
  for await (const _ of s) break
  const secs = Number(process.hrtime.bigint() - start) / 1e9
  console.log(`setup_us=${times[Math.floor(times.length / 2)].toFixed(0)} mib_per_s=${(BULK / secs / 1048576).toFixed(1)}`)
  await b.stop()
  child.stdin.end()
  process.exit(0)
}
