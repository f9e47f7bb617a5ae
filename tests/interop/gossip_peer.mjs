// A js-libp2p node with identify, gossipsub and the DHT (protocol /kelvo/kad/1.0.0, server
// mode) for the interop suite. It prints "LISTEN <multiaddr>", waits for the C++ node to
// dial it, and then reports what it sees, one line each:
//   JS IDENTIFY agent=<agent> protocols=<p1,p2,...>   identify of the C++ node
//   JS GOT <text> from=<peer> signed=<bool>           a gossip message on the topic
//   JS PUBLISHED                                      its own message went out
//   JS FINDNODE from=<peer>                           the C++ node answered FIND_NODE
//   JS FORGED SENT                                    a tampered and a forged message went to
//                                                     the C++ node on a stream of their own,
//                                                     followed by a sound "after forgeries from js"
//   JS DONE
// LISTEN_ADDRS (comma-separated multiaddrs) replaces the one loopback listen address;
// OVERSIZE=<bytes> makes it publish one message of that size and then "after oversize
// from js" (printing JS OVERSIZE SENT) instead of the steps above.
// Signatures are required both ways (StrictSign): what fails to verify never reaches
// the application, so "JS GOT" lines name only sound messages.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { RPC } from '@libp2p/gossipsub/message'
import { generateKeyPair } from '@libp2p/crypto/keys'

const TOPIC = process.env.TOPIC ?? 'kelvo/interop/1.0.0'
const KAD = '/kelvo/kad/1.0.0'

// The message id both sides use: the author's peer id bytes, then the 8-byte sequence number.
const msgIdFn = (msg) => {
  if (msg.type !== 'signed') throw new Error('unsigned message')
  const from = msg.from.toMultihash().bytes
  const id = new Uint8Array(from.length + 8)
  id.set(from, 0)
  new DataView(id.buffer).setBigUint64(from.length, msg.sequenceNumber)
  return id
}

const privateKey = await generateKeyPair('Ed25519')
const node = await createLibp2p({
  privateKey,
  addresses: { listen: process.env.LISTEN_ADDRS ? process.env.LISTEN_ADDRS.split(',') : ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    ping: ping(),
    identify: identify(),
    pubsub: gossipsub({ msgIdFn, emitSelf: false, globalSignaturePolicy: 'StrictSign' }),
    dht: kadDHT({ protocol: KAD, clientMode: false, peerInfoMapper: passthroughMapper })
  }
})

const fail = async (err) => {
  console.log(`JS FAILED ${err?.stack ?? err}`)
  await node.stop().catch(() => {})
  process.exit(1)
}
setTimeout(() => fail('timed out'), 90_000).unref()

let remote
const seen = { identify: false, got: false, published: false, findnode: false, forged: false }

// Messages that must be refused: one whose data changed after it was signed, and one
// that names this node as its author but is signed by another key.
const text = (t) => new TextEncoder().encode(t)
const varint = (n) => {
  const out = []
  for (; n >= 0x80; n >>>= 7) out.push((n & 0x7f) | 0x80)
  out.push(n)
  return Uint8Array.from(out)
}
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const p of parts) { out.set(p, at); at += p.length }
  return out
}
let forgedSeqno = 1n << 40n
const signedAs = async (key, signedText, sentText) => {
  const seqno = new Uint8Array(8)
  new DataView(seqno.buffer).setBigUint64(0, forgedSeqno++)
  const from = node.peerId.toMultihash().bytes
  const body = RPC.Message.encode({ from, data: text(signedText), seqno, topic: TOPIC })
  const signature = await key.sign(concat(text('libp2p-pubsub:'), body))
  return { from, data: text(sentText), seqno, topic: TOPIC, signature }
}
const sendForgeries = async () => {
  const tampered = await signedAs(privateKey, 'original from js', 'tampered from js')
  const forged = await signedAs(await generateKeyPair('Ed25519'), 'forged from js', 'forged from js')
  const rpc = RPC.encode({ subscriptions: [], messages: [tampered, forged] })
  const stream = await node.dialProtocol(remote, '/meshsub/1.1.0')
  stream.send(concat(varint(rpc.length), rpc))
  await stream.close()
  // The sound message goes after them on the usual path.
  await new Promise((r) => setTimeout(r, 300))
  await node.services.pubsub.publish(TOPIC, text('after forgeries from js'))
  console.log('JS FORGED SENT')
  seen.forged = true
}
const maybeDone = async () => {
  if (Object.values(seen).every(Boolean)) {
    console.log('JS DONE')
    // Stay up until the C++ side has finished with us and hung up.
  }
}

node.services.pubsub.subscribe(TOPIC)
node.services.pubsub.addEventListener('message', async (evt) => {
  const m = evt.detail
  if (m.topic !== TOPIC) return
  console.log(`JS GOT ${new TextDecoder().decode(m.data)} from=${m.type === 'signed' ? m.from.toString() : 'none'} signed=${m.type === 'signed'}`)
  seen.got = true
  await maybeDone()
})

node.addEventListener('peer:identify', async (evt) => {
  const info = evt.detail
  remote = info.peerId
  if (!seen.identify) {
    console.log(`JS IDENTIFY agent=${info.agentVersion} protocols=${[...info.protocols].sort().join(',')}`)
    seen.identify = true
  }
  try {
    // A publish before the mesh has formed reaches nobody.
    while (!node.services.pubsub.getMeshPeers(TOPIC).includes(remote.toString())) await new Promise((r) => setTimeout(r, 50))
    if (process.env.OVERSIZE) {
      // OVERSIZE=<bytes>: one message of that size, then a sound one on the same stream.
      await node.services.pubsub.publish(TOPIC, new Uint8Array(Number(process.env.OVERSIZE)).fill(0x78))
      await node.services.pubsub.publish(TOPIC, text('after oversize from js'))
      console.log('JS OVERSIZE SENT')
      return
    }
    await node.services.pubsub.publish(TOPIC, new TextEncoder().encode('hello from js'))
    console.log('JS PUBLISHED')
    seen.published = true
    await sendForgeries()
    // FIND_NODE towards the C++ node, once it is in the routing table.
    for (let tries = 0; !seen.findnode && tries < 100; tries++) {
      for await (const e of node.services.dht.getClosestPeers(remote.toMultihash().bytes)) {
        if (e.name === "PEER_RESPONSE" && e.messageName === "FIND_NODE" && e.from.equals(remote)) {
          console.log(`JS FINDNODE from=${e.from.toString()}`)
          seen.findnode = true
        }
      }
      if (!seen.findnode) await new Promise((r) => setTimeout(r, 100))
    }
    await maybeDone()
  } catch (err) { await fail(err) }
})

node.addEventListener('peer:disconnect', async () => {
  if (Object.values(seen).every(Boolean)) {
    await node.stop()
    process.exit(0)
  }
})

console.log(`LISTEN ${node.getMultiaddrs()[0].toString()}`)
