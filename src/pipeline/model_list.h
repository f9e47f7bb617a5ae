#pragma once
// A provider's list of models, kept to those that can answer text questions. The
// settings screen asks for it on its own thread and waits at most three seconds.
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelvo::pipeline {

struct OpenAIModelItem {
  std::string id;
  bool operator==(const OpenAIModelItem&) const = default;
};

struct OpenAIModelListResponse {
  std::vector<OpenAIModelItem> data;
  bool operator==(const OpenAIModelListResponse&) const = default;
};

inline constexpr std::chrono::seconds MODEL_LIST_TIMEOUT{3};
inline constexpr std::size_t MODEL_LIST_BODY_CAP = 1'048'576;

// Fragments of the ids of image, audio, embedding and moderation models, tested on
// the lower-cased id.
inline constexpr std::array<std::string_view, 20> NON_TEXT_MODEL_FRAGMENTS = {
    "whisper", "tts",   "dall-e", "dalle",      "flux",     "stable-diffusion", "sdxl",  "embed",  "embedding",
    "moderation", "bge-", "e5-",  "rerank",     "audio",    "transcribe",       "realtime", "image", "music",
    "speech",  "omni-moderation"};

inline constexpr std::string_view NO_TEXT_MODELS_TEXT = "No matching text-generation models found in response";

// Reads a model list reply: an object with a `data` array of items with an `id` text,
// either object also written as a one-element array of its field's value. Other fields
// are ignored; a repeated, missing or mistyped field, or trailing text, makes it unreadable.
std::optional<OpenAIModelListResponse> parse_model_list_response(std::string_view body);

// The id, terminal-safe, when it names a text model; nothing when it is filtered out.
std::optional<std::string> text_model_filter(std::string_view id);

struct ModelListOptions {
  std::chrono::milliseconds timeout = MODEL_LIST_TIMEOUT;  // of the whole request; tests shorten it
};

// The text model ids the provider at base_url offers, in its order, or a message text.
util::Result<std::vector<std::string>> fetch_model_list(std::string_view base_url, std::string_view api_key,
                                                       const ModelListOptions& options = {});

}  // namespace kelvo::pipeline
