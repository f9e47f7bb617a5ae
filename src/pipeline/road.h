#pragma once
// The question road, once for every front end: screen the question, L1 (the local
// cache), L2 (a live swarm query, only with a handle whose node has peers), L3 (the
// user's provider), then store and publish. A sink hears each step as it happens, so
// `ask`, the daemon, `mcp` and the terminal UI run the same steps and gates and differ
// only in how they show them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/handle.h"
#include "pipeline/query.h"
#include "store/providers.h"
#include "store/records.h"
#include "util/clock.h"
#include "util/result.h"

namespace kelvo::pipeline {

// Why a question ended without an answer.
// Fault: the road stopped on an unexpected fault (a store that cannot be opened); detail says which.
enum class RoadFailure : std::uint8_t { None, Empty, TooLong, Sensitive, NoKey, Provider, Timeout, Insufficient, Refused, Fault };

struct RoadEvent {
  enum class Kind : std::uint8_t {
    Screened,          // the question passed the data-loss screen and is in the profile
    CacheHit,          // record: the L1 row that answers it
    SwarmWaitStarted,  // peers: how many connected peers will be asked
    SwarmSent,         // the query left for the swarm
    SwarmAnswer,       // question, text, provider, model of a peer's answer; record when stored
    ProviderStarted,   // provider, model: the stream is open
    // text: the next piece of the answer as it is stored: the provider's text as it
    // comes, then, when the stream was cut or failed after some text, the marker that
    // ends the incomplete answer (a front end showing the chunks shows what is stored)
    Chunk,
    Stored,            // record: the provider's answer as stored
    Published,         // message: handed to the swarm
    Flagged,           // message: held back because the local patterns flag its content
    Error,             // failure, text (the message shown by the plain front ends), detail
  };
  Kind kind = Kind::Error;
  std::string text;
  // Error: the detector (Sensitive), the provider's own error text (Provider), the
  // threshold label (NoKey).
  std::string detail;
  std::string question;
  std::string provider;
  std::string model;
  std::size_t peers = 0;
  RoadFailure failure = RoadFailure::None;
  std::optional<store::InferenceRecord> record;
  std::optional<p2p::SwarmInferenceMessage> message;
};

class RoadSink {
 public:
  virtual ~RoadSink() = default;
  virtual void on_event(RoadEvent event) = 0;
};

// A sink that hears nothing.
class NullRoadSink final : public RoadSink {
 public:
  void on_event(RoadEvent) override {}
};

// Answers published by the plain front ends travel 8 hops.
inline constexpr std::uint8_t ROAD_HOP_TTL = 8;

struct RoadOptions {
  // The front end's store, which the road reads and writes; a road without one ends
  // at its first step with a Fault.
  store::StoreHandle store;
  // The front end's session of that store, when it has one open for this question
  // (its terms check): the road's first steps then share its connection. None: the
  // road takes a session of its own. It must outlive the road's start.
  const store::Store::Session* session = nullptr;
  // The settings the road reads; none loads them after the question was screened.
  std::optional<store::ModelSettings> settings;
  std::uint8_t hop_ttl = ROAD_HOP_TTL;
  // The monotonic clock of the swarm delay and window; none is the machine's.
  std::shared_ptr<const util::SteadyClock> clock;
  // Set by a front end that no longer wants the answer: the road stops at its next
  // step and stores and publishes nothing more.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

class QuestionRoad {
 public:
  // The road keeps its own sending side of the handle, so it may outlive it.
  QuestionRoad(RoadOptions options, const p2p::P2pHandle* handle);

  // The screens alone (empty, too long, sensitive data), which touch neither the store
  // nor the network: a failure ends the road here; none means start() may follow.
  std::optional<util::Result<QueryAnswer>> screen(std::string_view question, RoadSink& sink);
  // Screening, the profile and L1, and the peer count: an answer or a failure ends the
  // road here; none means finish() goes on (this part never waits on the network).
  std::optional<util::Result<QueryAnswer>> start(std::string_view question, RoadSink& sink);
  // L2 when peers were counted, then L3, storing and publishing.
  util::Result<QueryAnswer> finish(RoadSink& sink);

 private:
  bool cancelled() const { return options_.cancelled && options_.cancelled->load(); }
  void pause(std::chrono::nanoseconds d) const;
  void plan_swarm_query();
  std::optional<QueryAnswer> ask_swarm(RoadSink& sink);
  util::Result<QueryAnswer> ask_provider(RoadSink& sink);

  RoadOptions options_;
  std::optional<p2p::P2pHandle> handle_;
  std::string question_;
  std::uint64_t simhash_ = 0;
  std::size_t threshold_idx_ = 0;
  float threshold_ = 0;
  std::size_t peers_ = 0;
  std::string request_id_;
  std::optional<p2p::ResponseWaiter> responses_;
  util::SteadyClock::time_point send_at_;
};

// The whole road on the caller's thread.
util::Result<QueryAnswer> run_road(std::string_view question, RoadOptions options, const p2p::P2pHandle* handle,
                                   RoadSink& sink);

}  // namespace kelvo::pipeline
