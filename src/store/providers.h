#pragma once
// The provider catalogue, the names of each provider's key and model variables, the
// lookups of a provider's key and model, and the settings record every front end
// builds with load_model_settings. A key or model comes from the process environment,
// else the env file (each only when not blank, then trimmed), else `meta` as stored.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.h"
#include "util/result.h"

namespace kelvo::store {

struct ProviderEntry {
  std::string_view name;      // display name: the key in `meta`, the settings maps and ACTIVE_PROVIDER
  std::string_view base_url;  // root of the provider's public API, without a final "/"
};

// The model a stored row names when it names none, and the model asked for when the
// model setting is empty.
inline constexpr std::string_view FALLBACK_MODEL = "gpt-4o";

inline constexpr std::size_t PROVIDER_COUNT = 11;

inline constexpr std::array<ProviderEntry, PROVIDER_COUNT> PROVIDERS = {{
    {"OpenAI", "https://api.openai.com/v1"},
    {"Anthropic", "https://api.anthropic.com/v1"},
    {"Google Gemini", "https://generativelanguage.googleapis.com/v1beta/openai"},
    {"DeepSeek", "https://api.deepseek.com/v1"},
    {"xAI (Grok)", "https://api.x.ai/v1"},
    {"OpenRouter", "https://openrouter.ai/api/v1"},
    {"Groq", "https://api.groq.com/openai/v1"},
    {"Perplexity", "https://api.perplexity.ai"},
    {"Mistral AI", "https://api.mistral.ai/v1"},
    {"Cohere", "https://api.cohere.com/v2"},
    {"Together AI", "https://api.together.xyz/v1"},
}};

// The provider's own default model id for a catalogue display name (exact match);
// "default" for any other name.
std::string_view default_model_for(std::string_view provider);

inline constexpr std::array<float, 7> HIT_RATE_THRESHOLDS = {70.0f, 75.0f, 80.0f, 85.0f, 90.0f, 95.0f, 99.0f};
inline constexpr std::array<std::string_view, 7> HIT_RATE_LABELS = {"70%", "75%", "80%", "85%", "90%", "95%", "99%"};

struct FreshnessWindow {
  std::string_view label;
  std::optional<std::int64_t> seconds;  // nothing: answers of any age
};

inline constexpr std::array<FreshnessWindow, 6> FRESHNESS_WINDOWS = {{
    {"Any time", std::nullopt},
    {"24 hours", 86'400},
    {"7 days", 604'800},
    {"30 days", 2'592'000},
    {"90 days", 7'776'000},
    {"1 year", 31'536'000},
}};

struct ModelSettings {
  std::string model;    // model id of the active provider
  std::string api_key;  // key of the active provider, as stored; empty when none
  std::map<std::string, std::string> api_keys;  // provider display name -> key
  std::map<std::string, std::string> models;    // provider display name -> model id
  std::uint64_t reserved_gb = 1;                // storage quota in GB of 10^9 bytes
  std::size_t provider_idx = 0;                 // index into PROVIDERS, always below 11
  std::uint8_t sharding_mode = 0;
  std::uint8_t date_format = 0;
  std::uint8_t freshness_idx = 0;
  std::uint8_t threshold_idx = 3;  // 85 %
  bool operator==(const ModelSettings&) const = default;
};

// The settings screen keeps these in `meta`, one decimal row each, so the quota, the
// sharding mode and the policies hold across runs and in every front end.
inline constexpr std::string_view META_RESERVED_GB = "reserved_gb";
inline constexpr std::string_view META_SHARDING_MODE = "sharding_mode";
inline constexpr std::string_view META_DATE_FORMAT = "date_format";
inline constexpr std::string_view META_FRESHNESS_IDX = "freshness_idx";
inline constexpr std::string_view META_THRESHOLD_IDX = "threshold_idx";

inline constexpr std::size_t SHARDING_MODE_COUNT = 2;
inline constexpr std::size_t DATE_FORMAT_COUNT = 4;

// A fresh record from `meta`, the process environment and the env file; writes nothing.
// A stored quota, sharding mode, date format, freshness or threshold that is missing
// or not a plain decimal in range leaves that field at its default.
ModelSettings load_model_settings(StoreRef at);

// What a quota trim needs, read afresh from `meta` (same rules as load_model_settings);
// nothing when the rows could not be read (a busy store must not look like the
// 1 GB default and trim away what the user chose to keep).
struct StoragePolicy {
  std::uint64_t reserved_gb = 1;
  bool locality_order = true;  // sharding mode 0
};
std::optional<StoragePolicy> load_storage_policy(StoreRef at);

// Writes one of the META_* settings rows above as a decimal; silent like meta_set.
void save_setting(StoreRef at, std::string_view key, std::uint64_t value);

// The key variable of a provider (OPENAI_API_KEY ...); for a name outside the
// catalogue its ASCII letters upper-cased, other non-alphanumerics as single "_",
// "_" trimmed, "_API_KEY" appended.
std::string api_key_var_name(std::string_view provider);

// The name without every trailing "_API_KEY".
std::string strip_api_key_suffix(std::string_view name);

// The model variable of a provider: OPENAI_MODEL and so on.
std::string model_var_name(std::string_view provider);

// The provider's key; empty when there is none. Never fails.
std::string load_api_key(StoreRef at, std::string_view provider);

// The provider's model id, or nothing when no source names one. Never fails.
std::optional<std::string> load_provider_model(StoreRef at, std::string_view provider);

// Writes the model to the env file and to `meta` (`model:<Provider>`); silent.
void save_provider_model(StoreRef at, std::string_view provider, std::string_view model);

// Writes the key (trimmed; empty clears it) to the env file only, then drops the
// legacy `apikey:<Provider>` row, so an old copy in the database can neither outlive a
// cleared key nor leak with a database backup.
util::Status save_api_key(StoreRef at, std::string_view provider, std::string_view key);

}  // namespace kelvo::store
