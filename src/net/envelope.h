#pragma once
// Signed envelopes (libp2p RFC 0002): a payload, its type and the signer's public key,
// signed under a domain string so that a signature made for one purpose cannot be
// replayed for another. Relay reservation vouchers travel in them.
#include <span>
#include <string_view>

#include "net/encoding.h"
#include "net/keys.h"
#include "util/result.h"

namespace kelvo::net {

struct Envelope {
  PublicKey public_key;
  Bytes payload_type;
  Bytes payload;
  Bytes signature;
};

// The encoded envelope of payload, signed by key under domain.
Bytes seal_envelope(const Keypair& key, std::string_view domain, std::span<const std::uint8_t> payload_type,
                    std::span<const std::uint8_t> payload);
// Decodes an envelope and checks its signature under domain; the payload type is the
// caller's to check.
util::Result<Envelope> open_envelope(std::span<const std::uint8_t> bytes, std::string_view domain);

}  // namespace kelvo::net
