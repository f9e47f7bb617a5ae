/*
 * Connects the answer viewer, the MEMORY list and the delete dialog to App, and carries out
 * deletions. The wrappers around app.memory pass the current sharding mode and then call
 * show_memory_failure, so a failed store read turns into an error viewer right after the call that
 * caused it. A deletion runs store::delete_answer and closes the dialog and the viewer. It then
 * shows the error, or sends a tombstone to the swarm for an own record before reloading the list
 * and its window.
 */
#include "tui/memory.h"

#include <algorithm>

#include "store/fingerprint.h"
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

constexpr std::string_view RETRACT_REASON = "Author retracted this answer";

std::string record_hash(const store::InferenceRecord& r) {
  // A record with no stored hash gets one computed from its question, content, provider and model.
  // Deletion, the author lookup and the tombstone then all use the same key.
  return r.content_hash.empty() ? store::compute_content_hash(r.question, r.content, r.provider, r.model) : r.content_hash;
}

void close_viewer(App& app) {
  app.viewer.reset();
  app.road.reset();
}

// A failed read of the list shows in the viewer, unless one is open.
void show_memory_failure(App& app) {
  auto failure = app.memory.take_failure();
  // take_failure hands the failure over only once, so while a viewer is open the failure is
  // dropped rather than kept for later.
  if (failure && !app.viewer) show_store_error(app, "Memory Unavailable", failure->what, failure->why);
}

}  // namespace

void show_store_error(App& app, std::string_view title, std::string_view what, const std::string& why) {
  // Replaces any open viewer. The store's text is wrapped in backticks so the Markdown renders it
  // as inline code, and a word in it like snake__case is not taken as emphasis.
  app.viewer = Viewer("# " + std::string(title) + "\n\n\xe2\x9d\x8c " + std::string(what) + ":\n`" + why + "`");
}

void handle_viewer_key(App& app, const term::KeyEvent& key) {
  if (!app.viewer) return;
  // The body size is passed on so the viewer's keys can move by the visible height.
  switch (app.viewer->handle_key(key, app.body_size())) {
    case ViewerAction::None: break;
    case ViewerAction::SwitchTab:
      close_viewer(app);
      switch_tab(app);
      break;
    case ViewerAction::Close:
      close_viewer(app);
      // On the Search tab, closing also clears the pending question.
      if (app.tab == Tab::Search) {
        app.ask.clear();
      }
      break;
    // The viewer's record is copied because the dialog keeps its own record. Only
    // open_answer_viewer gives the viewer a record.
    case ViewerAction::Delete: open_delete_dialog(app, store::InferenceRecord(*app.viewer->record())); break;
  }
}

void handle_memory_key(App& app, const term::KeyEvent& key) {
  const auto result = app.memory.handle_key(key, app.settings.sharding_mode);
  show_memory_failure(app);
  using Action = MemoryKeyResult::Action;
  if (result.action == Action::Open) open_answer_viewer(app, *result.row);
  else if (result.action == Action::Delete) open_delete_dialog(app, *result.row);
}

void handle_delete_key(App& app, const term::KeyEvent& key) {
  if (!app.delete_dialog) return;
  switch (app.delete_dialog->handle_key(key)) {
    case DeleteChoice::None: break;
    case DeleteChoice::Cancel: app.delete_dialog.reset(); break;
    // The dialog's record is copied before the call because delete_record resets the dialog, which
    // would leave a reference to its record dangling.
    case DeleteChoice::Content: delete_record(app, store::InferenceRecord(app.delete_dialog->record()), false); break;
    case DeleteChoice::Publisher: delete_record(app, store::InferenceRecord(app.delete_dialog->record()), true); break;
  }
}

void delete_record(App& app, const store::InferenceRecord& record, bool ban) {
  const std::string hash = record_hash(record);
  const std::string author = store::record_author(hash).value_or("");
  // A record counts as own only when p2p is running, an author is stored for the hash, and that
  // author is the local peer.
  const bool own = app.p2p && !author.empty() && author == p2p::local_peer_id(*app.p2p);
  const std::int64_t now = util::system_clock().now_unix();
  store::AnswerDeletion what;
  what.content_hash = hash;
  what.question = record.question;
  what.simhash = record.simhash;
  if (ban) what.ban_author = author;
  const auto deleted = store::delete_answer(what);
  // The dialog and the viewer close whether or not the delete worked, so an error viewer can take
  // the screen.
  app.delete_dialog.reset();
  if (app.viewer) close_viewer(app);
  if (!deleted) {
    // Nothing was changed (one transaction); the swarm hears of nothing either.
    show_store_error(app, "Delete Failed", ban ? "The answer was not deleted and its publisher not banned"
                                               : "The answer was not deleted",
                     deleted.error());
    return;
  }
  // Only own records send a tombstone. It carries the deleted hash, its simhash and the time read
  // before the delete.
  if (own) {
    p2p::SwarmTombstoneMessage t;
    t.content_hash = hash;
    t.simhash = record.simhash;
    t.timestamp = now;
    t.reporter_peer_id = p2p::local_peer_id(*app.p2p);
    t.reason = std::string(RETRACT_REASON);
    app.p2p->tombstone_tx.send(std::move(t));
  }
  // The reload resets the list to the top with a new generation, so window reads asked before the
  // delete are dropped. ensure_memory_window then fixes the window around the reset scroll.
  reload_memory_list(app);
  ensure_memory_window(app);
}

std::optional<store::InferenceRecord> memory_row_at(App& app, std::uint64_t index) {
  auto row = app.memory.row_at(index, app.settings.sharding_mode);
  show_memory_failure(app);
  return row;
}

void ensure_memory_window(App& app) {
  app.memory.ensure_window(app.settings.sharding_mode);
  show_memory_failure(app);
}

// Push does not read the store, so there is no failure to show.
void push_memory_row(App& app, const store::InferenceRecord& record) { app.memory.push(record); }

void reload_memory_list(App& app) {
  app.memory.reload(app.settings.sharding_mode);
  show_memory_failure(app);
}

void open_answer_viewer(App& app, const store::InferenceRecord& record) {
  const std::string content = "# " + record.question + "\n\n" + record.content;
  const std::string date = format_date_time(app.settings.date_format, record.time);
  Viewer v = record.is_swarm ? Viewer::swarm_answer(content, record.provider, record.model, date)
                             : Viewer(content, ViewerHeader{record.provider, record.model, date});
  // Stored on the viewer so that its Delete action can open the dialog for this record.
  v.set_record(record);
  app.viewer = std::move(v);
}

void open_delete_dialog(App& app, const store::InferenceRecord& record) {
  // The dialog is told whether any author is recorded for the record's hash.
  app.delete_dialog = DeleteDialog(record, store::record_author(record_hash(record)).has_value());
}

}  // namespace kelvo::tui
