#pragma once
// The Noise security channel of libp2p: Noise_XX_25519_ChaChaPoly_SHA256, with a
// handshake payload that binds the Noise static key to the peer's Ed25519 identity
// (signature over "noise-libp2p-static-key:" and the static key), and transport
// messages framed by a 2-byte big-endian length.
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "net/io.h"
#include "net/keys.h"
#include "net/peer_id.h"

struct evp_cipher_ctx_st;

namespace kelvo::net::noise {

inline constexpr std::string_view PROTOCOL_ID = "/noise";
inline constexpr std::string_view PROTOCOL_NAME = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view STATIC_KEY_PREFIX = "noise-libp2p-static-key:";
inline constexpr std::size_t MAX_FRAME_BYTES = 65535;           // the 2-byte length prefix
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t MAX_PLAINTEXT_BYTES = MAX_FRAME_BYTES - TAG_BYTES;

struct DhKeypair {  // X25519
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> public_key{};
  static DhKeypair generate();
  static DhKeypair from_secret(const std::array<std::uint8_t, 32>& secret);
};

// ChaCha20-Poly1305 with the 64-bit Noise nonce, through OpenSSL's libcrypto (its
// vector code is several times faster than the portable one on the transport's bulk).
// A copy takes the key and nonce and makes its own cipher contexts when first used.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const std::array<std::uint8_t, 32>& key) : key_(key), has_key_(true) {}
  CipherState(const CipherState& o) : key_(o.key_), has_key_(o.has_key_), nonce_(o.nonce_) {}
  CipherState& operator=(const CipherState& o);
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  ~CipherState();
  bool has_key() const { return has_key_; }
  // Appends ciphertext and tag of plaintext to out.
  void encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, Bytes& out);
  // Writes ciphertext and tag (plaintext.size() + 16 bytes) at out.
  void seal_to(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  // The same for a message whose plaintext lies in pieces, read where they are.
  void seal_to(std::span<const std::uint8_t> ad, std::span<const std::span<const std::uint8_t>> plaintext,
               std::uint8_t* out);
  // The same for a message sealed as its plaintext arrives: begin_seal takes the next
  // nonce, each seal_more writes piece.size() bytes of ciphertext at out, and end_seal
  // writes the tag (16 bytes) at out. Nothing else may use the cipher in between.
  void begin_seal();
  void seal_more(std::span<const std::uint8_t> piece, std::uint8_t* out);
  void end_seal(std::uint8_t* out);
  // Decrypts in place: data holds ciphertext and tag; on success its first
  // data.size() - 16 bytes are the plaintext.
  bool decrypt_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> data);
  std::uint64_t nonce() const { return nonce_; }

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* c) const;
  };
  using Context = std::unique_ptr<evp_cipher_ctx_st, ContextFree>;
  evp_cipher_ctx_st* context(Context& slot, bool encrypt);
  std::array<std::uint8_t, 32> key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
  Context encrypt_ctx_, decrypt_ctx_;
};

// The XX handshake as a pure state machine: write_message and read_message alternate
// (initiator writes first) for three messages, then split() gives the transport ciphers.
class Handshake {
 public:
  // libp2p's prologue is empty; the published test vectors use others.
  Handshake(bool initiator, DhKeypair static_key, std::optional<DhKeypair> ephemeral = std::nullopt,
            std::span<const std::uint8_t> prologue = {});
  util::Result<Bytes> write_message(std::span<const std::uint8_t> payload);
  util::Result<Bytes> read_message(std::span<const std::uint8_t> message);  // returns the payload
  bool complete() const { return step_ == 3; }
  const std::array<std::uint8_t, 32>& remote_static() const { return rs_; }
  // (ours to send, ours to receive)
  std::pair<CipherState, CipherState> split() const;
  const std::array<std::uint8_t, 32>& handshake_hash() const { return h_; }

 private:
  void mix_hash(std::span<const std::uint8_t> data);
  void mix_key(std::span<const std::uint8_t> ikm);
  util::Status mix_dh(const DhKeypair& local, const std::array<std::uint8_t, 32>& remote);
  void encrypt_and_hash(std::span<const std::uint8_t> plaintext, Bytes& out);
  util::Result<Bytes> decrypt_and_hash(std::span<const std::uint8_t> data);

  bool initiator_;
  int step_ = 0;
  DhKeypair s_;
  std::optional<DhKeypair> e_;
  std::array<std::uint8_t, 32> re_{}, rs_{};
  std::array<std::uint8_t, 32> ck_{}, h_{};
  CipherState cipher_;
};

// The libp2p handshake payload (protobuf: identity_key = 1, identity_sig = 2,
// extensions = 4). Extensions are kept as raw bytes and otherwise ignored.
struct HandshakePayload {
  Bytes identity_key;  // a PublicKey protobuf
  Bytes identity_sig;
  Bytes extensions;
};
Bytes encode_payload(const HandshakePayload& p);
std::optional<HandshakePayload> decode_payload(std::span<const std::uint8_t> in);
// The payload that proves identity owns the Noise static key.
HandshakePayload make_payload(const Keypair& identity, std::span<const std::uint8_t, 32> static_public);
// Checks the signature and returns the peer the payload names.
util::Result<PeerId> verify_payload(const HandshakePayload& p, std::span<const std::uint8_t, 32> remote_static);

// A node's Noise static key and its signed payload, made once and used for every connection.
struct LocalIdentity {
  Keypair identity;
  DhKeypair static_key;
  Bytes payload;
  PeerId peer_id;
  static LocalIdentity make(const Keypair& identity, std::optional<DhKeypair> static_key = std::nullopt);
};

// An established Noise channel over an inner byte stream.
class SecureStream : public ByteStream {
 public:
  SecureStream(std::shared_ptr<ByteStream> inner, CipherState send, CipherState recv, PeerId remote);
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  // Opens the frames already read whole, never waiting for more.
  util::Result<std::size_t> read_buffered(std::span<std::uint8_t> out) override;
  Task<util::Result<bool>> wait_readable() override;
  Task<util::Status> write(std::span<const std::uint8_t> data) override;
  // Cuts the parts' bytes into frames, sealing each from where its bytes are.
  Task<util::Status> write_parts(std::span<const std::span<const std::uint8_t>> parts) override;
  // Seals data into the send buffer at once: the open frame takes bytes until it is full
  // (or a flush closes it), so frames stay full whatever the sizes staged.
  void stage(std::span<const std::uint8_t> data) override;
  // What the next flush sends, the open frame's tag included.
  std::size_t staged_bytes() const override { return sealed_len_ + (frame_open_ ? TAG_BYTES : 0); }
  Task<util::Status> flush() override;
  Task<util::Status> close_write() override;
  void close() override;
  const PeerId& remote_peer() const { return remote_; }

 private:
  // The inner stream's clean end before the first byte of a frame is a value of its own,
  // never an error text.
  enum class Filled { Ready, EndOfStream };
  Task<util::Result<Filled>> read_frame();
  // Opens the next frame when it is read whole (true); false when it is not yet.
  util::Result<bool> open_buffered_frame();
  Task<util::Result<Filled>> fill(std::size_t need);
  std::shared_ptr<ByteStream> inner_;
  CipherState send_, recv_;
  PeerId remote_;
  Bytes raw_;                 // raw_[raw_off_, raw_len_) is read from inner and not yet decrypted
  std::size_t raw_off_ = 0;
  std::size_t raw_len_ = 0;
  std::size_t plain_off_ = 0;  // raw_[plain_off_, plain_end_) is decrypted and not yet handed out
  std::size_t plain_end_ = 0;
  void close_frame();
  // sealed_[0, sealed_len_) is sealed and not yet flushed; the open frame's length
  // prefix is at frame_at_ and frame_plain_ bytes of its plaintext are sealed behind it.
  // A flush sends from sending_, so staging goes on while it waits.
  Bytes sealed_, sending_;
  std::size_t sealed_len_ = 0;
  std::size_t frame_at_ = 0;
  std::size_t frame_plain_ = 0;
  bool frame_open_ = false;
};

// Loads the transport cipher's library (libcrypto, opened on first use); the error says
// why it cannot be. The handshake calls it first, so no connection starts without it.
util::Status load_cipher();

// Runs the handshake over inner; the initiator checks the responder against expected
// when it is given (the peer id that was dialled).
Task<util::Result<std::shared_ptr<SecureStream>>> secure_outbound(std::shared_ptr<ByteStream> inner,
                                                                  const LocalIdentity& local,
                                                                  std::optional<PeerId> expected,
                                                                  std::optional<DhKeypair> ephemeral = std::nullopt);
Task<util::Result<std::shared_ptr<SecureStream>>> secure_inbound(std::shared_ptr<ByteStream> inner,
                                                                 const LocalIdentity& local,
                                                                 std::optional<DhKeypair> ephemeral = std::nullopt);

// Encodes one handshake message with its length prefix, and reads one.
Bytes frame(std::span<const std::uint8_t> message);
Task<util::Result<Bytes>> read_framed(ByteStream& s);

}  // namespace kelvo::net::noise
