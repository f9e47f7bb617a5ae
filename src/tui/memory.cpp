#include "tui/memory.h"

#include <algorithm>

#include "store/fingerprint.h"
#include "store/memory_page.h"
#include "store/tombstones.h"
#include "store/ui_ops.h"
#include "tui/app.h"
#include "tui/draw.h"
#include "tui/markdown.h"
#include "util/clock.h"
#include "util/text.h"

namespace kelvo::tui {

namespace {

// Reloads start this many rows before the first visible one, and happen when the
// visible part comes this close to the window's edge.
constexpr std::uint64_t WINDOW_LEAD = 50;
constexpr std::uint64_t WINDOW_MARGIN = 25;

std::uint64_t page_rows(const App& app) { return std::max<std::uint64_t>(app.memory_page_rows, 1); }

constexpr std::string_view RETRACT_REASON = "Author retracted this answer";

std::string record_hash(const store::InferenceRecord& r) {
  return r.content_hash.empty() ? store::compute_content_hash(r.question, r.content, r.provider, r.model) : r.content_hash;
}

void close_viewer(App& app) {
  app.viewer.reset();
  app.road.reset();
}

// One page of the listing; on a store error an empty one, and the error is shown.
std::vector<store::InferenceRecord> load_page(App& app, std::uint64_t offset, std::uint64_t limit) {
  auto rows = store::memory_page(offset, limit, app.settings.sharding_mode);
  if (rows) return std::move(*rows);
  if (!app.viewer) show_store_error(app, "Memory Unavailable", "The stored answers could not be read", rows.error());
  return {};
}

}  // namespace

void show_store_error(App& app, std::string_view title, std::string_view what, const std::string& why) {
  app.viewer = Viewer("# " + std::string(title) + "\n\n\xe2\x9d\x8c " + std::string(what) + ":\n`" + why + "`");
}

void handle_viewer_key(App& app, const term::KeyEvent& key) {
  if (!app.viewer) return;
  switch (app.viewer->handle_key(key, app.body_size())) {
    case ViewerAction::None: break;
    case ViewerAction::SwitchTab:
      close_viewer(app);
      switch_tab(app);
      break;
    case ViewerAction::Close:
      close_viewer(app);
      if (app.tab == Tab::Search) {
        app.ask_input.clear();
        app.ask_cursor = 0;
      }
      break;
    case ViewerAction::Delete: open_delete_dialog(app, store::InferenceRecord(*app.viewer->record())); break;
  }
}

void handle_memory_key(App& app, const term::KeyEvent& key) {
  using term::KeyCode;
  const std::uint64_t page = page_rows(app);
  const std::uint64_t last = app.memory_total > 0 ? app.memory_total - 1 : 0;
  auto open_row = [&](bool for_delete) {
    if (app.memory_total == 0 || app.selected >= app.memory_total) return;
    if (auto row = memory_row_at(app, app.selected)) {
      if (for_delete) open_delete_dialog(app, *row);
      else open_answer_viewer(app, *row);
    }
  };
  bool keep_visible = true;
  if (key.code == KeyCode::Enter) {
    open_row(false);
    return;
  }
  if (key.code == KeyCode::Delete || key.is_char(U'd')) {
    open_row(true);
    return;
  }
  if (key.code == KeyCode::Up || key.is_char(U'k')) {
    if (app.selected > 0) --app.selected;
  } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
    if (app.selected + 1 < app.memory_total) ++app.selected;
  } else if (key.code == KeyCode::Home || key.is_char(U'g')) {
    app.selected = 0;
    app.scroll = 0;
    keep_visible = false;
  } else if (key.code == KeyCode::End || key.is_char(U'G')) {
    app.selected = last;
  } else if (key.code == KeyCode::PageUp) {
    app.selected -= std::min(app.selected, page);
  } else if (key.code == KeyCode::PageDown) {
    app.selected = std::min(app.selected + page, last);
  } else {
    return;
  }
  if (keep_visible) {
    if (app.selected < app.scroll) app.scroll = app.selected;
    else if (app.selected >= app.scroll + page) app.scroll = app.selected - page + 1;
  }
  ensure_memory_window(app);
}

void handle_delete_key(App& app, const term::KeyEvent& key) {
  if (!app.delete_target) return;
  if (key.code == term::KeyCode::Esc) {
    app.delete_target.reset();
  } else if (key.is_char(U'1')) {
    delete_record(app, store::InferenceRecord(*app.delete_target), false);
  } else if (key.is_char(U'2')) {
    delete_record(app, store::InferenceRecord(*app.delete_target), app.publisher_known);
  }
}

void delete_record(App& app, const store::InferenceRecord& record, bool ban) {
  const std::string hash = record_hash(record);
  const std::string author = store::record_author(hash).value_or("");
  const bool own = app.p2p && !author.empty() && author == p2p::local_peer_id(*app.p2p);
  const std::int64_t now = util::system_clock().now_unix();
  store::AnswerDeletion what;
  what.content_hash = hash;
  what.question = record.question;
  what.simhash = record.simhash;
  if (ban) what.ban_author = author;
  const auto deleted = store::delete_answer(what);
  app.delete_target.reset();
  if (app.viewer) close_viewer(app);
  if (!deleted) {
    // Nothing was changed (one transaction); the swarm hears of nothing either.
    show_store_error(app, "Delete Failed", ban ? "The answer was not deleted and its publisher not banned"
                                               : "The answer was not deleted",
                     deleted.error());
    return;
  }
  if (own) {
    p2p::SwarmTombstoneMessage t;
    t.content_hash = hash;
    t.simhash = record.simhash;
    t.timestamp = now;
    t.reporter_peer_id = p2p::local_peer_id(*app.p2p);
    t.reason = std::string(RETRACT_REASON);
    app.p2p->tombstone_tx.send(std::move(t));
  }
  reload_memory_list(app);
  ensure_memory_window(app);
}

std::optional<store::InferenceRecord> memory_row_at(App& app, std::uint64_t index) {
  if (index >= app.memory_offset && index < app.memory_offset + app.memory_rows.size())
    return app.memory_rows[index - app.memory_offset];
  auto rows = load_page(app, index, 1);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

void ensure_memory_window(App& app) {
  const std::uint64_t n = app.memory_rows.size();
  const std::uint64_t end = app.memory_offset + n;
  const std::uint64_t need = std::min(app.memory_total, app.scroll + page_rows(app));
  const bool fine = (n > 0 || app.memory_total == 0) && app.scroll >= app.memory_offset && end >= need &&
                    (app.scroll >= app.memory_offset + WINDOW_MARGIN || app.memory_offset == 0) &&
                    (end >= need + WINDOW_MARGIN || end >= app.memory_total);
  if (fine) return;
  const std::uint64_t start = app.scroll > WINDOW_LEAD ? app.scroll - WINDOW_LEAD : 0;
  app.memory_rows = load_page(app, start, MEMORY_WINDOW_ROWS);
  app.memory_offset = start;
}

void push_memory_row(App& app, const store::InferenceRecord& record) {
  ++app.memory_total;
  if (app.memory_offset != 0) return;
  app.memory_rows.insert(app.memory_rows.begin(), record);
  if (app.memory_rows.size() > MEMORY_WINDOW_ROWS) app.memory_rows.pop_back();
}

void reload_memory_list(App& app) {
  const auto total = store::count_memory_rows();
  if (!total && !app.viewer) show_store_error(app, "Memory Unavailable", "The stored answers could not be counted", total.error());
  app.memory_total = total.value_or(0);
  app.memory_offset = 0;
  app.memory_rows = app.memory_total > 0 ? load_page(app, 0, MEMORY_WINDOW_ROWS) : std::vector<store::InferenceRecord>{};
  app.selected = 0;
  app.scroll = 0;
}

void open_answer_viewer(App& app, const store::InferenceRecord& record) {
  const std::string content = "# " + record.question + "\n\n" + record.content;
  const std::string date = format_date_time(app.settings.date_format, record.time);
  Viewer v = record.is_swarm ? Viewer::swarm_answer(content, record.provider, record.model, date)
                             : Viewer(content, ViewerHeader{record.provider, record.model, date});
  v.set_record(record);
  app.viewer = std::move(v);
}

void open_delete_dialog(App& app, const store::InferenceRecord& record) {
  app.publisher_known = store::record_author(record_hash(record)).has_value();
  app.delete_target = record;
}

}  // namespace kelvo::tui
