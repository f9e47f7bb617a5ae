// A js-libp2p peer (TCP, Noise, yamux, ping) for the interop suite.
//   node peer.mjs listen          prints "LISTEN <multiaddr>", serves one bulk exchange, pings the dialer
//   node peer.mjs dial <addr>     dials, pings, runs one bulk exchange as the opener
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'

const BULK = '/kelvo-interop/bulk/1.0.0'
const SIZE = Number(process.env.BULK_BYTES ?? 10 * 1024 * 1024)
const CHUNK = 64 * 1024

const patternByte = (i) => (i * 31 + (i >>> 13)) & 0xff

async function sendPattern (stream) {
  for (let off = 0; off < SIZE; off += CHUNK) {
    const n = Math.min(CHUNK, SIZE - off)
    const buf = new Uint8Array(n)
    for (let k = 0; k < n; k++) buf[k] = patternByte(off + k)
    if (!stream.send(buf)) await stream.onDrain()
  }
  await stream.close()
}

async function receivePattern (stream) {
  let got = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray ? chunk.subarray() : chunk
    for (let k = 0; k < bytes.length; k++) {
      if (bytes[k] !== patternByte(got + k)) throw new Error(`bulk data differs at byte ${got + k}`)
    }
    got += bytes.length
  }
  if (got !== SIZE) throw new Error(`bulk data has ${got} bytes, expected ${SIZE}`)
}

const mode = process.argv[2]
const node = await createLibp2p({
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { ping: ping() }
})

const fail = async (err) => {
  console.error(`js peer: ${err?.stack ?? err}`)
  await node.stop().catch(() => {})
  process.exit(1)
}
setTimeout(() => fail('timed out'), 120_000).unref()

if (mode === 'listen') {
  let served = false
  let pinged = false
  const maybeDone = async () => {
    if (served && pinged) {
      console.log('JS DONE')
      // Stopping now would reset the connection while the dialer still reads our last
      // bytes (our socket closed with its window updates unread): wait for it to hang up.
      if (node.getConnections().length > 0) {
        await new Promise((resolve) => {
          node.addEventListener('connection:close', () => { if (node.getConnections().length === 0) resolve() })
        })
      }
      await node.stop()
      process.exit(0)
    }
  }
  await node.handle(BULK, async (stream) => {
    try {
      await receivePattern(stream)
      await sendPattern(stream)
      console.log('JS BULK OK')
      served = true
      await maybeDone()
    } catch (err) { await fail(err) }
  })
  node.addEventListener('connection:open', async (evt) => {
    try {
      const rtt = await node.services.ping.ping(evt.detail.remotePeer)
      console.log(`JS PING OK ${rtt}`)
      pinged = true
      await maybeDone()
    } catch (err) { await fail(err) }
  })
  console.log(`LISTEN ${node.getMultiaddrs()[0].toString()}`)
} else if (mode === 'dial') {
  try {
    const target = multiaddr(process.argv[3])
    const rtt = await node.services.ping.ping(target)
    console.log(`JS PING OK ${rtt}`)
    const stream = await node.dialProtocol(target, BULK)
    await Promise.all([sendPattern(stream), receivePattern(stream)])
    console.log('JS BULK OK')
    await node.stop()
    process.exit(0)
  } catch (err) { await fail(err) }
} else {
  await fail('usage: peer.mjs listen | dial <multiaddr>')
}
