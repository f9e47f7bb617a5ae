// What the settings list's keys ask, carried out: values cycled and saved, the pickers,
// dialogs and file browser opened, edits committed, the provider switched, and the
// active provider's model list.
#include <algorithm>
#include <ctime>

#include "pipeline/model_list.h"
#include "store/env_file.h"
#include "store/meta.h"
#include "store/providers.h"
#include "store/ui_ops.h"
#include "tui/app.h"
#include "tui/dates.h"
#include "tui/terms.h"
#include "util/text.h"
#include "util/thread.h"

namespace kelvo::tui {

namespace {

// Copies each element of any iterable range into a vector of strings, so that fixed label tables
// can become picker options; each element must be convertible to std::string.
std::vector<std::string> texts(auto const& range) {
  std::vector<std::string> out;
  for (const auto& t : range) out.emplace_back(t);
  return out;
}

// The labels come in table order, so a picker index is also the index of the window that is saved
// as freshness_idx.
std::vector<std::string> freshness_labels() {
  std::vector<std::string> out;
  for (const auto& f : store::FRESHNESS_WINDOWS) out.emplace_back(f.label);
  return out;
}

// The names come in PROVIDERS order, so the index a picker returns can go straight to
// set_active_provider.
std::vector<std::string> provider_names() {
  std::vector<std::string> out;
  for (const auto& p : store::PROVIDERS) out.emplace_back(p.name);
  return out;
}

// The dialog's last field carries the mode to switch to, and the confirm handler acts on it after
// the purge; the mode is not changed when the dialog opens.
ConfirmDialog sharding_confirm(std::uint8_t target) {
  return ConfirmDialog{"Switch sharding mode?",
                       "Switching sharding modes requires purging local cache to rebuild shards under the new policy. "
                       "Proceed with purge?",
                       target};
}

// Formats Unix seconds as a UTC calendar date, so 0 gives "1970-01-01"; gmtime_r fills a local tm
// rather than a shared one, and a failed conversion or an output over 32 bytes gives an empty
// string.
std::string utc_date(std::int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!::gmtime_r(&tt, &tm)) return {};
  char out[32];
  if (std::strftime(out, sizeof out, "%Y-%m-%d", &tm) == 0) return {};
  return out;
}

// Gives the position of the first match, or 0 when the value is absent, so a picker over a list
// that lacks the current model opens on its first entry.
std::size_t index_of(const std::vector<std::string>& list, const std::string& value) {
  const auto it = std::find(list.begin(), list.end(), value);
  return it == list.end() ? 0 : static_cast<std::size_t>(it - list.begin());
}

}  // namespace

// A None action does nothing, so the list can report every key without the App filtering them
// first.
void App::handle_settings_action(const SettingsAction& action) {
  switch (action.kind) {
    case SettingsAction::Kind::None: break;
    case SettingsAction::Kind::Cycle: cycle_setting(action.row, action.delta); break;
    case SettingsAction::Kind::Open: open_setting(action.row); break;
    case SettingsAction::Kind::Commit: commit_setting(action.row, action.text); break;
  }
}

// Each picker opens on the row's current index and carries the row as its kind, which apply_picker
// uses to send the choice back to the right setting.
void App::open_setting(std::uint8_t row) {
  const auto& s = settings_;
  switch (row) {
    case SettingRow::DATE_FORMAT:
      modal_ = Picker("Select date format", texts(DATE_FORMATS), s.date_format, row);
      break;
    case SettingRow::SHARDING_MODE:
      modal_ = Picker("Select sharding mode", texts(SHARDING_MODES), s.sharding_mode, row);
      break;
    case SettingRow::HIT_RATE:
      modal_ = Picker("Select hit rate threshold", texts(store::HIT_RATE_LABELS), s.threshold_idx, row);
      break;
    case SettingRow::FRESHNESS:
      modal_ = Picker("Select answer freshness", freshness_labels(), s.freshness_idx, row);
      break;
    case SettingRow::PROVIDER:
      modal_ = Picker("Select AI provider", provider_names(), s.provider_idx, row);
      break;
    case SettingRow::MODEL:
      // With no model list yet, because the fetch is pending, failed or was never started, nothing
      // opens.
      if (!models_.empty()) modal_ = Picker("Select active model", models_, index_of(models_, s.model), row);
      break;
    case SettingRow::BACKUP:
      modal_ = FileBrowser::create("Backup Database: Select Target Directory", BrowserMode::Backup, store());
      break;
    case SettingRow::RESTORE:
      // Both browsers get the store handle; Backup picks a directory and Restore picks a .db file.
      modal_ = FileBrowser::create("Restore Database: Select Backup (.db) File", BrowserMode::Restore, store());
      break;
    case SettingRow::BANNED: open_banned_picker(); break;
    case SettingRow::CLEAR_STORAGE:
      // Kind 2 marks this as the clear-storage confirmation; with it the confirm handler purges
      // but keeps the current sharding mode.
      modal_ = ConfirmDialog{"Clear local storage?",
                             "Are you sure you want to purge all local inference records? The database will remain empty "
                             "until new queries are executed.",
                             2};
      break;
    // The terms go to viewer_, not modal_, so they open even while a modal is up.
    case SettingRow::TERMS: viewer_ = build_terms_viewer(); break;
    default: break;
  }
}

// The ban list is read on the store worker; the picker opens when the tick takes it in,
// unless another modal opened meanwhile.
void App::open_banned_picker() {
  // The outer lambda runs on the store worker, and the function it returns is applied to the App
  // later on the UI tick.
  run_on_store([store = store()] {
    // bans starts as a failure so it always holds a result; a failed session run replaces it with
    // the run's own error message.
    util::Result<std::vector<store::BannedPeerRow>> bans = util::fail("not run");
    if (auto ran = store->run([&](store::Store::Session& s) { bans = store::list_banned_peers(s); }); !ran) bans = util::fail(ran.error().message);
    return std::function<void(App&)>([bans = std::move(bans)](App& app) {
      if (!bans) {
        app.show_store_error("Banned Publishers Unavailable", "The ban list could not be read", bans.error());
        return;
      }
      std::vector<std::string> options;
      const std::string sep(PICKER_PART_SEPARATOR);
      // Each option joins peer id, reason and ban date with PICKER_PART_SEPARATOR; lift_ban
      // depends on the peer id coming first.
      for (const auto& row : *bans) options.push_back(row.peer_id + sep + row.reason + sep + utc_date(row.banned_at));
      // An empty ban list opens nothing, and a modal opened while the read was running is not
      // replaced.
      if (options.empty() || app.modal_) return;
      app.modal_ =
          Picker("Banned publishers \xe2\x80\x94 Enter: lift ban (future records)", std::move(options), 0, SettingRow::BANNED);
    });
  });
}

void App::lift_ban(const std::string& option) {
  // The peer id is the text before the first separator; with no separator, find gives npos and the
  // whole option is taken.
  const std::string peer = option.substr(0, option.find(PICKER_PART_SEPARATOR));
  run_on_store([store = store(), peer] {
    util::Status lifted;
    if (auto ran = store->run([&](store::Store::Session& s) { lifted = store::lift_ban(s, peer); }); !ran) lifted = util::fail(ran.error().message);
    // On success why is empty; the count is refreshed in either case, so the shown number follows
    // the store.
    return std::function<void(App&)>([peer, why = lifted ? std::string() : lifted.error()](App& app) {
      if (!why.empty()) app.show_store_error("Ban Not Lifted", "The ban of " + peer + " stays", why);
      app.refresh_banned_count();
    });
  });
}

// Counted on the store worker; 0 when the bans cannot be counted.
void App::refresh_banned_count() {
  run_on_store([store = store()] {
    std::uint64_t count = 0;
    (void)store->run([&](store::Store::Session& s) { count = store::count_banned_peers(s).value_or(0); });
    // On a failed run or count the shown count becomes 0.
    return std::function<void(App&)>([count](App& app) { app.banned_count_ = count; });
  });
}

void App::save_setting(std::string_view key, std::uint64_t value) {
  // Numeric settings are stored as decimal text under their meta key.
  write_meta(std::string(key), std::to_string(value), "The setting could not be written to the database");
}

// The write runs on the store worker; a failure is shown when the tick takes it in.
void App::write_meta(std::string key, std::string value, std::string what, AlsoWrite also) {
  // The lambda is mutable so that what can be swapped for also.what when the second write fails.
  run_on_store([store = store(), key = std::move(key), value = std::move(value), what = std::move(what), also = std::move(also)] mutable {
    std::string why;
    if (auto ok = store->meta_set(key, value); !ok) {
      why = ok.error().message;
    } else if (also.write) {
      // The second write runs only after the meta write succeeded, so a database failure is
      // reported once and the env file is left alone.
      if (auto next = also.write(); !next) {
        why = next.error();
        what = also.what;
      }
    }
    if (why.empty()) return std::function<void(App&)>();
    return std::function<void(App&)>([what, why](App& app) { app.show_store_error("Setting Not Saved", what, why); });
  });
}

// Both records of the choice are written on the store worker; either failing is shown,
// and the choice holds for this session.
void App::choose_model(const std::string& model) {
  // The settings change at once and stay in force even if both writes fail; the per-provider map
  // lets set_active_provider bring the choice back when this provider is picked again.
  const std::string name(active_provider(settings_).name);
  settings_.model = model;
  settings_.models[name] = model;
  // The meta key is META_MODEL_PREFIX followed by the provider name, and the env variable name
  // comes from model_var_name.
  write_meta(std::string(store::META_MODEL_PREFIX) + name, model, "The model choice could not be written to the database",
             {[var = store::model_var_name(name), model] { return store::env_file_set(var, model); },
              "The model choice could not be written to the env file"});
}

// delta steps through each setting's options, and wrap_index is given the current index, the step
// and the option count.
void App::cycle_setting(std::uint8_t row, int delta) {
  auto& s = settings_;
  switch (row) {
    case SettingRow::DATE_FORMAT:
      s.date_format = static_cast<std::uint8_t>(wrap_index(s.date_format, delta, DATE_FORMATS.size()));
      save_setting(store::META_DATE_FORMAT, s.date_format);
      break;
    case SettingRow::SHARDING_MODE: {
      const auto target = static_cast<std::uint8_t>(wrap_index(s.sharding_mode, delta, SHARDING_MODES.size()));
      // Only the confirmation opens here; the mode changes after a confirmed purge, and a step
      // that lands on the current mode opens nothing.
      if (target != s.sharding_mode) modal_ = sharding_confirm(target);
      break;
    }
    case SettingRow::HIT_RATE:
      s.threshold_idx = static_cast<std::uint8_t>(wrap_index(s.threshold_idx, delta, store::HIT_RATE_THRESHOLDS.size()));
      save_setting(store::META_THRESHOLD_IDX, s.threshold_idx);
      break;
    case SettingRow::FRESHNESS:
      s.freshness_idx = static_cast<std::uint8_t>(wrap_index(s.freshness_idx, delta, store::FRESHNESS_WINDOWS.size()));
      save_setting(store::META_FRESHNESS_IDX, s.freshness_idx);
      break;
    case SettingRow::PROVIDER:
      set_active_provider(wrap_index(static_cast<long long>(s.provider_idx), delta, store::PROVIDER_COUNT));
      break;
    case SettingRow::MODEL:
      if (!models_.empty())
        choose_model(models_[wrap_index(static_cast<long long>(index_of(models_, s.model)), delta, models_.size())]);
      break;
    default: break;
  }
}

// s is the chosen index; each case checks it against its own table, so an index outside the list
// changes nothing.
void App::apply_picker(const Picker& picker, std::size_t s) {
  auto& st = settings_;
  switch (picker.kind()) {
    case SettingRow::DATE_FORMAT:
      if (s < DATE_FORMATS.size()) {
        st.date_format = static_cast<std::uint8_t>(s);
        save_setting(store::META_DATE_FORMAT, s);
      }
      break;
    case SettingRow::SHARDING_MODE:
      if (s < SHARDING_MODES.size() && s != st.sharding_mode) modal_ = sharding_confirm(static_cast<std::uint8_t>(s));
      break;
    case SettingRow::HIT_RATE:
      if (s < store::HIT_RATE_THRESHOLDS.size()) {
        st.threshold_idx = static_cast<std::uint8_t>(s);
        save_setting(store::META_THRESHOLD_IDX, s);
      }
      break;
    case SettingRow::FRESHNESS:
      if (s < store::FRESHNESS_WINDOWS.size()) {
        st.freshness_idx = static_cast<std::uint8_t>(s);
        save_setting(store::META_FRESHNESS_IDX, s);
      }
      break;
    case SettingRow::PROVIDER:
      if (s < store::PROVIDER_COUNT) set_active_provider(s);
      break;
    case SettingRow::MODEL:
      if (s < models_.size()) choose_model(models_[s]);
      break;
    case SettingRow::BANNED:
      // The whole option text goes to lift_ban, which takes the peer id from it.
      if (s < picker.options().size()) lift_ban(picker.options()[s]);
      break;
    default: break;
  }
}

// Rows other than reserved storage and the API key are ignored.
void App::commit_setting(std::uint8_t row, const std::string& text) {
  if (row == SettingRow::RESERVED_STORAGE) {
    // The new quota acts at the next trim; nothing is trimmed here.
    settings_.reserved_gb = parse_quota(text);
    save_setting(store::META_RESERVED_GB, settings_.reserved_gb);
  } else if (row == SettingRow::API_KEY) {
    // Control characters are stripped before surrounding whitespace is trimmed, so a pasted key
    // loses line breaks and stray escapes.
    const std::string key(util::trim_white_space(strip_controls(text)));
    const std::string name(active_provider(settings_).name);
    // The key goes to the env file alone (0600), never to the database; the write and
    // the removal of an old copy in the database run on the store worker, and the key
    // is in force once the tick takes in that both were done.
    run_on_store([store = store(), name, key] {
      util::Status saved;
      if (auto ran = store->run([&](store::Store::Session& session) { saved = store::save_api_key(session, name, key); }); !ran) saved = util::fail(ran.error().message);
      // The key rides in the callback, and the App adopts it only once the worker has reported
      // success.
      return std::function<void(App&)>([name, key, why = saved ? std::string() : saved.error()](App& app) {
        app.api_key_saved(name, key, why);
      });
    });
  }
}

// On failure the settings are left untouched. On success the key is remembered for its provider,
// and only when that provider is active does it become api_key and trigger a new model fetch,
// since the list depends on the key.
void App::api_key_saved(const std::string& name, const std::string& key, const std::string& why) {
  if (!why.empty()) {
    viewer_ = Viewer("# API Key Not Saved\n\n\xe2\x9d\x8c The key for **" + name + "** could not be written to the env file:\n`" +
                     why + "`\n\nThe previous key stays in force.");
    return;
  }
  settings_.api_keys[name] = key;
  if (active_provider(settings_).name == name) {
    settings_.api_key = key;
    refresh_model_list();
  }
}

void App::set_active_provider(std::size_t index) {
  // An index past the provider table is ignored.
  if (index >= store::PROVIDER_COUNT) return;
  auto& s = settings_;
  // The key is taken from this session's cache first, then from the store. The model is taken from
  // the session cache, then the stored per-provider choice, then the provider's default.
  s.provider_idx = index;
  const std::string name(store::PROVIDERS[index].name);
  if (auto it = s.api_keys.find(name); it != s.api_keys.end()) s.api_key = it->second;
  else s.api_key = store::load_api_key(*store(), name);
  if (auto it = s.models.find(name); it != s.models.end()) s.model = it->second;
  else s.model = store::load_provider_model(*store(), name).value_or(std::string(store::default_model_for(name)));
  // Both records of the choice; either failing is shown, and the choice holds for
  // this session.
  write_meta("active_provider_idx", std::to_string(index), "The provider choice could not be written to the database",
             {[name] { return store::env_file_set("ACTIVE_PROVIDER", name); },
              "The provider choice could not be written to the env file"});
  // The list is fetched again for the new provider and key.
  refresh_model_list();
}

void App::refresh_model_list() {
  const auto& provider = active_provider(settings_);
  const std::string key(util::trim_white_space(settings_.api_key));
  // Clearing models_ and dropping the pending fetch first means a list still coming for the
  // previous provider is no longer read by poll_model_list.
  models_.clear();
  model_fetch_.reset();
  // OpenRouter lists its models without a key; the others need one.
  if (key.empty() && provider.name != "OpenRouter") return;
  // The fetch runs on a detached thread and always sends a vector, an empty one when fetching
  // fails, which take_model_list ignores.
  auto [tx, rx] = util::channel<std::vector<std::string>>();
  try {
    util::spawn_thread("kelvo-models", [tx = std::move(tx), base = std::string(provider.base_url), key] {
      auto list = pipeline::fetch_model_list(base, key);
      tx.send(list ? std::move(*list) : std::vector<std::string>{});
    }).detach();
  } catch (const std::system_error&) {
    // If spawn_thread throws std::system_error, no fetch is recorded and models_ stays empty.
    return;  // no thread: no model list, as when the provider gives none
  }
  model_fetch_ = ModelListFetch{std::move(rx)};
}

void App::take_model_list(std::vector<std::string> list) {
  // An empty list leaves models_ as it was, which after a refresh is empty, so the model picker
  // stays closed.
  if (list.empty()) return;
  models_ = std::move(list);
  // The first listed model stands in for one the provider does not offer; not saved.
  if (std::find(models_.begin(), models_.end(), settings_.model) == models_.end()) settings_.model = models_.front();
}

void App::poll_model_list() {
  // The poll does not block: Empty means the reply is still coming, and any other status ends the
  // fetch, with only Value yielding a list.
  if (!model_fetch_) return;
  std::vector<std::string> list;
  const auto status = model_fetch_->rx.try_recv(list);
  if (status == util::RecvStatus::Empty) return;
  model_fetch_.reset();
  if (status == util::RecvStatus::Value) take_model_list(std::move(list));
}

void App::wait_for_model_list() {
  if (!model_fetch_) return;
  std::vector<std::string> list;
  // This waits at most MODEL_LIST_TIMEOUT plus one second, and the fetch is dropped whatever the
  // outcome.
  const auto status = model_fetch_->rx.recv_timeout(list, pipeline::MODEL_LIST_TIMEOUT + std::chrono::seconds(1));
  model_fetch_.reset();
  if (status == util::RecvStatus::Value) take_model_list(std::move(list));
}

}  // namespace kelvo::tui
