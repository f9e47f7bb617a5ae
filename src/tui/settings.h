#pragma once
// The SETTINGS tab: its keys, the pickers and the text edits it opens, the model list.
#include <string_view>

#include "tui/term/event.h"
#include "tui/term/text_area.h"

namespace kelvo::tui {

struct App;

void handle_settings_key(App& app, const term::KeyEvent& key);
// Enter in an open picker; the picker is closed whatever follows.
void apply_picker(App& app);
// Enter while a settings field is being edited.
void commit_text_edit(App& app);
// The active provider's model ids into app.models (empty when none can be had).
void refresh_model_list(App& app);
term::TextArea build_text_area(std::string_view text);

// The file browser's Backspace (to the parent directory) and Enter.
void browser_go_up(App& app);
void run_backup_or_restore(App& app);

}  // namespace kelvo::tui
