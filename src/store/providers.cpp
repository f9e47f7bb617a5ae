/*
 * Resolves provider keys, models and stored settings from three sources: the process environment,
 * the env file and the `meta` table. The first two give the first non-blank value, trimmed;
 * otherwise a key or model falls back to the meta row as stored. PROVIDER_VARS gives catalogue
 * names their key variables and default models, and api_key_var_name derives a variable for any
 * other name. load_model_settings reads every relevant meta row in one query, overlays environment
 * and file values for each catalogue provider, then picks the active provider and its model.
 * Stored settings are decimal strings that parse_setting and apply_setting check against a
 * per-field limit before they replace a default.
 */
#include "store/providers.h"

#include "store/database.h"
#include "store/env_file.h"
#include "store/meta.h"
#include "store/sql.h"
#include "util/env.h"
#include "util/text.h"

namespace kelvo::store {

namespace {

// One row per catalogue provider: its display name, the variable that holds its key, and the model
// used when no source names one.
struct ProviderVars {
  std::string_view name;
  std::string_view key_var;
  std::string_view default_model;
};

// Paired with PROVIDERS, in the same order.
constexpr std::array<ProviderVars, PROVIDER_COUNT> PROVIDER_VARS = {{
    {"OpenAI", "OPENAI_API_KEY", "gpt-4.5-preview"},
    {"Anthropic", "ANTHROPIC_API_KEY", "claude-3-7-sonnet-20250219"},
    {"Google Gemini", "GEMINI_API_KEY", "gemini-2.0-flash"},
    {"DeepSeek", "DEEPSEEK_API_KEY", "deepseek-chat"},
    {"xAI (Grok)", "XAI_API_KEY", "grok-2-latest"},
    {"OpenRouter", "OPENROUTER_API_KEY", "anthropic/claude-3.7-sonnet"},
    {"Groq", "GROQ_API_KEY", "deepseek-r1-distill-llama-70b"},
    {"Perplexity", "PERPLEXITY_API_KEY", "sonar-reasoning-pro"},
    {"Mistral AI", "MISTRAL_API_KEY", "mistral-large-latest"},
    {"Cohere", "COHERE_API_KEY", "command-r-plus-08-2024"},
    {"Together AI", "TOGETHER_API_KEY", "deepseek-ai/DeepSeek-R1"},
}};

// Appended by api_key_var_name and removed, as often as it ends a name, by strip_api_key_suffix.
constexpr std::string_view API_KEY_SUFFIX = "_API_KEY";
// Env-file entry naming the active provider by display name; only the env file is consulted for
// it, never the process environment.
constexpr std::string_view ACTIVE_PROVIDER_VAR = "ACTIVE_PROVIDER";
// Meta key of the stored active index, used only when the env file has no ACTIVE_PROVIDER entry.
constexpr std::string_view ACTIVE_PROVIDER_META = "active_provider_idx";

// Exact, case-sensitive match on the display name.
const ProviderVars* find_vars(std::string_view provider) {
  for (const auto& p : PROVIDER_VARS)
    if (p.name == provider) return &p;
  return nullptr;
}

bool is_blank(std::string_view s) { return util::trim_white_space(s).empty(); }

// The first source that is not blank, trimmed: the process environment, then the env file.
std::optional<std::string> env_or_file(const std::string& var, const EnvMap& file) {
  // A variable that is set but blank does not block the env file.
  if (auto v = util::env_utf8(var.c_str()); v && !is_blank(*v)) return std::string(util::trim_white_space(*v));
  if (auto it = file.find(var); it != file.end() && !is_blank(it->second))
    return std::string(util::trim_white_space(it->second));
  return std::nullopt;
}

// Only ASCII letters are folded, so the bytes of multibyte UTF-8 sequences must match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Digits with one optional leading "+", below the catalogue size.
std::optional<std::size_t> parse_provider_index(std::string_view s) {
  // Only one plus is removed, so "++7" keeps a plus and fails the digit check below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // Once leading zeros are gone ("010" becomes "10"), three or more digits mean at least 100,
  // which is out of range. This also keeps the loop below from overflowing on huge inputs.
  if (s.size() > 2) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) n = n * 10 + static_cast<std::size_t>(c - '0');
  // The value must be below PROVIDER_COUNT, so "10" is accepted and "11" is rejected.
  return n < PROVIDER_COUNT ? std::optional(n) : std::nullopt;
}

// A stored setting: only the digits 0-9, at most 20 of them, fitting 64 bits.
std::optional<std::uint64_t> parse_setting(std::string_view s) {
  // UINT64_MAX has twenty digits, so a longer string cannot fit.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would overflow. For "18446744073709551616", n is 1844674407370955161
    // before the last digit, which exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160. The final
    // "5" of UINT64_MAX itself passes.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The stored value when it is below `limit` (any positive value when limit is 0);
// false only when the row could not be read at all.
template <class T>
void apply_setting(const Statement& st, int col, std::uint64_t limit, T& out) {
  // Reads the given column of the current row; missing text or a non-decimal value leaves out
  // untouched.
  const auto text = st.column_utf8(col);
  const auto n = text ? parse_setting(*text) : std::nullopt;
  // With limit 0 any nonzero value is taken, so a stored zero quota keeps the default. Otherwise
  // the value must be below limit: sharding mode "2" against limit 2 is ignored.
  if (n && (limit == 0 ? *n != 0 : *n < limit)) out = static_cast<T>(*n);
}

template <class T>
bool read_setting(sqlite3* db, std::string_view key, std::uint64_t limit, T& out) {
  // A failed prepare counts as an unreadable row, not as an absent one.
  Statement st(db, "SELECT val FROM meta WHERE key = ?1");
  if (!st.ok()) return false;
  st.bind(1, key);
  const int rc = st.step();
  // A missing row is a readable absence: out keeps its default and the read still succeeds.
  if (rc == SQLITE_DONE) return true;
  // Any other step result, such as a busy store, is a failure.
  if (rc != SQLITE_ROW) return false;
  apply_setting(st, 0, limit, out);
  return true;
}

// Both reads run even when the first fails; the result is true only when both succeeded.
bool read_storage_settings(sqlite3* db, std::uint64_t& reserved_gb, std::uint8_t& sharding_mode) {
  const bool quota = read_setting(db, META_RESERVED_GB, 0, reserved_gb);
  const bool mode = read_setting(db, META_SHARDING_MODE, SHARDING_MODE_COUNT, sharding_mode);
  return quota && mode;
}

}  // namespace

// Opens its own connection and returns nothing when either read fails, so a caller never mistakes
// an unreadable store for the defaults.
std::optional<StoragePolicy> load_storage_policy(StoreRef at) {
  StoragePolicy p;
  std::uint8_t mode = 0;
  Database db = open_store(at);
  if (!read_storage_settings(db, p.reserved_gb, mode)) return std::nullopt;
  // Mode 0 means locality order; an out-of-range stored mode has already left mode at 0.
  p.locality_order = mode == 0;
  return p;
}

// Stored as decimal text, the only form parse_setting reads back.
void save_setting(StoreRef at, std::string_view key, std::uint64_t value) { meta_set(at, key, std::to_string(value)); }

std::string_view default_model_for(std::string_view provider) {
  const auto* p = find_vars(provider);
  // Any name outside the catalogue, including a catalogue name in another case, gets "default".
  return p ? p->default_model : std::string_view("default");
}

std::string api_key_var_name(std::string_view provider) {
  // A catalogue name uses its table variable, which can differ from what the rule below would
  // derive.
  if (const auto* p = find_vars(provider)) return std::string(p->key_var);
  std::string mapped;
  std::size_t pos = 0;
  while (pos < provider.size()) {
    // Steps one code point at a time, so a multibyte character is classified as a unit.
    const char32_t cp = util::next_code_point(provider, pos);
    if (cp >= 'a' && cp <= 'z') mapped += static_cast<char>(cp - 'a' + 'A');
    else if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) mapped += static_cast<char>(cp);
    else if (cp >= 0x80 && util::is_alphanumeric(cp)) util::append_utf8(mapped, cp);
    else mapped += '_';
  }
  // Runs of "_" shrink to one: "a__b" becomes "a_b" before trimming.
  std::string collapsed;
  for (char c : mapped)
    if (c != '_' || collapsed.empty() || collapsed.back() != '_') collapsed += c;
  const auto first = collapsed.find_first_not_of('_');
  // Leading and trailing "_" are trimmed. An empty or all-separator name leaves an empty core,
  // which gives just "_API_KEY".
  const std::string core = first == std::string::npos ? std::string() : collapsed.substr(first, collapsed.find_last_not_of('_') - first + 1);
  return core + std::string(API_KEY_SUFFIX);
}

// Strips repeatedly, so "A_API_KEY_API_KEY" becomes "A"; "_API_KEY" becomes empty, while "API_KEY"
// has no leading "_" and is kept.
std::string strip_api_key_suffix(std::string_view name) {
  while (name.ends_with(API_KEY_SUFFIX)) name.remove_suffix(API_KEY_SUFFIX.size());
  return std::string(name);
}

// A derived name that already ends in "_API_KEY" loses that part as well: "x_api_key" gives
// "X_MODEL".
std::string model_var_name(std::string_view provider) { return strip_api_key_suffix(api_key_var_name(provider)) + "_MODEL"; }

std::string load_api_key(StoreRef at, std::string_view provider) {
  // The env file is read again on every call.
  if (auto v = env_or_file(api_key_var_name(provider), load_env_file())) return *v;
  // The legacy meta row is returned as stored, blanks included; with no row the result is empty.
  return meta_get(at, std::string(META_API_KEY_PREFIX) + std::string(provider)).value_or(std::string());
}

std::optional<std::string> load_provider_model(StoreRef at, std::string_view provider) {
  // Unlike a key, an empty meta model row is returned as a value, distinct from having no row.
  if (auto v = env_or_file(model_var_name(provider), load_env_file())) return v;
  return meta_get(at, std::string(META_MODEL_PREFIX) + std::string(provider));
}

void save_provider_model(StoreRef at, std::string_view provider, std::string_view model) {
  (void)env_file_set(model_var_name(provider), model);
  // The meta copy is written even when the env file write failed.
  meta_set(at, std::string(META_MODEL_PREFIX) + std::string(provider), model);
}

util::Status save_api_key(StoreRef at, std::string_view provider, std::string_view key) {
  // A failed env file write returns before the meta row is touched, so the old row is left in
  // place.
  if (auto ok = env_file_set(api_key_var_name(provider), util::trim_white_space(key)); !ok) return ok;
  Database db = open_store(at);
  // The legacy row is deleted rather than overwritten, so an empty key leaves nothing that
  // load_api_key could fall back to.
  Statement st(db, "DELETE FROM meta WHERE key = ?1");
  if (!st.ok()) return util::fail(sqlite3_errmsg(db));
  st.bind(1, std::string(META_API_KEY_PREFIX) + std::string(provider));
  if (!st.run()) return util::fail(sqlite3_errmsg(db));
  return {};
}

ModelSettings load_model_settings(StoreRef at) {
  ModelSettings s;
  // Raw text of the stored active index, parsed only when the env file names no provider.
  std::optional<std::string> stored_idx;
  {
    // One connection and one read of the env file serve every provider: the same
    // sources that load_api_key and load_provider_model consult one by one.
    // Every row they come from in one statement (one parse, one read of the table): the
    // named settings, compared as `key = ?` compares them, and the two prefixes' rows.
    Database db = open_store(at);
    // The third column is 1 for a named setting and 0 for a prefix row, which lets the loop route
    // each row.
    Statement st(db,
                 "SELECT key, val, key IN (?1, ?2, ?3, ?4, ?5, ?6) FROM meta WHERE key IN (?1, ?2, ?3, ?4, ?5, ?6) "
                 "OR key LIKE 'apikey:%' OR key LIKE 'model:%'");
    if (st.ok()) {
      st.bind(1, ACTIVE_PROVIDER_META).bind(2, META_RESERVED_GB).bind(3, META_SHARDING_MODE);
      st.bind(4, META_DATE_FORMAT).bind(5, META_FRESHNESS_IDX).bind(6, META_THRESHOLD_IDX);
    }
    // A failed prepare or a step error ends the loop and leaves the remaining defaults in place.
    while (st.ok() && st.step() == SQLITE_ROW) {
      if (st.column_int64(2) == 0) {
        // LIKE ignores ASCII case; the prefixes do not. Unreadable rows are skipped.
        auto row = read_meta_row(st);
        if (!row) continue;
        // The map key is the text after the prefix; environment and file values below overwrite
        // these entries.
        for (auto [prefix, out] : {std::pair{META_API_KEY_PREFIX, &s.api_keys}, std::pair{META_MODEL_PREFIX, &s.models}})
          if (row->first.starts_with(prefix)) out->insert_or_assign(row->first.substr(prefix.size()), row->second);
        continue;
      }
      const std::string key = st.column_text(0);
      if (key == ACTIVE_PROVIDER_META) stored_idx = st.column_text(1);
      else if (key == META_RESERVED_GB) apply_setting(st, 1, 0, s.reserved_gb);
      else if (key == META_SHARDING_MODE) apply_setting(st, 1, SHARDING_MODE_COUNT, s.sharding_mode);
      else if (key == META_DATE_FORMAT) apply_setting(st, 1, DATE_FORMAT_COUNT, s.date_format);
      else if (key == META_FRESHNESS_IDX) apply_setting(st, 1, FRESHNESS_WINDOWS.size(), s.freshness_idx);
      else if (key == META_THRESHOLD_IDX) apply_setting(st, 1, HIT_RATE_THRESHOLDS.size(), s.threshold_idx);
    }
  }
  // One read of the file serves every provider below.
  const EnvMap file = load_env_file();

  for (const auto& p : PROVIDERS) {
    const std::string name(p.name);
    // For catalogue providers, environment and file values replace meta values. Meta-only names
    // outside the catalogue remain in the maps.
    if (auto key = env_or_file(api_key_var_name(name), file)) s.api_keys[name] = *key;
    if (auto model = env_or_file(model_var_name(name), file)) s.models[name] = *model;
  }

  // A present ACTIVE_PROVIDER entry decides on its own: an empty or unmatched value leaves index
  // 0, and the meta index is not consulted.
  if (auto it = file.find(std::string(ACTIVE_PROVIDER_VAR)); it != file.end()) {
    for (std::size_t i = 0; i < PROVIDERS.size(); ++i)
      if (equals_ignoring_ascii_case(it->second, PROVIDERS[i].name)) {
        s.provider_idx = i;
        break;
      }
  } else if (stored_idx) {
    // A malformed or out-of-range stored index selects 0.
    s.provider_idx = parse_provider_index(*stored_idx).value_or(0);
  }

  // The key is taken as stored, so a meta key keeps its blanks.
  if (auto it = s.api_keys.find(std::string(PROVIDERS[s.provider_idx].name)); it != s.api_keys.end()) s.api_key = it->second;
  // When the chosen provider has no non-blank key, the first catalogue provider that has one
  // becomes active. If none has one, the choice stands with an empty key.
  if (is_blank(s.api_key)) {
    for (std::size_t i = 0; i < PROVIDERS.size(); ++i) {
      auto it = s.api_keys.find(std::string(PROVIDERS[i].name));
      if (it != s.api_keys.end() && !is_blank(it->second)) {
        s.provider_idx = i;
        s.api_key = it->second;
        break;
      }
    }
  }

  const std::string active(PROVIDERS[s.provider_idx].name);
  // A saved model wins over the default even when it is empty.
  if (auto it = s.models.find(active); it != s.models.end()) s.model = it->second;
  else s.model = std::string(default_model_for(active));
  return s;
}

}  // namespace kelvo::store
