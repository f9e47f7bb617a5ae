#include "pipeline/query.h"

#include "pipeline/road.h"

namespace kelvo::pipeline {

// The settings are read anew for every question, so a change made in the terminal UI
// or the env file applies to the next one.
util::Result<QueryAnswer> run_query(std::string_view question, p2p::P2pHandle* handle, store::StoreHandle store,
                                    std::shared_ptr<const util::SteadyClock> clock,
                                    const store::Store::Session* session) {
  NullRoadSink sink;
  RoadOptions options;
  options.store = std::move(store);
  options.clock = std::move(clock);
  options.session = session;
  return run_road(question, std::move(options), handle, sink);
}

}  // namespace kelvo::pipeline
