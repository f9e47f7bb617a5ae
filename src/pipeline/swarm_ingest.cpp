#include "pipeline/swarm_ingest.h"

#include <string>

#include "p2p/signing.h"
#include "pipeline/content_safety.h"
#include "pipeline/dlp.h"
#include "store/fingerprint.h"
#include "store/tombstones.h"
#include "util/text.h"

namespace kelvo::pipeline {

namespace {

// Ed25519 signatures are 64 bytes.
constexpr std::size_t SIGNATURE_BYTES = 64;

}  // namespace

IngestGate screen_peer_inference(store::StoreRef at, const p2p::SwarmInferenceMessage& record, std::int64_t now_unix) {
  if (util::trim_white_space(record.content).size() < store::MIN_CONTENT_BYTES) return IngestGate::ShortContent;
  if (util::trim_white_space(record.question).size() < store::MIN_QUESTION_BYTES) return IngestGate::ShortQuestion;
  if (record.is_truncated) return IngestGate::Truncated;
  if (!p2p::validate_inference(record, now_unix)) return IngestGate::Invalid;
  // The question is shown and served to others as well as the answer, so both are
  // screened, as the store will hold them.
  const std::string content = store::sanitize_terminal_text(record.content);
  const std::string question = store::sanitize_terminal_text(record.question);
  if (dlp_detect(content).detected || dlp_detect(question).detected) return IngestGate::SensitiveData;
  if (check_content_safety(content) || check_content_safety(question)) return IngestGate::Unsafe;
  if (store::is_tombstoned(at, record.content_hash)) return IngestGate::Tombstoned;
  return IngestGate::Pass;
}

store::StoreResult<std::optional<store::InferenceRecord>> ingest_peer_inference(const store::Store& store,
                                                                                const p2p::SwarmInferenceMessage& record,
                                                                                std::int64_t now_unix) {
  std::optional<IngestGate> gate;
  const auto session = store.session();  // the check, the screen and the insert share one open
  // The screen reads the tombstones: a store that cannot be reached is an error here,
  // not a pass.
  if (auto ok = session.check(); !ok) return std::unexpected(ok.error());
  try {
    gate = screen_peer_inference(session, record, now_unix);
  } catch (const std::exception& e) {
    return std::unexpected(store::store_error(e.what()));
  }
  if (gate != IngestGate::Pass) return std::optional<store::InferenceRecord>();
  auto stored = session.store_inference(record.question, record.content, record.simhash, record.provider, record.model,
                                      record.content_hash, true, false, record.author);
  if (stored) return std::optional<store::InferenceRecord>(std::move(*stored));
  if (stored.error().kind == store::StoreErrorKind::Refused) return std::optional<store::InferenceRecord>();
  return std::unexpected(stored.error());
}

bool screen_peer_tombstone(const p2p::SwarmTombstoneMessage& tombstone, std::int64_t now_unix) {
  return store::is_content_hash_form(tombstone.content_hash) &&
         tombstone.timestamp <= now_unix + TOMBSTONE_CLOCK_SKEW_SECONDS &&
         tombstone.signature.size() == SIGNATURE_BYTES && tombstone.reason.size() <= MAX_TOMBSTONE_REASON_BYTES;
}

store::StoreResult<bool> ingest_peer_tombstone(const store::Store& store, const p2p::SwarmTombstoneMessage& tombstone,
                                               std::int64_t now_unix) {
  if (!screen_peer_tombstone(tombstone, now_unix)) return false;
  // Its failures come back as values, an unopenable store included.
  const util::Status applied = store::add_tombstone(store, tombstone.content_hash, tombstone.simhash, tombstone.reason);
  if (!applied) return std::unexpected(store::store_error(applied.error()));
  return true;
}

}  // namespace kelvo::pipeline
