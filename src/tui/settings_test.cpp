// The SETTINGS tab's rows, keys, pickers, text edits, provider switch and the settings
// it keeps in meta and the env file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fake_provider.h"
#include "store/database.h"
#include "store/env_file.h"
#include "store/meta.h"
#include "store/providers.h"
#include "store/records.h"
#include "store/sql.h"
#include "test_env.h"
#include "wait.h"
#include "tui/app.h"
#include "tui/app_probe.h"
#include "tui/settings_list.h"
#include "test_store.h"

namespace kelvo::tui {
namespace {

using term::KeyCode;
using term::KeyEvent;

// Shorthands for a KeyEvent naming a key and one naming a typed character.
KeyEvent key(KeyCode c) { return KeyEvent::key(c); }
KeyEvent ch(char32_t c) { return KeyEvent::character(c); }

// Each test runs in a temporary home from testing::TempHomeTest, whose home(), data_dir() and env_
// the helpers below use.
class SettingsTest : public testing::TempHomeTest {
 protected:
  // Marks the terms as accepted in meta before the App starts, so terms_gate() does not hold it,
  // then switches to the SETTINGS tab. Each call builds a new App from what the store holds, which
  // the tests use as a restart.
  App settings_app() {
    store::meta_set(*kelvo::testing::home_store(), "terms_accepted_version", "2.0.0");
    App app = AppProbe::started(AppServices{});
    AppProbe::tab(app) = Tab::Settings;
    return app;
  }
  // The keys, then what they asked of the store worker, taken in.
  void press(App& app, std::initializer_list<KeyEvent> keys) {
    // Every key goes through handle_event first; only then is the store work they queued taken in,
    // so the assertions that follow see its effects in memory and in the store.
    for (const auto& k : keys) app.handle_event(k);
    AppProbe::settle_store_work(app);
  }
  void type(App& app, std::string_view text) {
    // The byte goes through unsigned char so that bytes above 0x7F do not sign-extend into huge
    // code points. Nothing is settled here: typed characters only fill the field.
    for (char c : text) app.handle_event(ch(static_cast<unsigned char>(c)));
  }
  std::string env_file() { return testing::read_text_file(data_dir() + "/.env"); }
  // Counts meta rows keyed "apikey:…", or -1 if the query gives nothing, so a test can show that
  // no key was written to the database.
  std::size_t raw_key_rows() {
    auto db = store::open_store(*kelvo::testing::home_store());
    return static_cast<std::size_t>(store::query_int64(db, "SELECT COUNT(*) FROM meta WHERE key LIKE 'apikey:%'").value_or(-1));
  }
};

// The list's own contract, without an App: what each key asks, and the field it edits.
TEST(SettingsListKeys, WhatEachKeyAsks) {
  using Kind = SettingsAction::Kind;
  // A quota of 7 and the key "sk-1" let the edit cases check that Enter fills the field with the
  // row's own value. The two model lists hide or show the MODEL row.
  store::ModelSettings settings;
  settings.reserved_gb = 7;
  settings.api_key = "sk-1";
  const std::vector<std::string> none, two = {"m1", "m2"};
  struct Case {
    std::uint8_t row;
    bool models;
    KeyEvent key;
    Kind kind;
    std::uint8_t row_after;
    int delta;
    bool editing;  // with the field holding the row's value
  } cases[] = {
      {SettingRow::PROVIDER, false, key(KeyCode::Down), Kind::None, SettingRow::API_KEY, 0, false},
      {SettingRow::PROVIDER, true, ch(U'j'), Kind::None, SettingRow::MODEL, 0, false},
      {SettingRow::TERMS, false, key(KeyCode::Down), Kind::None, SettingRow::DATE_FORMAT, 0, false},
      {SettingRow::DATE_FORMAT, false, ch(U'k'), Kind::None, SettingRow::TERMS, 0, false},
      {SettingRow::HIT_RATE, false, key(KeyCode::Left), Kind::Cycle, SettingRow::HIT_RATE, -1, false},
      {SettingRow::HIT_RATE, false, key(KeyCode::Right), Kind::Cycle, SettingRow::HIT_RATE, 1, false},
      {SettingRow::BACKUP, false, key(KeyCode::Enter), Kind::Open, SettingRow::BACKUP, 0, false},
      {SettingRow::TERMS, false, key(KeyCode::Enter), Kind::Open, SettingRow::TERMS, 0, false},
      {SettingRow::RESERVED_STORAGE, false, key(KeyCode::Enter), Kind::None, SettingRow::RESERVED_STORAGE, 0, true},
      {SettingRow::API_KEY, false, key(KeyCode::Enter), Kind::None, SettingRow::API_KEY, 0, true},
      {SettingRow::BANNED, false, ch(U'x'), Kind::None, SettingRow::BANNED, 0, false},
  };
  // A fresh list for each case, so no selection or edit carries over. Down from PROVIDER skips
  // MODEL without models; Down from TERMS and k from DATE_FORMAT wrap; 'x' on BANNED asks nothing.
  for (const auto& c : cases) {
    SettingsList list;
    list.select(c.row);
    const auto action = list.handle_key(c.key, SettingsView{settings, c.models ? two : none});
    EXPECT_EQ(action.kind, c.kind) << int(c.row);
    // An action of Kind::None leaves row at 0; every other kind names the row it came from.
    EXPECT_EQ(action.row, c.kind == Kind::None ? 0 : c.row) << int(c.row);
    EXPECT_EQ(action.delta, c.delta) << int(c.row);
    EXPECT_EQ(list.row(), c.row_after) << int(c.row);
    EXPECT_EQ(list.editing(), c.editing) << int(c.row);
    if (c.editing) {
      // The key row's field holds the key itself ("sk-1"), not the masked dots it shows, and the
      // quota row's field holds "7".
      EXPECT_EQ(list.field().lines(), std::vector<std::string>{c.row == SettingRow::API_KEY ? "sk-1" : "7"});
    }
  }
  // While the field is edited every key is its own (Tab too); Enter commits what it
  // holds, Esc leaves it.
  SettingsList list;
  list.edit(SettingRow::RESERVED_STORAGE, "7");
  const SettingsView view{settings, none};
  // Each key is consumed by the field and asks nothing: '5' makes "75", Tab and Down neither leave
  // the field nor move the row, and Left moves the cursor.
  for (const auto& k : {ch(U'5'), key(KeyCode::Tab), key(KeyCode::Down), key(KeyCode::Left)})
    EXPECT_EQ(list.handle_key(k, view).kind, Kind::None);
  // Only "1" survives the stripping, and it is pasted at the cursor.
  list.paste("\r\n1\x1b");
  const auto commit = list.handle_key(key(KeyCode::Enter), view);
  EXPECT_EQ(commit.kind, Kind::Commit);
  EXPECT_EQ(commit.row, SettingRow::RESERVED_STORAGE);
  EXPECT_EQ(commit.text, "715");  // Left moved the cursor before the 5
  EXPECT_FALSE(list.editing());
  // Esc ends this edit with Kind::None, so the App is never handed "old" to save.
  list.edit(SettingRow::API_KEY, "old");
  EXPECT_EQ(list.handle_key(key(KeyCode::Esc), view).kind, Kind::None);
  EXPECT_FALSE(list.editing());
}

TEST_F(SettingsTest, VisibleRowsAndSelectionWrap) {
  App app = settings_app();
  // Without a model list, row 6 drops out, and row 11 never appears.
  EXPECT_EQ(visible_setting_rows(!app.models().empty()), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 13}));
  // The list starts on row 0, so Up wraps to the last row and j wraps back to the first.
  press(app, {key(KeyCode::Up)});
  EXPECT_EQ(app.settings_list().row(), SettingRow::TERMS);
  press(app, {ch(U'j')});
  EXPECT_EQ(app.settings_list().row(), SettingRow::DATE_FORMAT);
  AppProbe::settings_list(app).select(SettingRow::PROVIDER);
  press(app, {key(KeyCode::Down)});
  EXPECT_EQ(app.settings_list().row(), SettingRow::API_KEY);  // no model row without a list
  // The rows follow the view passed with each key, so a list set now brings row 6 back on the next
  // Down.
  AppProbe::models(app) = {"m1", "m2"};
  AppProbe::settings_list(app).select(SettingRow::PROVIDER);
  press(app, {key(KeyCode::Down)});
  EXPECT_EQ(app.settings_list().row(), SettingRow::MODEL);
  // From MODEL, k goes to PROVIDER, then to FRESHNESS.
  press(app, {ch(U'k'), ch(U'k')});
  EXPECT_EQ(app.settings_list().row(), SettingRow::FRESHNESS);
}

// Left and Right on each row: the setting that results and what is kept for the next start.
TEST_F(SettingsTest, CyclingRowsTable) {
  // A row and a key, how to read the resulting setting, its expected value, and the meta key it is
  // saved under. The wraps show the ranges: date format Left from 0 gives 3, freshness Left from 0
  // gives 5. Threshold moves from 3 to 4 or 2. The quota stays at 1.
  struct Case {
    std::uint8_t row;
    KeyCode code;
    std::function<std::uint64_t(const App&)> field;
    std::uint64_t expected;
    std::string_view meta_key;  // empty: nothing stored
  } cases[] = {
      {0, KeyCode::Right, [](const App& a) { return AppProbe::settings(a).date_format; }, 1, store::META_DATE_FORMAT},
      {0, KeyCode::Left, [](const App& a) { return AppProbe::settings(a).date_format; }, 3, store::META_DATE_FORMAT},
      {3, KeyCode::Right, [](const App& a) { return AppProbe::settings(a).threshold_idx; }, 4, store::META_THRESHOLD_IDX},
      {3, KeyCode::Left, [](const App& a) { return AppProbe::settings(a).threshold_idx; }, 2, store::META_THRESHOLD_IDX},
      {4, KeyCode::Left, [](const App& a) { return AppProbe::settings(a).freshness_idx; }, 5, store::META_FRESHNESS_IDX},
      {4, KeyCode::Right, [](const App& a) { return AppProbe::settings(a).freshness_idx; }, 1, store::META_FRESHNESS_IDX},
      {1, KeyCode::Right, [](const App& a) { return AppProbe::settings(a).reserved_gb; }, 1, ""},
      {2, KeyCode::Right, [](const App& a) { return AppProbe::settings(a).sharding_mode; }, 0, ""},  // asks first
  };
  for (const auto& c : cases) {
    {
      // Clears every setting saved by earlier cases but keeps the terms accepted. The scope closes
      // this handle before the App opens the store.
      auto db = store::open_store(*kelvo::testing::home_store());
      store::exec(db, "DELETE FROM meta WHERE key <> 'terms_accepted_version'");
    }
    App app = settings_app();
    AppProbe::settings_list(app).select(c.row);
    press(app, {key(c.code)});
    EXPECT_EQ(c.field(app), c.expected) << int(c.row);
    if (!c.meta_key.empty()) {
      EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), c.meta_key), std::to_string(c.expected)) << int(c.row);
    }
    // A second App reads the store again; for the quota and sharding rows the value must stay as
    // it was.
    EXPECT_EQ(c.field(settings_app()), c.expected) << "after a restart, row " << int(c.row);
    // Only the sharding row answers a cycle with a confirmation instead of a change.
    EXPECT_EQ((AppProbe::modal_as<ConfirmDialog>(app) != nullptr), c.row == 2);
  }
}

TEST_F(SettingsTest, ShardingSwitchAsksAndCancelKeepsEverything) {
  // One live inference lets the test show that a cancelled switch keeps it, while a confirmed one
  // removes it.
  store::insert_inference(*kelvo::testing::home_store(), "what is a question here?", "an answer that is long enough", 1, "OpenAI", "gpt-4o", std::nullopt,
                          false, false, "");
  App app = settings_app();
  AppProbe::settings_list(app).select(SettingRow::SHARDING_MODE);
  press(app, {key(KeyCode::Right)});
  ASSERT_TRUE(AppProbe::modal_as<ConfirmDialog>(app));
  EXPECT_EQ(AppProbe::modal_as<ConfirmDialog>(app)->title(), "Switch sharding mode?");
  EXPECT_EQ(AppProbe::modal_as<ConfirmDialog>(app)->kind(), 1);
  press(app, {key(KeyCode::Esc)});
  EXPECT_EQ(AppProbe::settings(app).sharding_mode, 0);
  EXPECT_EQ(store::count_live_inferences(*kelvo::testing::home_store()), 1u);
  // The picker on the current mode opens nothing.
  press(app, {key(KeyCode::Enter), key(KeyCode::Enter)});
  EXPECT_FALSE(AppProbe::modal_as<Picker>(app));
  EXPECT_FALSE(AppProbe::modal_as<ConfirmDialog>(app));
  // Down then Enter picks the other mode, which needs the confirmation; 'y' gives it.
  press(app, {key(KeyCode::Enter), key(KeyCode::Down), key(KeyCode::Enter)});
  ASSERT_TRUE(AppProbe::modal_as<ConfirmDialog>(app));
  press(app, {ch(U'y')});
  // The confirmed switch must report settled store work before its effects are checked.
  ASSERT_TRUE(AppProbe::settle_store_work(app));
  EXPECT_EQ(AppProbe::settings(app).sharding_mode, 1);
  EXPECT_EQ(store::count_live_inferences(*kelvo::testing::home_store()), 0u);
  EXPECT_EQ(settings_app().settings().sharding_mode, 1);
}

// Each picker: what Enter opens, Esc leaves unchanged, and Down then Enter chooses.
TEST_F(SettingsTest, PickersOpenMoveChooseAndCancel) {
  // The picker's title, option count and starting selection, and how to read the setting it edits.
  struct Case {
    std::uint8_t row;
    std::string title;
    std::size_t options;
    std::size_t selected;
    std::function<std::uint64_t(const App&)> field;
  } cases[] = {
      {0, "Select date format", 4, 0, [](const App& a) { return AppProbe::settings(a).date_format; }},
      {3, "Select hit rate threshold", 7, 3, [](const App& a) { return AppProbe::settings(a).threshold_idx; }},
      {4, "Select answer freshness", 6, 0, [](const App& a) { return AppProbe::settings(a).freshness_idx; }},
      {6, "Select active model", 3, 1, [](const App& a) -> std::uint64_t {
         // The active model as its position in the model list.
         return std::find(AppProbe::models(a).begin(), AppProbe::models(a).end(), AppProbe::settings(a).model) - AppProbe::models(a).begin();
       }},
      {5, "Select AI provider", 11, 0, [](const App& a) { return AppProbe::settings(a).provider_idx; }},
  };
  // Every App gets three models with "m1" active, so row 6 is shown and its picker starts at 1.
  // The store is not cleared between cases.
  for (const auto& c : cases) {
    App app = settings_app();
    AppProbe::models(app) = {"m0", "m1", "m2"};
    AppProbe::settings(app).model = "m1";
    AppProbe::settings_list(app).select(c.row);
    const std::uint64_t before = c.field(app);
    press(app, {key(KeyCode::Enter)});
    ASSERT_TRUE(AppProbe::modal_as<Picker>(app)) << c.title;
    EXPECT_EQ(AppProbe::modal_as<Picker>(app)->title(), c.title);
    EXPECT_EQ(AppProbe::modal_as<Picker>(app)->options().size(), c.options);
    EXPECT_EQ(AppProbe::modal_as<Picker>(app)->selected(), c.selected);
    // Each picker's kind is the number of the row that opened it.
    EXPECT_EQ(AppProbe::modal_as<Picker>(app)->kind(), c.row);
    // Moving inside the picker and then Esc must leave the setting as it was.
    press(app, {key(KeyCode::Down), key(KeyCode::Esc)});
    EXPECT_FALSE(AppProbe::modal_as<Picker>(app));
    EXPECT_EQ(c.field(app), before) << c.title;
    // Reopened, the picker starts at the setting again, so Down and Enter choose the next option.
    press(app, {key(KeyCode::Enter), key(KeyCode::Down), key(KeyCode::Enter)});
    EXPECT_FALSE(AppProbe::modal_as<Picker>(app));
    EXPECT_EQ(c.field(app), c.selected + 1) << c.title;
  }
  // The chosen model is kept per provider in the env file and in meta; the provider too.
  EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "model:OpenAI"), "m2");
  // The provider case ran last and moved from index 0 to 1; what it chose stays in the store
  // shared by all cases.
  EXPECT_EQ(store::load_model_settings(*kelvo::testing::home_store()).provider_idx, 1u);
  EXPECT_NE(env_file().find("OPENAI_MODEL=m2"), std::string::npos);
}

TEST_F(SettingsTest, ModelRowCyclesAndPickerNeedsAList) {
  App app = settings_app();
  AppProbe::settings_list(app).select(SettingRow::MODEL);
  // With no model list, neither Enter nor Right on MODEL opens a picker.
  press(app, {key(KeyCode::Enter), key(KeyCode::Right)});
  EXPECT_FALSE(AppProbe::modal_as<Picker>(app));
  AppProbe::models(app) = {"a", "b"};
  AppProbe::settings(app).model = "b";
  // From "b", the last of two, Right wraps to "a" and records it for the active provider; Left
  // wraps back, and the store holds "b".
  press(app, {key(KeyCode::Right)});
  EXPECT_EQ(AppProbe::settings(app).model, "a");
  EXPECT_EQ(AppProbe::settings(app).models["OpenAI"], "a");
  press(app, {key(KeyCode::Left)});
  EXPECT_EQ(AppProbe::settings(app).model, "b");
  EXPECT_EQ(store::load_model_settings(*kelvo::testing::home_store()).model, "b");
}

TEST_F(SettingsTest, QuotaEditorReadsOnlyDigits) {
  struct Case {
    std::string typed;
    std::uint64_t gb;
  } cases[] = {{"10", 10}, {"0", 1}, {"", 1}, {"1e3", 13}, {"2.5", 25}, {"20 GB", 20}, {std::string(20, '9'), 1}, {"abc", 1}};
  for (const auto& c : cases) {
    App app = settings_app();
    AppProbe::settings_list(app).select(SettingRow::RESERVED_STORAGE);
    press(app, {key(KeyCode::Enter)});
    ASSERT_TRUE(app.settings_list().editing());
    // The field opens with the quota in decimal.
    EXPECT_EQ(app.settings_list().field().lines(), std::vector<std::string>{std::to_string(AppProbe::settings(app).reserved_gb)});
    // Earlier cases leave their quota in meta, at most two digits here, so three Backspaces empty
    // the field.
    press(app, {key(KeyCode::Backspace), key(KeyCode::Backspace), key(KeyCode::Backspace)});
    type(app, c.typed);
    press(app, {key(KeyCode::Enter)});
    EXPECT_FALSE(app.settings_list().editing());
    EXPECT_EQ(AppProbe::settings(app).reserved_gb, c.gb) << c.typed;
    // The committed quota is saved to meta in decimal.
    EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), store::META_RESERVED_GB), std::to_string(c.gb));
  }
  // Esc leaves without a change.
  App app = settings_app();
  AppProbe::settings_list(app).select(SettingRow::RESERVED_STORAGE);
  press(app, {key(KeyCode::Enter)});
  // The field holds "1" from the "abc" case plus the typed 7; Esc must discard it.
  type(app, "7");
  press(app, {key(KeyCode::Esc)});
  EXPECT_FALSE(app.settings_list().editing());
  EXPECT_EQ(AppProbe::settings(app).reserved_gb, 1u);
}

// A key pasted with its line break is saved without it, to the env file alone.
TEST_F(SettingsTest, PastedKeyIsCleanedAndKeptOutOfTheDatabase) {
  App app = settings_app();
  AppProbe::settings_list(app).select(SettingRow::API_KEY);
  press(app, {key(KeyCode::Enter)});
  ASSERT_TRUE(app.settings_list().editing());
  // The tab, escape and line breaks are stripped by the paste, but the leading blank stays in the
  // field.
  app.handle_event(term::PasteEvent{" sk-test\r\n-123\x1b\t\n"});
  EXPECT_EQ(app.settings_list().field().lines(), std::vector<std::string>{" sk-test-123"});
  press(app, {key(KeyCode::Enter)});
  EXPECT_FALSE(app.settings_list().editing());
  EXPECT_FALSE(AppProbe::viewer(app));
  // The saved key has lost the leading blank and is stored for the active provider.
  EXPECT_EQ(AppProbe::settings(app).api_key, "sk-test-123");
  EXPECT_EQ(AppProbe::settings(app).api_keys["OpenAI"], "sk-test-123");
  EXPECT_NE(env_file().find("OPENAI_API_KEY=sk-test-123\n"), std::string::npos) << env_file();
  // The key goes to the env file with mode 0600, and never to a meta row.
  EXPECT_EQ(raw_key_rows(), 0u);
  EXPECT_EQ(testing::file_mode(data_dir() + "/.env"), 0600u);
  // Eleven dots, one for each character of "sk-test-123".
  EXPECT_EQ(setting_value(app.settings_view(), SettingRow::API_KEY), "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2"
                                                     "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2");
  // Loading the settings again finds the key, though no meta row holds it.
  EXPECT_EQ(store::load_model_settings(*kelvo::testing::home_store()).api_key, "sk-test-123");
  // The key's model list is fetched on a thread of its own: let it end before the next
  // key drops it, so no fetch is still running when the test's process exits.
  app.wait_for_model_list();
  // A key of blanks clears it: "(not set)" and no model list.
  press(app, {key(KeyCode::Enter)});
  // Eleven Backspaces empty the key; three blanks then commit as no key at all.
  for (int i = 0; i < 11; ++i) press(app, {key(KeyCode::Backspace)});
  type(app, "   ");
  press(app, {key(KeyCode::Enter)});
  EXPECT_EQ(AppProbe::settings(app).api_key, "");
  EXPECT_EQ(setting_value(app.settings_view(), SettingRow::API_KEY), "(not set)");
  EXPECT_TRUE(AppProbe::models(app).empty());
  // A cleared key leaves no model fetch pending.
  EXPECT_FALSE(app.model_list_pending());
  // A long key shows 24 dots.
  AppProbe::settings(app).api_key = std::string(40, 'x');
  std::string dots;
  for (int i = 0; i < 24; ++i) dots += "\xe2\x80\xa2";
  EXPECT_EQ(setting_value(app.settings_view(), SettingRow::API_KEY), dots);
}

TEST_F(SettingsTest, RefusedKeySaveIsShownAndChangesNothing) {
  const std::string blocked = home() + "/env-dir";
  ::mkdir(blocked.c_str(), 0700);
  env_.set("KELVO_ENV_FILE", blocked);  // a directory cannot be replaced by the writer
  App app = settings_app();
  AppProbe::settings_list(app).select(SettingRow::API_KEY);
  press(app, {key(KeyCode::Enter)});
  type(app, "sk-new");
  press(app, {key(KeyCode::Enter)});
  EXPECT_FALSE(app.settings_list().editing());
  ASSERT_TRUE(AppProbe::viewer(app));
  // A viewer reports the failed save without echoing the key, and the key in use stays empty.
  EXPECT_TRUE(AppProbe::viewer(app)->content().starts_with("# API Key Not Saved")) << AppProbe::viewer(app)->content();
  EXPECT_EQ(AppProbe::viewer(app)->content().find("sk-new"), std::string::npos);
  EXPECT_EQ(AppProbe::settings(app).api_key, "");
}

TEST_F(SettingsTest, ProviderSwitchLoadsTheOtherProvidersKeyAndModel) {
  testing::FakeProvider fake;
  // The fake answers every model-list request with two Anthropic models, and KELVO_PROVIDER_ORIGIN
  // sends the requests to it.
  fake.body(200, R"({"data":[{"id":"claude-x"},{"id":"claude-y"}]})");
  env_.set("KELVO_PROVIDER_ORIGIN", fake.origin());
  ::mkdir(data_dir().c_str(), 0700);
  // The Anthropic key lives only in the env file and its model only in meta.
  testing::write_text_file(data_dir() + "/.env", "ANTHROPIC_API_KEY=ak-1\n");
  store::meta_set(*kelvo::testing::home_store(), "model:Anthropic", "claude-y");
  App app = settings_app();
  EXPECT_EQ(AppProbe::settings(app).provider_idx, 1u);  // the first provider with a key
  // The in-memory key, key map and model map are emptied while provider 0 is active, so the switch
  // has to load them again from the env file and meta.
  AppProbe::settings(app).provider_idx = 0;
  AppProbe::settings(app).api_key = "";
  AppProbe::settings(app).api_keys.clear();
  AppProbe::settings(app).models.clear();
  AppProbe::settings_list(app).select(SettingRow::PROVIDER);
  // Right on PROVIDER moves from index 0 to 1, Anthropic.
  press(app, {key(KeyCode::Right)});
  EXPECT_EQ(AppProbe::settings(app).provider_idx, 1u);
  EXPECT_EQ(AppProbe::settings(app).api_key, "ak-1");
  EXPECT_EQ(AppProbe::settings(app).model, "claude-y");
  EXPECT_TRUE(AppProbe::settings(app).api_keys.empty());  // a key read this way is not added to the map
  // The switch is saved both to meta and to the env file.
  EXPECT_EQ(store::meta_get(*kelvo::testing::home_store(), "active_provider_idx"), "1");
  EXPECT_NE(env_file().find("ACTIVE_PROVIDER=Anthropic"), std::string::npos);
  // "claude-y" is in the fetched list, so it stays the active model.
  app.wait_for_model_list();
  EXPECT_EQ(AppProbe::models(app), (std::vector<std::string>{"claude-x", "claude-y"}));
  EXPECT_EQ(AppProbe::settings(app).model, "claude-y");
  const auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  // The last request carried the Anthropic key in the x-api-key header.
  EXPECT_EQ(reqs.back().header("x-api-key"), "ak-1");
  // A provider with no stored model gets its default, then the first listed model,
  // which is shown but not saved.
  press(app, {key(KeyCode::Left), key(KeyCode::Right), key(KeyCode::Right)});
  EXPECT_EQ(AppProbe::settings(app).provider_idx, 2u);
  EXPECT_EQ(AppProbe::settings(app).model, store::default_model_for("Google Gemini"));
  EXPECT_TRUE(AppProbe::models(app).empty());  // no key for it: no list, row 6 hidden
  // With a key the list arrives through the tick.
  AppProbe::settings(app).api_keys["Google Gemini"] = "g-key";
  AppProbe::set_active_provider(app, 2);
  // The fetched list is only taken in by tick(), which is called until nothing is pending.
  testing::wait_until([&] {
    app.tick();
    return !app.model_list_pending();
  });
  EXPECT_EQ(AppProbe::models(app).front(), "claude-x");
  EXPECT_EQ(AppProbe::settings(app).model, "claude-x");
  // The first listed model becomes active, but no "model:Google Gemini" row is written.
  EXPECT_FALSE(store::meta_get(*kelvo::testing::home_store(), "model:Google Gemini"));
}

TEST_F(SettingsTest, BannedPublishersPickerAndLiftingOneBan) {
  App app = settings_app();
  AppProbe::settings_list(app).select(SettingRow::BANNED);
  press(app, {key(KeyCode::Enter)});
  // With no bans, Enter on BANNED opens nothing.
  EXPECT_FALSE(AppProbe::modal_as<Picker>(app));  // no bans
  {
    auto db = store::open_store(*kelvo::testing::home_store());
    // banned_at is in seconds; the second ban is far newer than the first.
    store::exec(db, "INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES ('12D3old', 'spam', 86400)");
    store::exec(db, "INSERT INTO banned_peers (peer_id, reason, banned_at) VALUES ('12D3new', 'abuse', 1700000000)");
  }
  press(app, {key(KeyCode::Tab), key(KeyCode::Tab), key(KeyCode::Tab)});  // the tab shown again recounts
  EXPECT_EQ(setting_value(app.settings_view(), SettingRow::BANNED), "2 active");
  press(app, {key(KeyCode::Enter)});
  ASSERT_TRUE(AppProbe::modal_as<Picker>(app));
  EXPECT_EQ(AppProbe::modal_as<Picker>(app)->title(), "Banned publishers \xe2\x80\x94 Enter: lift ban (future records)");
  // The newest ban comes first, each option joining peer, reason and date.
  EXPECT_EQ(AppProbe::modal_as<Picker>(app)->options(), (std::vector<std::string>{"12D3new \xc2\xb7 abuse \xc2\xb7 2023-11-14",
                                                           "12D3old \xc2\xb7 spam \xc2\xb7 1970-01-02"}));
  // Down then Enter lifts the second option's ban, 12D3old, leaving 12D3new alone.
  press(app, {key(KeyCode::Down), key(KeyCode::Enter)});
  EXPECT_FALSE(AppProbe::modal_as<Picker>(app));
  auto db = store::open_store(*kelvo::testing::home_store());
  EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM banned_peers WHERE peer_id = '12D3new'"), 1);
  EXPECT_EQ(store::query_int64(db, "SELECT COUNT(*) FROM banned_peers"), 1);
  // The count is updated at once, without leaving the tab.
  EXPECT_EQ(setting_value(app.settings_view(), SettingRow::BANNED), "1 active");
}

TEST_F(SettingsTest, ActionRowsOpenTheirOverlays) {
  App app = settings_app();
  AppProbe::settings_list(app).select(SettingRow::BACKUP);
  // Enter on BACKUP and on RESTORE each opens the file browser in its own mode and with its own
  // title; Esc closes it.
  press(app, {key(KeyCode::Enter)});
  ASSERT_TRUE(AppProbe::modal_as<FileBrowser>(app));
  EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->title(), "Backup Database: Select Target Directory");
  EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->mode(), BrowserMode::Backup);
  press(app, {key(KeyCode::Esc)});
  AppProbe::settings_list(app).select(SettingRow::RESTORE);
  press(app, {key(KeyCode::Enter)});
  ASSERT_TRUE(AppProbe::modal_as<FileBrowser>(app));
  EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->title(), "Restore Database: Select Backup (.db) File");
  EXPECT_EQ(AppProbe::modal_as<FileBrowser>(app)->mode(), BrowserMode::Restore);
  press(app, {key(KeyCode::Esc)});
  AppProbe::settings_list(app).select(SettingRow::CLEAR_STORAGE);
  press(app, {key(KeyCode::Enter)});
  ASSERT_TRUE(AppProbe::modal_as<ConfirmDialog>(app));
  // CLEAR_STORAGE asks first, and 'n' declines.
  EXPECT_EQ(AppProbe::modal_as<ConfirmDialog>(app)->kind(), 2);
  EXPECT_EQ(AppProbe::modal_as<ConfirmDialog>(app)->title(), "Clear local storage?");
  press(app, {ch(U'n')});
  AppProbe::settings_list(app).select(SettingRow::TERMS);
  press(app, {key(KeyCode::Enter)});
  // TERMS opens the legal text in the viewer, and the terms gate stays closed.
  ASSERT_TRUE(AppProbe::viewer(app));
  EXPECT_TRUE(AppProbe::viewer(app)->is_legal());
  EXPECT_FALSE(app.terms_gate());
}

// The quota and the threshold chosen in one run hold in the next App and in another process.
TEST_F(SettingsTest, ChosenSettingsHoldAcrossRunsAndProcesses) {
  {
    App app = settings_app();
    AppProbe::settings_list(app).select(SettingRow::RESERVED_STORAGE);
    // One Backspace and then "10" must commit 10, so the field starts with a single character.
    press(app, {key(KeyCode::Enter), key(KeyCode::Backspace)});
    type(app, "10");
    press(app, {key(KeyCode::Enter)});
    AppProbe::settings_list(app).select(SettingRow::HIT_RATE);
    // Two Rights move the threshold from 3 to 5. Leaving the scope destroys this App before the
    // next one starts.
    press(app, {key(KeyCode::Right), key(KeyCode::Right)});
  }
  App again = settings_app();
  EXPECT_EQ(AppProbe::settings(again).reserved_gb, 10u);
  EXPECT_EQ(AppProbe::settings(again).threshold_idx, 5);
  // The child reads the store in a separate process and reports through its exit code. _exit skips
  // the test framework's exit handlers in the copy.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto s = store::load_model_settings(*kelvo::testing::home_store());
    ::_exit(s.reserved_gb == 10 && s.threshold_idx == 5 ? 0 : 1);
  }
  int status = 0;
  // The parent waits for that child and requires a normal exit with status 0.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kelvo::tui
