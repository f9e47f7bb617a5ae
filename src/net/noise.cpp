/*
 * Secures a byte stream with a three-message Noise XX handshake and then with ChaCha20-Poly1305
 * frames. Handshake keeps a chaining key and a transcript hash, mixing every DH result and every
 * message into them, and its CipherState encrypts static keys and payloads once a key exists.
 * secure_outbound and secure_inbound load the cipher, exchange length-prefixed handshake messages,
 * verify the peer's signed identity payload, and wrap the inner stream in a SecureStream built
 * from split()'s two CipherStates. SecureStream decrypts received frames in place inside raw_, and
 * seals outgoing data frame by frame into sealed_ before writing it once on the inner stream.
 */
#include "net/noise.h"
#include "util/dynamic_library.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kelvo::net::noise {

namespace {
using Key = std::array<std::uint8_t, 32>;

// Protobuf field numbers of the handshake payload, shared by encode_payload and decode_payload.
constexpr std::uint32_t FIELD_IDENTITY_KEY = 1;
constexpr std::uint32_t FIELD_IDENTITY_SIG = 2;
constexpr std::uint32_t FIELD_EXTENSIONS = 4;
// Bytes read from the inner stream at a time while receiving transport frames.
constexpr std::size_t READ_CHUNK_BYTES = 256 * 1024;

// libcrypto's SONAME; the program never links it, so a run that makes no connection
// (`kelvo help`, an ask answered from the cache) never maps or relocates it.
constexpr const char* LIBCRYPTO_LIBRARY = "libcrypto.so.3";

// The transport cipher's functions, resolved on the first connection.
struct Libcrypto {
  // Each entry stays null until resolved; a null ctx_new also marks a library that could not be
  // fully loaded.
  decltype(&EVP_CIPHER_CTX_new) ctx_new = nullptr;
  decltype(&EVP_CIPHER_CTX_free) ctx_free = nullptr;
  decltype(&EVP_CIPHER_CTX_ctrl) ctx_ctrl = nullptr;
  decltype(&EVP_chacha20_poly1305) chacha20_poly1305 = nullptr;
  decltype(&EVP_CipherInit_ex) cipher_init = nullptr;
  decltype(&EVP_EncryptInit_ex) encrypt_init = nullptr;
  decltype(&EVP_EncryptUpdate) encrypt_update = nullptr;
  decltype(&EVP_EncryptFinal_ex) encrypt_final = nullptr;
  decltype(&EVP_DecryptInit_ex) decrypt_init = nullptr;
  decltype(&EVP_DecryptUpdate) decrypt_update = nullptr;
  decltype(&EVP_DecryptFinal_ex) decrypt_final = nullptr;
  std::string error;  // why it could not be loaded; empty when loaded
};

using util::resolve_symbol;

// Never destroyed: a node thread still sealing a frame while the process exits keeps
// valid entries.
const Libcrypto& libcrypto() {
  // The lambda runs once, on the first call, under the thread-safe initialisation of a local
  // static; every later call returns the same object.
  static const Libcrypto& loaded = *new Libcrypto([] {
    Libcrypto c;
    void* lib = util::open_library(LIBCRYPTO_LIBRARY, "crypto", c.error);
    // Without the library every pointer stays null, and c is returned as it is.
    if (!lib) return c;
    // The chain stops at the first missing symbol, so the pointers after it may stay null.
    const bool all = resolve_symbol(lib, "EVP_CIPHER_CTX_new", c.ctx_new) && resolve_symbol(lib, "EVP_CIPHER_CTX_free", c.ctx_free) &&
                     resolve_symbol(lib, "EVP_CIPHER_CTX_ctrl", c.ctx_ctrl) &&
                     resolve_symbol(lib, "EVP_chacha20_poly1305", c.chacha20_poly1305) &&
                     resolve_symbol(lib, "EVP_CipherInit_ex", c.cipher_init) &&
                     resolve_symbol(lib, "EVP_EncryptInit_ex", c.encrypt_init) &&
                     resolve_symbol(lib, "EVP_EncryptUpdate", c.encrypt_update) &&
                     resolve_symbol(lib, "EVP_EncryptFinal_ex", c.encrypt_final) &&
                     resolve_symbol(lib, "EVP_DecryptInit_ex", c.decrypt_init) &&
                     resolve_symbol(lib, "EVP_DecryptUpdate", c.decrypt_update) &&
                     resolve_symbol(lib, "EVP_DecryptFinal_ex", c.decrypt_final);
    if (!all) {
      c.error = "the crypto library lacks a function this program needs";
      // Clearing ctx_new makes context() refuse to create a cipher, even when other entries
      // resolved.
      c.ctx_new = nullptr;
    }
    return c;
  }());
  return loaded;
}

// HMAC-SHA-256; its 32-byte output fills a Key exactly.
Key hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Key out;
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// Noise HKDF with two outputs.
std::pair<Key, Key> hkdf2(const Key& ck, std::span<const std::uint8_t> ikm) {
  // HKDF as Noise defines it: temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), out2 = HMAC(temp,
  // out1 || 0x02).
  Key temp = hmac(ck, ikm);
  std::uint8_t one = 1;
  Key out1 = hmac(temp, {&one, 1});
  std::uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  buf[32] = 2;
  Key out2 = hmac(temp, {buf, 33});
  // temp derives both outputs, so it is wiped before returning.
  sodium_memzero(temp.data(), temp.size());
  return {out1, out2};
}

// Four zero bytes, then the counter little-endian: n = 1 gives 00 00 00 00 01 00 00 00 00 00 00
// 00.
void make_nonce(std::uint64_t n, std::uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}
}  // namespace

DhKeypair DhKeypair::generate() {
  ensure_sodium();
  Key secret;
  // The X25519 secret is 32 random bytes, and from_secret derives the public key from it.
  randombytes_buf(secret.data(), secret.size());
  return from_secret(secret);
}

DhKeypair DhKeypair::from_secret(const Key& secret) {
  ensure_sodium();
  DhKeypair kp;
  kp.secret = secret;
  crypto_scalarmult_base(kp.public_key.data(), kp.secret.data());
  return kp;
}

// Must succeed before any CipherState seals or opens, because context() throws when the functions
// are missing.
util::Status load_cipher() {
  if (const auto& c = libcrypto(); !c.error.empty()) return util::fail("noise: " + c.error);
  return {};
}

// Only contexts created by context() reach here, and those exist only when ctx_new resolved, which
// means ctx_free resolved too.
void CipherState::ContextFree::operator()(EVP_CIPHER_CTX* c) const { libcrypto().ctx_free(c); }

CipherState::~CipherState() = default;

// The contexts were keyed with the old key, so they are dropped and recreated lazily with the
// copied one; the nonce carries over.
CipherState& CipherState::operator=(const CipherState& o) {
  if (this != &o) {
    key_ = o.key_;
    has_key_ = o.has_key_;
    nonce_ = o.nonce_;
    encrypt_ctx_.reset();
    decrypt_ctx_.reset();
  }
  return *this;
}

// The key is set once per context; each message then sets only its nonce.
EVP_CIPHER_CTX* CipherState::context(Context& slot, bool encrypt) {
  // Created on first use for each direction, keyed but without a nonce.
  if (!slot) {
    const auto& lc = libcrypto();
    // Connections start only once load_cipher() succeeded; without it nothing is sealed.
    if (!lc.ctx_new) throw std::runtime_error(lc.error);
    Context c(lc.ctx_new());
    if (!c || lc.cipher_init(c.get(), lc.chacha20_poly1305(), nullptr, key_.data(), nullptr, encrypt ? 1 : 0) != 1)
      throw std::bad_alloc();
    slot = std::move(c);
  }
  return slot.get();
}

// Appends ciphertext and tag after whatever out already holds, so out grows by the plaintext size
// plus TAG_BYTES.
void CipherState::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, Bytes& out) {
  std::size_t at = out.size();
  out.resize(at + plaintext.size() + TAG_BYTES);
  seal_to(ad, plaintext, out.data() + at);
}

void CipherState::seal_to(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  const std::span<const std::uint8_t> one[] = {plaintext};
  seal_to(ad, one, out);
}

// The AD comes first, then each piece in order, then the tag behind the last piece; all the pieces
// are sealed as one message under one nonce.
void CipherState::seal_to(std::span<const std::uint8_t> ad, std::span<const std::span<const std::uint8_t>> plaintext,
                          std::uint8_t* out) {
  begin_seal();
  if (!ad.empty()) {
    int n = 0;
    // A null output buffer makes this update authenticate the AD without producing ciphertext.
    if (libcrypto().encrypt_update(encrypt_ctx_.get(), nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1)
      throw std::bad_alloc();
  }
  for (auto piece : plaintext) {
    seal_more(piece, out);
    // The stream cipher writes exactly as many bytes as it reads, so the next piece lands right
    // after this one.
    out += piece.size();
  }
  end_seal(out);
}

// libcrypto fails in these only when it cannot allocate; no frame leaves unsealed.
void CipherState::begin_seal() {
  std::uint8_t nonce[12];
  // Each seal uses the current counter and then advances it, so frames under one key get
  // successive nonces.
  make_nonce(nonce_++, nonce);
  if (libcrypto().encrypt_init(context(encrypt_ctx_, true), nullptr, nullptr, nullptr, nonce) != 1) throw std::bad_alloc();
}

void CipherState::seal_more(std::span<const std::uint8_t> piece, std::uint8_t* out) {
  // An empty piece is skipped and writes nothing.
  if (piece.empty()) return;
  int n = 0;
  if (libcrypto().encrypt_update(encrypt_ctx_.get(), out, &n, piece.data(), static_cast<int>(piece.size())) != 1)
    throw std::bad_alloc();
}

void CipherState::end_seal(std::uint8_t* out) {
  const auto& lc = libcrypto();
  int n = 0;
  // Final emits no further bytes for this cipher, so the tag is written at out, right after the
  // ciphertext.
  if (lc.encrypt_final(encrypt_ctx_.get(), out, &n) != 1 ||
      lc.ctx_ctrl(encrypt_ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_BYTES), out) != 1)
    throw std::bad_alloc();
}

// data holds ciphertext then tag. On success the ciphertext part is overwritten with plaintext,
// and the tag bytes are left in place.
bool CipherState::decrypt_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> data) {
  if (data.size() < TAG_BYTES) return false;
  std::uint8_t nonce[12];
  make_nonce(nonce_, nonce);
  const std::size_t body = data.size() - TAG_BYTES;
  const auto& lc = libcrypto();
  EVP_CIPHER_CTX* c = context(decrypt_ctx_, false);
  int n = 0;
  if (lc.decrypt_init(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (!ad.empty() && lc.decrypt_update(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (body != 0 && lc.decrypt_update(c, data.data(), &n, data.data(), static_cast<int>(body)) != 1) return false;
  // The expected tag is set before final, which checks it.
  if (lc.ctx_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_BYTES), data.data() + body) != 1) return false;
  if (lc.decrypt_final(c, data.data() + body, &n) != 1) return false;
  // The nonce advances only when the tag verifies, so after a failure the same frame is retried
  // under the same counter.
  ++nonce_;
  return true;
}

// h starts as the protocol name and ck as a copy of it, and the prologue is hashed in before any
// message, so both sides must supply the same prologue.
Handshake::Handshake(bool initiator, DhKeypair static_key, std::optional<DhKeypair> ephemeral,
                     std::span<const std::uint8_t> prologue)
    : initiator_(initiator), s_(static_key), e_(ephemeral) {
  static_assert(PROTOCOL_NAME.size() == 32);  // fits the hash length, so it is used unhashed
  std::copy(PROTOCOL_NAME.begin(), PROTOCOL_NAME.end(), h_.begin());
  ck_ = h_;
  mix_hash(prologue);
}

// h = SHA-256(h || data); every public key and message passes through here, binding them to the
// keys derived later.
void Handshake::mix_hash(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

// Each DH result yields a new chaining key and a new handshake cipher key, and the previous cipher
// is replaced.
void Handshake::mix_key(std::span<const std::uint8_t> ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cipher_ = CipherState(k);
}

// libsodium refuses a shared result that is all zero, as a low-order remote key produces, and that
// aborts the handshake.
util::Status Handshake::mix_dh(const DhKeypair& local, const Key& remote) {
  Key shared;
  if (crypto_scalarmult(shared.data(), local.secret.data(), remote.data()) != 0)
    return util::fail("noise: invalid remote key");
  mix_key(shared);
  sodium_memzero(shared.data(), shared.size());
  return {};
}

// Before the first DH no key exists, so the bytes go out in clear. Either way h absorbs exactly
// the appended bytes, ciphertext and tag included.
void Handshake::encrypt_and_hash(std::span<const std::uint8_t> plaintext, Bytes& out) {
  std::size_t at = out.size();
  if (cipher_.has_key()) cipher_.encrypt(h_, plaintext, out);
  else out.insert(out.end(), plaintext.begin(), plaintext.end());
  mix_hash(std::span<const std::uint8_t>(out).subspan(at));
}

// h serves as the AD for decryption and only afterwards absorbs the received ciphertext, which is
// the order the sender used.
util::Result<Bytes> Handshake::decrypt_and_hash(std::span<const std::uint8_t> data) {
  Bytes buf(data.begin(), data.end());
  if (cipher_.has_key()) {
    if (!cipher_.decrypt_in_place(h_, buf)) return util::fail("noise: handshake message failed to decrypt");
    buf.resize(buf.size() - TAG_BYTES);
  }
  mix_hash(data);
  return buf;
}

util::Result<Bytes> Handshake::write_message(std::span<const std::uint8_t> payload) {
  // Messages alternate, starting with the initiator: steps 0 and 2 belong to the initiator and
  // step 1 to the responder. A responder at step 1 gets false == false, so it may write.
  bool my_turn = (step_ % 2 == 0) == initiator_;
  if (step_ >= 3 || !my_turn) return util::fail("noise: not our turn to write");
  Bytes out;
  if (step_ == 0 || step_ == 1) {  // -> e   /   <- e, ee, s, es
    // An ephemeral given to the constructor is used as it is; otherwise a fresh one is generated
    // here.
    if (!e_) e_ = DhKeypair::generate();
    out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
    mix_hash(e_->public_key);
    if (step_ == 1) {
      if (auto r = mix_dh(*e_, re_); !r) return util::fail(r.error());
      // The static key is encrypted under the key derived from ee, so it never travels in clear.
      encrypt_and_hash(s_.public_key, out);
      if (auto r = mix_dh(s_, re_); !r) return util::fail(r.error());
    }
  } else {  // -> s, se
    encrypt_and_hash(s_.public_key, out);
    if (auto r = mix_dh(s_, re_); !r) return util::fail(r.error());
  }
  // The payload is encrypted unless no DH has happened yet, as in the initiator's first message.
  encrypt_and_hash(payload, out);
  ++step_;
  return out;
}

util::Result<Bytes> Handshake::read_message(std::span<const std::uint8_t> msg) {
  bool their_turn = (step_ % 2 == 0) != initiator_;
  if (step_ >= 3 || !their_turn) return util::fail("noise: not the peer's turn to write");
  std::size_t pos = 0;
  // Slices off the next n bytes or fails. pos never passes msg.size(), so the subtraction cannot
  // wrap.
  auto take = [&](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
    if (msg.size() - pos < n) return std::nullopt;
    auto s = msg.subspan(pos, n);
    pos += n;
    return s;
  };
  if (step_ == 0 || step_ == 1) {
    auto e = take(32);
    if (!e) return util::fail("noise: handshake message too short");
    std::copy(e->begin(), e->end(), re_.begin());
    mix_hash(re_);
    if (step_ == 1) {  // <- e, ee, s, es
      if (auto r = mix_dh(*e_, re_); !r) return util::fail(r.error());
      // The peer's static key arrives encrypted: 32 bytes plus a tag.
      auto s = take(32 + TAG_BYTES);
      if (!s) return util::fail("noise: handshake message too short");
      auto rs = decrypt_and_hash(*s);
      if (!rs) return util::fail(rs.error());
      std::copy(rs->begin(), rs->end(), rs_.begin());
      if (auto r = mix_dh(*e_, rs_); !r) return util::fail(r.error());
    }
  } else {  // -> s, se
    auto s = take(32 + TAG_BYTES);
    if (!s) return util::fail("noise: handshake message too short");
    auto rs = decrypt_and_hash(*s);
    if (!rs) return util::fail(rs.error());
    std::copy(rs->begin(), rs->end(), rs_.begin());
    // Run by the responder: its ephemeral with the initiator's static key gives the same se that
    // the initiator computed from its static key and this ephemeral.
    if (auto r = mix_dh(*e_, rs_); !r) return util::fail(r.error());
  }
  // What remains is the payload, possibly empty, which is decrypted and hashed like the static
  // key.
  auto payload = decrypt_and_hash(msg.subspan(pos));
  if (!payload) return util::fail(payload.error());
  ++step_;
  return payload;
}

// Both keys come from the final chaining key with empty input. The initiator sends with the first
// and receives with the second, and the responder does the reverse, so each side's send key
// matches the other's receive key.
std::pair<CipherState, CipherState> Handshake::split() const {
  auto [k1, k2] = hkdf2(ck_, {});
  if (initiator_) return {CipherState(k1), CipherState(k2)};
  return {CipherState(k2), CipherState(k1)};
}

Bytes encode_payload(const HandshakePayload& p) {
  Bytes out;
  pb::put_bytes_field(out, FIELD_IDENTITY_KEY, p.identity_key);
  pb::put_bytes_field(out, FIELD_IDENTITY_SIG, p.identity_sig);
  // Extensions are written only when present; key and signature are always written, even when
  // empty.
  if (!p.extensions.empty()) pb::put_bytes_field(out, FIELD_EXTENSIONS, p.extensions);
  return out;
}

std::optional<HandshakePayload> decode_payload(std::span<const std::uint8_t> in) {
  auto fields = pb::parse(in);
  if (!fields) return std::nullopt;
  HandshakePayload p;
  for (const auto& f : *fields) {
    if (f.type != pb::WireType::Len) continue;  // unknown scalar fields are skipped
    // A repeated field overwrites the earlier one, and a field that never appears stays empty.
    if (f.number == FIELD_IDENTITY_KEY) p.identity_key.assign(f.bytes.begin(), f.bytes.end());
    else if (f.number == FIELD_IDENTITY_SIG) p.identity_sig.assign(f.bytes.begin(), f.bytes.end());
    else if (f.number == FIELD_EXTENSIONS) p.extensions.assign(f.bytes.begin(), f.bytes.end());
  }
  return p;
}

namespace {
// The identity key signs STATIC_KEY_PREFIX followed by the 32-byte Noise static key, which ties
// that key to the peer id.
Bytes signed_static_key(std::span<const std::uint8_t, 32> static_public) {
  Bytes msg;
  msg.reserve(STATIC_KEY_PREFIX.size() + static_public.size());
  msg.insert(msg.end(), STATIC_KEY_PREFIX.begin(), STATIC_KEY_PREFIX.end());
  msg.insert(msg.end(), static_public.begin(), static_public.end());
  return msg;
}
}  // namespace

HandshakePayload make_payload(const Keypair& identity, std::span<const std::uint8_t, 32> static_public) {
  HandshakePayload p;
  p.identity_key = identity.public_key().to_protobuf();
  auto sig = identity.sign(signed_static_key(static_public));
  p.identity_sig.assign(sig.begin(), sig.end());
  return p;
}

// The peer id is derived from the key that verified the signature, so a peer can present only an
// id whose key signed its static key.
util::Result<PeerId> verify_payload(const HandshakePayload& p, std::span<const std::uint8_t, 32> remote_static) {
  auto key = PublicKey::from_protobuf(p.identity_key);
  if (!key) return util::fail("noise: peer's identity key is not an Ed25519 key");
  if (!key->verify(signed_static_key(remote_static), p.identity_sig))
    return util::fail("noise: peer's signature over its static key is invalid");
  return PeerId::from_public_key(*key);
}

// Without a given static key a fresh one is generated. The signed payload is built once here and
// sent unchanged in every handshake that uses this identity.
LocalIdentity LocalIdentity::make(const Keypair& identity, std::optional<DhKeypair> static_key) {
  LocalIdentity li{identity, static_key ? *static_key : DhKeypair::generate(), {},
                   PeerId::from_public_key(identity.public_key())};
  li.payload = encode_payload(make_payload(identity, li.static_key.public_key));
  return li;
}

// A big-endian 16-bit length, then the message: 300 bytes give 0x01 0x2c.
Bytes frame(std::span<const std::uint8_t> message) {
  Bytes out(2 + message.size());
  out[0] = static_cast<std::uint8_t>(message.size() >> 8);
  out[1] = static_cast<std::uint8_t>(message.size());
  std::copy(message.begin(), message.end(), out.begin() + 2);
  return out;
}

Task<util::Result<Bytes>> read_framed(ByteStream& s) {
  std::uint8_t len[2];
  if (auto r = co_await read_exact(s, len); !r) co_return util::fail(r.error());
  // A zero length yields an empty message.
  Bytes msg(static_cast<std::size_t>(len[0] << 8 | len[1]));
  if (auto r = co_await read_exact(s, msg); !r) co_return util::fail(r.error());
  co_return msg;
}

namespace {
// Called only after read_message has taken in the peer's static key, which the signature must
// cover.
util::Result<PeerId> check_remote(const Bytes& payload_bytes, const Handshake& hs) {
  auto payload = decode_payload(payload_bytes);
  if (!payload) return util::fail("noise: malformed handshake payload");
  return verify_payload(*payload, hs.remote_static());
}
}  // namespace

namespace {
Task<util::Result<std::shared_ptr<SecureStream>>> outbound_handshake(std::shared_ptr<ByteStream> inner,
                                                                     const LocalIdentity& local,
                                                                     std::optional<PeerId> expected,
                                                                     std::optional<DhKeypair> ephemeral) {
  Handshake hs(true, local.static_key, ephemeral);
  // The first message carries only the ephemeral key and an empty payload. At step 0 write_message
  // cannot fail, so its result is used unchecked.
  auto m1 = hs.write_message({});
  if (auto w = co_await inner->write(frame(*m1)); !w) co_return util::fail(w.error());
  auto m2 = co_await read_framed(*inner);
  if (!m2) co_return util::fail(m2.error());
  auto p2 = hs.read_message(*m2);
  if (!p2) co_return util::fail(p2.error());
  // The responder's identity arrives in the second message.
  auto remote = check_remote(*p2, hs);
  if (!remote) co_return util::fail(remote.error());
  // This check comes before the third message, so on a mismatch our signed payload is never sent.
  if (expected && *remote != *expected)
    co_return util::fail("noise: dialled " + expected->to_base58() + " but reached " + remote->to_base58());
  auto m3 = hs.write_message(local.payload);
  if (auto w = co_await inner->write(frame(*m3)); !w) co_return util::fail(w.error());
  // split uses the chaining key as it stands after all three messages.
  auto [send, recv] = hs.split();
  co_return std::make_shared<SecureStream>(std::move(inner), send, recv, *remote);
}

Task<util::Result<std::shared_ptr<SecureStream>>> inbound_handshake(std::shared_ptr<ByteStream> inner,
                                                                    const LocalIdentity& local,
                                                                    std::optional<DhKeypair> ephemeral) {
  Handshake hs(false, local.static_key, ephemeral);
  auto m1 = co_await read_framed(*inner);
  if (!m1) co_return util::fail(m1.error());
  // The first payload is empty and ignored; only the handshake state it updates matters.
  if (auto p1 = hs.read_message(*m1); !p1) co_return util::fail(p1.error());
  auto m2 = hs.write_message(local.payload);
  if (auto w = co_await inner->write(frame(*m2)); !w) co_return util::fail(w.error());
  auto m3 = co_await read_framed(*inner);
  if (!m3) co_return util::fail(m3.error());
  auto p3 = hs.read_message(*m3);
  if (!p3) co_return util::fail(p3.error());
  // The initiator's identity arrives only in the third message.
  auto remote = check_remote(*p3, hs);
  if (!remote) co_return util::fail(remote.error());
  auto [send, recv] = hs.split();
  co_return std::make_shared<SecureStream>(std::move(inner), send, recv, *remote);
}

}  // namespace

// A failed handshake abandons the connection, so the peer is not left waiting.
Task<util::Result<std::shared_ptr<SecureStream>>> secure_outbound(std::shared_ptr<ByteStream> inner,
                                                                  const LocalIdentity& local,
                                                                  std::optional<PeerId> expected,
                                                                  std::optional<DhKeypair> ephemeral) {
  // Loading first means a missing library fails here, rather than as an exception while sealing.
  if (auto loaded = load_cipher(); !loaded) {
    inner->close();
    co_return util::fail(loaded.error());
  }
  auto r = co_await outbound_handshake(inner, local, std::move(expected), ephemeral);
  // The handshake received its own copy of inner, so inner is still valid to close here.
  if (!r) inner->close();
  co_return r;
}

Task<util::Result<std::shared_ptr<SecureStream>>> secure_inbound(std::shared_ptr<ByteStream> inner,
                                                                 const LocalIdentity& local,
                                                                 std::optional<DhKeypair> ephemeral) {
  if (auto loaded = load_cipher(); !loaded) {
    inner->close();
    co_return util::fail(loaded.error());
  }
  auto r = co_await inbound_handshake(inner, local, ephemeral);
  if (!r) inner->close();
  co_return r;
}

SecureStream::SecureStream(std::shared_ptr<ByteStream> inner, CipherState send, CipherState recv, PeerId remote)
    : inner_(std::move(inner)), send_(send), recv_(recv), remote_(std::move(remote)) {}

// Ensures at least need unread bytes from raw_off_, reading the inner stream as often as it takes.
// Only read_frame calls this, after the earlier plaintext has been used up, so moving bytes cannot
// overwrite unread plaintext.
Task<util::Result<SecureStream::Filled>> SecureStream::fill(std::size_t need) {
  while (raw_len_ - raw_off_ < need) {
    // The unread tail moves to the front only when the frame would not fit behind it.
    if (raw_off_ > 0 && (raw_off_ == raw_len_ || raw_.size() - raw_off_ < std::max(need, READ_CHUNK_BYTES / 4))) {
      std::memmove(raw_.data(), raw_.data() + raw_off_, raw_len_ - raw_off_);
      raw_len_ -= raw_off_;
      raw_off_ = 0;
    }
    // The buffer holds at least READ_CHUNK_BYTES, more when one frame needs it, and never shrinks.
    if (raw_.size() < std::max(READ_CHUNK_BYTES, need)) raw_.resize(std::max(READ_CHUNK_BYTES, need));
    auto n = co_await inner_->read_some(std::span<std::uint8_t>(raw_).subspan(raw_len_));
    if (!n) co_return util::fail(n.error());
    // A clean end happens only between frames; a close with part of a frame buffered is an error.
    if (*n == 0) {
      if (raw_len_ == raw_off_) co_return Filled::EndOfStream;
      co_return util::fail("connection closed inside a noise frame");
    }
    raw_len_ += *n;
  }
  co_return Filled::Ready;
}

util::Result<bool> SecureStream::open_buffered_frame() {
  // false means the frame is not complete yet, and nothing is consumed.
  if (raw_len_ - raw_off_ < 2) return false;
  // Two big-endian bytes: 0x01 0x2c give a body of 300 bytes, tag included.
  const std::size_t len = static_cast<std::size_t>(raw_[raw_off_] << 8 | raw_[raw_off_ + 1]);
  if (raw_len_ - raw_off_ < 2 + len) return false;
  std::span<std::uint8_t> data(raw_.data() + raw_off_ + 2, len);
  if (!recv_.decrypt_in_place({}, data)) return util::fail("noise: frame failed to decrypt");
  // The plaintext is served from where it was opened, until the next frame is read.
  plain_off_ = raw_off_ + 2;
  plain_end_ = raw_off_ + 2 + len - TAG_BYTES;
  raw_off_ += 2 + len;
  return true;
}

Task<util::Result<SecureStream::Filled>> SecureStream::read_frame() {
  // The header is read first so that the second fill knows the full frame length.
  auto head = co_await fill(2);
  if (!head || *head == Filled::EndOfStream) co_return head;
  std::size_t len = static_cast<std::size_t>(raw_[raw_off_] << 8 | raw_[raw_off_ + 1]);
  auto body = co_await fill(2 + len);
  if (!body) co_return body;
  // Once a header is in, running out of input always counts as an error.
  if (*body == Filled::EndOfStream) co_return util::fail("connection closed inside a noise frame");
  if (auto opened = open_buffered_frame(); !opened) co_return util::fail(opened.error());
  co_return Filled::Ready;
}

Task<util::Result<bool>> SecureStream::wait_readable() {
  // The loop also skips frames whose body is only a tag, since they open to no plaintext.
  while (plain_off_ == plain_end_) {
    auto r = co_await read_frame();
    if (!r) co_return util::fail(r.error());
    if (*r == Filled::EndOfStream) co_return false;  // the peer ended cleanly between frames
  }
  co_return true;
}

// Copies plaintext and opens further frames already in raw_ without reading the inner stream, so
// it returns at once with whatever is buffered.
util::Result<std::size_t> SecureStream::read_buffered(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (plain_off_ == plain_end_) {
      auto opened = open_buffered_frame();
      if (!opened && done == 0) return util::fail(opened.error());
      if (!opened || !*opened) break;  // a frame that fails is reported by the next read
      continue;
    }
    const std::size_t n = std::min(out.size() - done, plain_end_ - plain_off_);
    std::memcpy(out.data() + done, raw_.data() + plain_off_, n);
    plain_off_ += n;
    done += n;
  }
  return done;
}

// Returns 0 only when the peer ended between frames.
Task<util::Result<std::size_t>> SecureStream::read_some(std::span<std::uint8_t> out) {
  auto ready = co_await wait_readable();
  if (!ready) co_return util::fail(ready.error());
  if (!*ready) co_return 0;
  co_return read_buffered(out);
}

// The data is sealed and sent in one write, and nothing stays staged once this returns.
Task<util::Status> SecureStream::write(std::span<const std::uint8_t> data) {
  stage(data);
  co_return co_await flush();
}

// Parts share frames: small parts go into one frame rather than one frame each.
Task<util::Status> SecureStream::write_parts(std::span<const std::span<const std::uint8_t>> parts) {
  for (auto part : parts) stage(part);
  co_return co_await flush();
}

// Appends data to the open frame, opening one when needed and closing it at MAX_PLAINTEXT_BYTES,
// so a long write spans several frames.
void SecureStream::stage(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (!frame_open_) {
      // Two bytes are reserved for the length, which close_frame fills once the frame's size is
      // known.
      frame_at_ = sealed_len_;
      sealed_len_ += 2;
      frame_plain_ = 0;
      frame_open_ = true;
      send_.begin_seal();
    }
    // n is limited to the room left in this frame's plaintext.
    const std::size_t n = std::min(data.size(), MAX_PLAINTEXT_BYTES - frame_plain_);
    // Room for the frame's tag too, so closing it never grows the buffer. Grown only:
    // what it holds is overwritten next, so it is never cleared.
    if (sealed_.size() < sealed_len_ + n + TAG_BYTES) sealed_.resize(std::max(sealed_len_ + n + TAG_BYTES, 2 * sealed_.size()));
    send_.seal_more(data.first(n), sealed_.data() + sealed_len_);
    sealed_len_ += n;
    frame_plain_ += n;
    data = data.subspan(n);
    if (frame_plain_ == MAX_PLAINTEXT_BYTES) close_frame();
  }
}

// Writes the tag after the plaintext, then the header: a frame_plain_ of 300 puts 300 + TAG_BYTES
// into the two reserved bytes.
void SecureStream::close_frame() {
  if (!frame_open_) return;
  send_.end_seal(sealed_.data() + sealed_len_);
  sealed_len_ += TAG_BYTES;
  const std::size_t len = frame_plain_ + TAG_BYTES;
  sealed_[frame_at_] = static_cast<std::uint8_t>(len >> 8);
  sealed_[frame_at_ + 1] = static_cast<std::uint8_t>(len);
  frame_open_ = false;
}

Task<util::Status> SecureStream::flush() {
  close_frame();
  if (sealed_len_ == 0) co_return util::Status{};
  const std::size_t n = std::exchange(sealed_len_, 0);
  // The sealed bytes move to sending_ before the await, so a stage() during the write fills the
  // other buffer instead of overwriting bytes still being sent.
  sending_.swap(sealed_);
  // Every frame sealed so far leaves in one call on the inner stream.
  co_return co_await inner_->write(std::span<const std::uint8_t>(sending_.data(), n));
}

// Only the inner stream's write side closes, and no frame is added.
Task<util::Status> SecureStream::close_write() { co_return co_await inner_->close_write(); }

void SecureStream::close() { inner_->close(); }

}  // namespace kelvo::net::noise
