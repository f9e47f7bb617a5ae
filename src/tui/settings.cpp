#include "tui/settings.h"

#include "pipeline/model_list.h"
#include "store/providers.h"
#include "tui/app.h"
#include "tui/draw.h"
#include "util/text.h"

namespace kelvo::tui {

// The settings rows, their editors, the file browser and the settings screen's drawing
// come with the settings work; until then the tab shows its bar and takes no keys.
void handle_settings_key(App&, const term::KeyEvent&) {}
void apply_picker(App& app) { app.picker.reset(); }
void commit_text_edit(App& app) { app.editing = false; }
void browser_go_up(App&) {}
void run_backup_or_restore(App&) {}
void draw_settings(term::Buffer&, term::Rect, App&) {}

term::TextArea build_text_area(std::string_view text) { return term::TextArea(text); }

void refresh_model_list(App& app) {
  const auto& provider = store::PROVIDERS[app.settings.provider_idx % store::PROVIDER_COUNT];
  const std::string key(util::trim_white_space(app.settings.api_key));
  // OpenRouter lists its models without a key; the others need one.
  if (key.empty() && provider.name != "OpenRouter") {
    app.models.clear();
    return;
  }
  auto list = pipeline::fetch_model_list(provider.base_url, key);
  if (!list || list->empty()) {
    app.models.clear();
    return;
  }
  app.models = std::move(*list);
  if (std::find(app.models.begin(), app.models.end(), app.settings.model) == app.models.end())
    app.settings.model = app.models.front();
}

}  // namespace kelvo::tui
