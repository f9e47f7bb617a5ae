#pragma once
// The question road for the non-interactive front ends (pipeline/road.h holds its steps): screen the question, then
// L1 (the local cache), L2 (a live swarm query, only with a handle), L3 (the user's
// provider); store what the provider answers and publish it when it is complete.
#include <memory>
#include <string>
#include <string_view>

#include "store/store.h"
#include "util/clock.h"
#include "util/result.h"

namespace kelvo::p2p {
struct P2pHandle;
}

namespace kelvo::pipeline {

struct QueryAnswer {
  std::string question;
  std::string content;
  std::string source;
  double similarity = 0;  // hit rate in percent
  bool is_swarm = false;
  // The store's diagnostic when the provider's answer could not be stored (the answer
  // is still given, and is not published); empty when it was stored.
  std::string store_error;
  bool operator==(const QueryAnswer&) const = default;
};

inline constexpr std::size_t MAX_QUESTION_BYTES = 512;

// The answer, or the message text of a failed question (shown to the user unchanged).
// On `store` (the front end's; none ends the question with a Fault); `clock` times the
// swarm's delay and window (none is the machine's).
// A session given is the caller's of that store, whose connection the road's first
// steps share.
util::Result<QueryAnswer> run_query(std::string_view question, p2p::P2pHandle* handle, store::StoreHandle store,
                                    std::shared_ptr<const util::SteadyClock> clock = nullptr,
                                    const store::Store::Session* session = nullptr);

}  // namespace kelvo::pipeline
