#include "tui/terms.h"

#include <algorithm>

#include "store/meta.h"
#include "tui/app.h"
#include "tui/markdown.h"

namespace kelvo::tui {

Viewer build_terms_viewer() {
  return Viewer::legal(std::string(TERMS_DOCUMENT),
                      ViewerHeader{"LEGAL", "Terms of Service (v" + std::string(TERMS_VERSION) + ")", "Operational Agreement"});
}

bool terms_accepted() {
  const auto stored = store::meta_get("terms_accepted_version");
  return stored && *stored == TERMS_VERSION;
}

void accept_terms(App& app) {
  store::meta_set("terms_accepted_version", TERMS_VERSION);
  store::meta_set("terms_accepted", "true");
  app.terms_visible = false;
  app.terms_required = false;
  app.viewer.reset();
  app.start_swarm();
}

void handle_terms_key(App& app, const term::KeyEvent& key) {
  using term::KeyCode;
  if (key.code == KeyCode::Enter || key.is_char(U'y') || key.is_char(U'Y')) {
    accept_terms(app);
    return;
  }
  if (key.code == KeyCode::Esc || key.is_char(U'q') || key.is_char(U'Q') || key.is_char(U'n') || key.is_char(U'N')) {
    app.should_quit = true;
    return;
  }
  if (app.viewer) app.viewer->handle_gate_key(key, app.body_size());
}

}  // namespace kelvo::tui
