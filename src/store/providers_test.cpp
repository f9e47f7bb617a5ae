/*
 * Tests the catalogue, variable naming, key and model precedence, saving, and how
 * load_model_settings treats stored settings and picks the active provider. ProvidersTest extends
 * TempHomeTest with helpers that write the env file under data_dir() and insert meta rows without
 * going through meta_set. Table-driven cases reset the rows and the file they touch before each
 * load, so every case starts from a known state. env_ sets or unsets process variables, which lets
 * the tests check precedence between the process, the file and meta.
 */
#include "store/providers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/database.h"
#include "store/env_file.h"
#include "store/meta.h"
#include "store/sql.h"
#include "test_env.h"
#include "test_store.h"

namespace kelvo::store {
namespace {

using kelvo::testing::read_text_file;
using kelvo::testing::write_text_file;

class ProvidersTest : public kelvo::testing::TempHomeTest {
 protected:
  // Creates the data directory first. The file is replaced whole, so each call drops the previous
  // call's entries.
  void write_env(const std::string& text) {
    ::mkdir(data_dir().c_str(), 0700);
    write_text_file(data_dir() + "/.env", text);
  }
  // Rows as an older store wrote them, which meta_set no longer does for keys.
  void raw_meta(const std::string& key, const std::string& val) {
    Database db = open_store(*kelvo::testing::home_store());
    // INSERT OR REPLACE makes repeated calls overwrite the same key.
    Statement st(db, "INSERT OR REPLACE INTO meta (key, val) VALUES (?1, ?2)");
    st.bind(1, std::string_view(key)).bind(2, std::string_view(val));
    ASSERT_TRUE(st.run());
  }
};

// Pins the catalogue order, because stored indices and the indices asserted below depend on it.
TEST(Catalogue, OrderUrlsAndDefaults) {
  const char* names[] = {"OpenAI", "Anthropic", "Google Gemini", "DeepSeek", "xAI (Grok)", "OpenRouter",
                         "Groq", "Perplexity", "Mistral AI", "Cohere", "Together AI"};
  ASSERT_EQ(PROVIDERS.size(), std::size(names));
  for (std::size_t i = 0; i < PROVIDERS.size(); ++i) {
    EXPECT_EQ(PROVIDERS[i].name, names[i]);
    EXPECT_TRUE(PROVIDERS[i].base_url.starts_with("https://")) << PROVIDERS[i].base_url;
    EXPECT_FALSE(PROVIDERS[i].base_url.ends_with("/")) << PROVIDERS[i].base_url;
    // Every catalogue name has a default model of its own.
    EXPECT_NE(default_model_for(PROVIDERS[i].name), "default");
  }
  EXPECT_TRUE(PROVIDERS[2].base_url.ends_with(".com/v1beta/openai"));
  EXPECT_TRUE(PROVIDERS[5].base_url.ends_with("/api/v1"));
  EXPECT_TRUE(PROVIDERS[6].base_url.ends_with("/openai/v1"));
  EXPECT_EQ(PROVIDERS[7].base_url.find('/', 8), std::string_view::npos);  // host alone
  EXPECT_TRUE(PROVIDERS[9].base_url.ends_with("/v2"));

  EXPECT_EQ(default_model_for("OpenAI"), "gpt-4.5-preview");
  EXPECT_EQ(default_model_for("Anthropic"), "claude-3-7-sonnet-20250219");
  EXPECT_EQ(default_model_for("Together AI"), "deepseek-ai/DeepSeek-R1");
  // The lookup is case-sensitive.
  EXPECT_EQ(default_model_for("openai"), "default");
  EXPECT_EQ(default_model_for(""), "default");

  EXPECT_EQ(HIT_RATE_THRESHOLDS[3], 85.0f);
  EXPECT_EQ(HIT_RATE_LABELS[3], "85%");
  EXPECT_EQ(HIT_RATE_THRESHOLDS.size(), HIT_RATE_LABELS.size());
  EXPECT_EQ(FRESHNESS_WINDOWS[0].seconds, std::nullopt);
  // 365 days of 86,400 seconds each.
  EXPECT_EQ(FRESHNESS_WINDOWS[5].seconds, 365 * 86'400);
}

// A lower-case catalogue name is outside the table, so its variables come from the derivation rule
// and can differ from the table's.
TEST(VariableNames, Table) {
  struct Case {
    std::string provider, key_var, model_var;
  } cases[] = {
      {"OpenAI", "OPENAI_API_KEY", "OPENAI_MODEL"},
      {"Google Gemini", "GEMINI_API_KEY", "GEMINI_MODEL"},
      {"xAI (Grok)", "XAI_API_KEY", "XAI_MODEL"},
      {"Together AI", "TOGETHER_API_KEY", "TOGETHER_MODEL"},
      {"openai", "OPENAI_API_KEY", "OPENAI_MODEL"},
      {"google gemini", "GOOGLE_GEMINI_API_KEY", "GOOGLE_GEMINI_MODEL"},
      {"My Provider", "MY_PROVIDER_API_KEY", "MY_PROVIDER_MODEL"},
      {"local-llm 2", "LOCAL_LLM_2_API_KEY", "LOCAL_LLM_2_MODEL"},
      {"a__b", "A_B_API_KEY", "A_B_MODEL"},
      {"__a_b__", "A_B_API_KEY", "A_B_MODEL"},
      {"", "_API_KEY", "_MODEL"},
      {"!!!", "_API_KEY", "_MODEL"},
      {"caf\xc3\xa9 \xc3\x89", "CAF\xc3\xa9_\xc3\x89_API_KEY", "CAF\xc3\xa9_\xc3\x89_MODEL"},  // non-ASCII kept as is
      {"x_api_key", "X_API_KEY_API_KEY", "X_MODEL"},  // stripped as often as it ends the name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_key_var_name(c.provider), c.key_var) << c.provider;
    EXPECT_EQ(model_var_name(c.provider), c.model_var) << c.provider;
  }
  EXPECT_EQ(strip_api_key_suffix("A_API_KEY_API_KEY"), "A");
  EXPECT_EQ(strip_api_key_suffix("API_KEY"), "API_KEY");
  EXPECT_EQ(strip_api_key_suffix("_API_KEY"), "");
}

// Each case sets all three sources for the first catalogue provider and checks which one wins.
TEST_F(ProvidersTest, KeyPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> process, file, meta;
    std::string want;
  } cases[] = {
      {"nothing anywhere", {}, {}, {}, ""},
      {"process wins, trimmed", " p ", "f", "m", "p"},
      {"blank process falls to the file, trimmed", " \t ", "  f  ", "m", "f"},
      {"empty file entry falls to meta", {}, "", "m", "m"},
      {"quoted blanks in the file count as blank", {}, "\"   \"", "m", "m"},
      {"meta as stored, blanks kept", {}, {}, "  m  ", "  m  "},
      {"empty meta is empty", "", "", "", ""},
  };
  for (const auto& c : cases) {
    if (c.process) env_.set("OPENAI_API_KEY", *c.process);
    else env_.unset("OPENAI_API_KEY");
    // With no file value, an empty file is written so no earlier line survives.
    write_env(c.file ? "OPENAI_API_KEY=" + *c.file + "\n" : "");
    Database db = open_store(*kelvo::testing::home_store());
    // Removes the legacy row left by the previous case.
    exec(db, "DELETE FROM meta WHERE key = 'apikey:OpenAI'");
    if (c.meta) raw_meta("apikey:OpenAI", *c.meta);
    EXPECT_EQ(load_api_key(*kelvo::testing::home_store(), "OpenAI"), c.want) << c.name;
  }
}

// Adds sources one at a time: none, an empty meta row, the file, a blank process value that is
// skipped, then a real process value.
TEST_F(ProvidersTest, ModelPrecedence) {
  EXPECT_EQ(load_provider_model(*kelvo::testing::home_store(), "OpenAI"), std::nullopt);
  meta_set(*kelvo::testing::home_store(), "model:OpenAI", "");
  EXPECT_EQ(load_provider_model(*kelvo::testing::home_store(), "OpenAI"), "");  // an empty row is a value
  write_env("OPENAI_MODEL=  from-file \n");
  EXPECT_EQ(load_provider_model(*kelvo::testing::home_store(), "OpenAI"), "from-file");
  env_.set("OPENAI_MODEL", "   ");
  EXPECT_EQ(load_provider_model(*kelvo::testing::home_store(), "OpenAI"), "from-file");
  env_.set("OPENAI_MODEL", "from-env");
  EXPECT_EQ(load_provider_model(*kelvo::testing::home_store(), "OpenAI"), "from-env");
  // An outside name uses its rule-made variable.
  write_env("MY_LLM_MODEL=x\n");
  // A name outside the catalogue is looked up under MY_LLM_MODEL, made by the rule.
  EXPECT_EQ(load_provider_model(*kelvo::testing::home_store(), "my llm"), "x");
}

// Model saves go to both the env file and meta; key saves go only to the env file.
TEST_F(ProvidersTest, SavingWritesEnvFileAndKeepsKeysOutOfMeta) {
  save_provider_model(*kelvo::testing::home_store(), "Groq", " m1 ");
  // The model is written untrimmed.
  EXPECT_EQ(read_text_file(data_dir() + "/.env"), "GROQ_MODEL= m1 \n");
  EXPECT_EQ(meta_get(*kelvo::testing::home_store(), "model:Groq"), " m1 ");

  raw_meta("apikey:Groq", "old-key");
  ASSERT_TRUE(save_api_key(*kelvo::testing::home_store(), "Groq", "  new-key "));
  // The key is trimmed and appended after the existing model line.
  EXPECT_EQ(read_text_file(data_dir() + "/.env"), "GROQ_MODEL= m1 \nGROQ_API_KEY=new-key\n");
  EXPECT_EQ(meta_get(*kelvo::testing::home_store(), "apikey:Groq"), std::nullopt);
  EXPECT_EQ(load_api_key(*kelvo::testing::home_store(), "Groq"), "new-key");

  // Clearing the key must not bring an older copy back.
  raw_meta("apikey:Groq", "old-key");
  // An empty key must delete the reinserted legacy row, or load_api_key would return it.
  ASSERT_TRUE(save_api_key(*kelvo::testing::home_store(), "Groq", ""));
  EXPECT_EQ(load_api_key(*kelvo::testing::home_store(), "Groq"), "");
}

// A process variable outranks the env file even right after a save.
TEST_F(ProvidersTest, KeyFromProcessBeatsOneSavedLater) {
  env_.set("GROQ_API_KEY", "env-key");
  ASSERT_TRUE(save_api_key(*kelvo::testing::home_store(), "Groq", "saved-key"));
  EXPECT_EQ(load_api_key(*kelvo::testing::home_store(), "Groq"), "env-key");
}

// An empty store gives index 0, no keys, the first provider's default model and the header's field
// defaults.
TEST_F(ProvidersTest, SettingsDefaults) {
  const ModelSettings s = load_model_settings(*kelvo::testing::home_store());
  EXPECT_EQ(s.provider_idx, 0u);
  EXPECT_EQ(s.api_key, "");
  EXPECT_TRUE(s.api_keys.empty());
  EXPECT_TRUE(s.models.empty());
  EXPECT_EQ(s.model, "gpt-4.5-preview");
  EXPECT_EQ(s.reserved_gb, 1u);
  EXPECT_EQ(s.threshold_idx, 3);
  EXPECT_EQ(s.sharding_mode, 0);
  EXPECT_EQ(s.date_format, 0);
  EXPECT_EQ(s.freshness_idx, 0);
  // Loading writes nothing, so a second load is identical.
  EXPECT_EQ(load_model_settings(*kelvo::testing::home_store()), s);
}

TEST_F(ProvidersTest, ActiveProviderChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> env_line;  // ACTIVE_PROVIDER value in the env file
    std::optional<std::string> meta_idx;
    std::size_t want;
  } cases[] = {
      {"exact name", "Anthropic", {}, 1},
      {"ASCII case ignored", "anthropic", "5", 1},
      {"quoted and padded", " \"xai (grok)\" ", {}, 4},
      {"unknown name selects 0, meta not consulted", "Nobody", "5", 0},
      {"empty entry selects 0", "", "5", 0},
      {"meta index", {}, "7", 7},
      {"meta index with plus", {}, "+7", 7},
      {"meta index with leading zeros", {}, "010", 10},
      {"meta index 11 too large", {}, "11", 0},
      {"meta index negative", {}, "-1", 0},
      {"meta index with blank", {}, " 7", 0},
      {"meta index empty", {}, "", 0},
      {"meta index with two signs", {}, "++7", 0},
      {"meta index huge", {}, "99999999999999999999999", 0},
      {"nothing", {}, {}, 0},
  };
  for (const auto& c : cases) {
    // A file holding only a comment has no ACTIVE_PROVIDER entry, so the meta index decides.
    write_env(c.env_line ? "ACTIVE_PROVIDER=" + *c.env_line + "\n" : "# none\n");
    Database db = open_store(*kelvo::testing::home_store());
    exec(db, "DELETE FROM meta WHERE key = 'active_provider_idx'");
    if (c.meta_idx) meta_set(*kelvo::testing::home_store(), "active_provider_idx", *c.meta_idx);
    const ModelSettings s = load_model_settings(*kelvo::testing::home_store());
    EXPECT_EQ(s.provider_idx, c.want) << c.name;
    // No keys exist, so the fallback search leaves the choice alone and the model is that
    // provider's default.
    EXPECT_EQ(s.model, default_model_for(PROVIDERS[c.want].name)) << c.name;
  }
}

// The file names index 6, which has no key. The first provider with a key, index 1 from the
// process and trimmed, becomes active ahead of index 9 from the file.
TEST_F(ProvidersTest, FallsBackToFirstProviderWithAKey) {
  write_env("ACTIVE_PROVIDER=Groq\nCOHERE_API_KEY=cohere-key\n");
  env_.set("ANTHROPIC_API_KEY", " anthropic-key ");
  ModelSettings s = load_model_settings(*kelvo::testing::home_store());
  EXPECT_EQ(s.provider_idx, 1u);
  EXPECT_EQ(s.api_key, "anthropic-key");
  EXPECT_EQ(s.model, "claude-3-7-sonnet-20250219");
  // api_keys gathers every provider's key, not only the active provider's.
  EXPECT_EQ(s.api_keys, (std::map<std::string, std::string>{{"Anthropic", "anthropic-key"}, {"Cohere", "cohere-key"}}));

  meta_set(*kelvo::testing::home_store(), "model:Anthropic", "claude-x");
  // A saved meta model for the new active provider replaces its default.
  EXPECT_EQ(load_model_settings(*kelvo::testing::home_store()).model, "claude-x");

  // A blank legacy key of the chosen provider counts as none.
  raw_meta("apikey:Groq", "   ");
  // A blank key still appears in api_keys but cannot keep its provider active.
  s = load_model_settings(*kelvo::testing::home_store());
  EXPECT_EQ(s.provider_idx, 1u);
  EXPECT_EQ(s.api_keys.at("Groq"), "   ");

  // The chosen provider's own key keeps it active, as stored.
  raw_meta("apikey:Groq", " groq-key ");
  // A non-blank legacy key keeps the named provider active, and api_key keeps its blanks.
  s = load_model_settings(*kelvo::testing::home_store());
  EXPECT_EQ(s.provider_idx, 6u);
  EXPECT_EQ(s.api_key, " groq-key ");
}

// Meta rows for names outside the catalogue reach the maps but are never chosen as active.
TEST_F(ProvidersTest, MetaRowsOutsideTheCatalogue) {
  raw_meta("apikey:Local LLM", "local-key");
  raw_meta("APIKEY:OpenAI", "wrong-case");  // matched by LIKE, skipped by the prefix
  meta_set(*kelvo::testing::home_store(), "model:Local LLM", "llama");
  meta_set(*kelvo::testing::home_store(), "model:OpenAI", "");
  const ModelSettings s = load_model_settings(*kelvo::testing::home_store());
  EXPECT_EQ(s.api_keys, (std::map<std::string, std::string>{{"Local LLM", "local-key"}}));
  EXPECT_EQ(s.models.at("Local LLM"), "llama");
  EXPECT_EQ(s.provider_idx, 0u);  // never made active
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.model, "");  // OpenAI's empty saved model, not the default

  env_.set("OPENAI_MODEL", "env-model");
  // The process variable overrides the empty meta model.
  EXPECT_EQ(load_model_settings(*kelvo::testing::home_store()).model, "env-model");
}

// The settings screen's stored rows: a plain decimal in range is taken, anything else
// leaves that field at its default.
TEST_F(ProvidersTest, StoredScreenSettings) {
  // The limits are the header counts: sharding 2, date format 4, freshness 6, threshold 7. A zero
  // quota is rejected because its limit is 0.
  struct Case {
    std::string_view key;
    std::string value;
    std::uint64_t expected;  // of that field after loading
  } cases[] = {
      {META_RESERVED_GB, "10", 10},
      {META_RESERVED_GB, "0", 1},
      {META_RESERVED_GB, "18446744073709551615", UINT64_MAX},
      {META_RESERVED_GB, "18446744073709551616", 1},
      {META_RESERVED_GB, " 5", 1},
      {META_RESERVED_GB, "5GB", 1},
      {META_RESERVED_GB, "-3", 1},
      {META_RESERVED_GB, "", 1},
      {META_SHARDING_MODE, "1", 1},
      {META_SHARDING_MODE, "2", 0},
      {META_DATE_FORMAT, "3", 3},
      {META_DATE_FORMAT, "4", 0},
      {META_FRESHNESS_IDX, "5", 5},
      {META_FRESHNESS_IDX, "6", 0},
      {META_THRESHOLD_IDX, "0", 0},
      {META_THRESHOLD_IDX, "7", 3},
      {META_THRESHOLD_IDX, "+1", 3},
  };
  for (const auto& c : cases) {
    // Each case writes one row, loads every field and picks out the one under test.
    raw_meta(std::string(c.key), c.value);
    const ModelSettings s = load_model_settings(*kelvo::testing::home_store());
    const std::uint64_t got = c.key == META_RESERVED_GB    ? s.reserved_gb
                              : c.key == META_SHARDING_MODE ? s.sharding_mode
                              : c.key == META_DATE_FORMAT   ? s.date_format
                              : c.key == META_FRESHNESS_IDX ? s.freshness_idx
                                                            : s.threshold_idx;
    EXPECT_EQ(got, c.expected) << c.key << "=" << c.value;
    Database db = open_store(*kelvo::testing::home_store());
    // Deletes every row except those matching last_%, so the next case starts from the defaults.
    exec(db, "DELETE FROM meta WHERE key NOT LIKE 'last_%'");
  }
}

// An empty store gives the 1 GB default and mode 0. Saved values are then read back both here and
// by load_model_settings.
TEST_F(ProvidersTest, StoragePolicyReadsTheStoredQuotaAndMode) {
  auto p = load_storage_policy(*kelvo::testing::home_store());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->reserved_gb, 1u);
  EXPECT_TRUE(p->locality_order);
  save_setting(*kelvo::testing::home_store(), META_RESERVED_GB, 12);
  save_setting(*kelvo::testing::home_store(), META_SHARDING_MODE, 1);
  p = load_storage_policy(*kelvo::testing::home_store());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->reserved_gb, 12u);
  // Mode 1 turns locality order off.
  EXPECT_FALSE(p->locality_order);
  const ModelSettings s = load_model_settings(*kelvo::testing::home_store());
  EXPECT_EQ(s.reserved_gb, 12u);
  EXPECT_EQ(s.sharding_mode, 1);
}

}  // namespace
}  // namespace kelvo::store
