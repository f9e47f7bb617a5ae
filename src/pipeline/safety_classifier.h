#pragma once
// The provider's second opinion on an answer that the local content-safety patterns
// flagged: one short request on a "kelvo-safety" thread, one verdict on a channel.
// The caller limits how often it runs and treats anything but "safe" as unsafe.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/channel.h"
#include "util/result.h"

namespace kelvo::pipeline {

// true: safe to share; false: unsafe; a message text: the classification failed.
using SafetyVerdict = util::Result<bool>;

inline constexpr std::chrono::seconds SAFETY_REQUEST_TIMEOUT{15};
inline constexpr int SAFETY_MAX_TOKENS = 16;
inline constexpr std::size_t SAFETY_REPLY_BODY_CAP = 1'048'576;

extern const std::string_view SAFETY_CLASSIFIER_PROMPT;

struct SafetyJob {
  std::string provider_name;  // display name of the catalogue entry
  std::string base_url;
  std::string model;
  std::string api_key;
  std::string text;  // what is to be classified
  util::Sender<SafetyVerdict> tx;
  std::chrono::milliseconds timeout = SAFETY_REQUEST_TIMEOUT;  // of the whole request; tests shorten it
};

// The thread body: one request, one value sent on the job's channel (dropped when
// the receiver is gone).
void classify_content_safety(SafetyJob job);

// Starts classify_content_safety on a detached "kelvo-safety" thread and returns the
// job's receiver. A thread that cannot be started stops the caller with
// util::FatalError "failed to spawn safety classification thread".
util::Receiver<SafetyVerdict> spawn_safety_classification(std::string provider_name, std::string base_url,
                                                          std::string model, std::string api_key,
                                                          std::string text);

// The verdict for the provider's reply text: YES unsafe, NO safe, else a message.
SafetyVerdict read_safety_verdict(std::string_view reply);

}  // namespace kelvo::pipeline
