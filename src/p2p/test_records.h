#pragma once
// For tests and benchmarks: a peer's answer record as it arrives checked from the node,
// its fingerprint and content hash those of its texts.
#include <string>
#include <utility>

#include "p2p/records.h"
#include "store/fingerprint.h"
#include "util/clock.h"

namespace kelvo::p2p::test {

inline SwarmInferenceMessage peer_record(std::string question, std::string content,
                                         std::string author = "12D3KooWPeerA") {
  SwarmInferenceMessage r;
  r.question = std::move(question);
  r.content = std::move(content);
  r.timestamp = util::system_clock().now_unix();
  r.simhash = store::simhash64(r.question);
  r.provider = "OpenAI";
  r.model = "gpt-4o";
  r.hop_ttl = 8;
  r.content_hash = store::compute_content_hash(r.question, r.content, r.provider, r.model);
  r.author = std::move(author);
  return r;
}

}  // namespace kelvo::p2p::test
