// The four swarm records as gossip delivers them: any payload a peer publishes. What a
// reader accepts must write back to JSON that reads as the same record.
#include <cstdint>
#include <string_view>

#include "p2p/records.h"

namespace {
template <class Record>
void round_trip(std::string_view payload) {
  auto first = kelvo::p2p::from_json<Record>(payload);
  if (!first) return;
  auto again = kelvo::p2p::from_json<Record>(kelvo::p2p::to_json(*first));
  if (!again || !(*again == *first)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::p2p;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  round_trip<SwarmQueryRequest>(payload);
  round_trip<SwarmQueryResponse>(payload);
  round_trip<SwarmInferenceMessage>(payload);
  round_trip<SwarmTombstoneMessage>(payload);
  return 0;
}
