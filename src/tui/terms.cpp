#include "tui/terms.h"

#include <algorithm>

#include "store/meta.h"
#include "tui/app.h"
#include "tui/markdown.h"
#include "tui/memory.h"

namespace kelvo::tui {

Viewer build_terms_viewer() {
  Viewer v;
  v.content = std::string(TERMS_DOCUMENT);
  v.header = ViewerHeader{"LEGAL", "Terms of Service (v" + std::string(TERMS_VERSION) + ")", "Operational Agreement"};
  v.is_legal = true;
  return v;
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
  if (!app.viewer) return;
  // The gate pages by whole screens of text; the answer viewer keeps two lines of overlap.
  const std::size_t page = viewer_visible_rows(app);
  std::size_t& scroll = app.viewer->scroll;
  const std::size_t last = viewer_last_position(app);
  if (key.code == KeyCode::Up || key.is_char(U'k')) {
    if (scroll > 0) --scroll;
  } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
    if (scroll < last) ++scroll;
  } else if (key.code == KeyCode::Home) {
    scroll = 0;
  } else if (key.code == KeyCode::End) {
    scroll = last;
  } else if (key.code == KeyCode::PageUp) {
    scroll -= std::min(scroll, page);
  } else if (key.code == KeyCode::PageDown || key.is_char(U' ')) {
    scroll = std::min(scroll + page, std::max(last, scroll));
  }
}

}  // namespace kelvo::tui
