// The MEMORY tab's effects, the viewer's keys and the deletion of stored answers.
#include "store/fingerprint.h"
#include "store/tombstones.h"
#include "store/ui_ops.h"
#include "tui/app.h"
#include "tui/dates.h"
#include "util/clock.h"

namespace kelvo::tui {

namespace {

constexpr std::string_view RETRACT_REASON = "Author retracted this answer";

std::string record_hash(const store::InferenceRecord& r) {
  return r.content_hash.empty() ? store::compute_content_hash(r.question, r.content, r.provider, r.model) : r.content_hash;
}

}  // namespace

void App::close_viewer() {
  viewer_.reset();
  road_.reset();
}

// A failed read of the list shows in the viewer, unless one is open.
void App::show_memory_failure() {
  auto failure = memory_.take_failure();
  if (failure && !viewer_) show_store_error("Memory Unavailable", failure->what, failure->why);
}

void App::show_store_error(std::string_view title, std::string_view what, const std::string& why) {
  viewer_ = Viewer("# " + std::string(title) + "\n\n\xe2\x9d\x8c " + std::string(what) + ":\n`" + why + "`");
}

void App::handle_viewer_key(const term::KeyEvent& key) {
  switch (viewer_->handle_key(key, body_)) {
    case ViewerAction::None: break;
    case ViewerAction::SwitchTab:
      close_viewer();
      switch_tab();
      break;
    case ViewerAction::Close:
      close_viewer();
      if (tab_ == Tab::Search) ask_.clear();
      break;
    case ViewerAction::Delete: open_delete_dialog(store::InferenceRecord(*viewer_->record())); break;
  }
}

void App::handle_memory_key(const term::KeyEvent& key) {
  const auto result = memory_.handle_key(key, settings_.sharding_mode);
  show_memory_failure();
  using Action = MemoryKeyResult::Action;
  if (result.action == Action::Open) open_answer_viewer(*result.row);
  else if (result.action == Action::Delete) open_delete_dialog(*result.row);
}

void App::handle_delete_choice(DeleteChoice choice, const DeleteDialog& dialog) {
  if (choice == DeleteChoice::Content) delete_record(dialog.record(), false);
  else if (choice == DeleteChoice::Publisher) delete_record(dialog.record(), true);
}

void App::delete_record(const store::InferenceRecord& record, bool ban) {
  const std::string hash = record_hash(record);
  const std::string author = store::record_author(hash).value_or("");
  const bool own = p2p_ && !author.empty() && author == p2p::local_peer_id(*p2p_);
  const std::int64_t now = util::system_clock().now_unix();
  store::AnswerDeletion what;
  what.content_hash = hash;
  what.question = record.question;
  what.simhash = record.simhash;
  if (ban) what.ban_author = author;
  const auto deleted = store::delete_answer(what);
  if (viewer_) close_viewer();
  if (!deleted) {
    // Nothing was changed (one transaction); the swarm hears of nothing either.
    show_store_error("Delete Failed", ban ? "The answer was not deleted and its publisher not banned" : "The answer was not deleted",
                     deleted.error());
    return;
  }
  if (own) {
    p2p::SwarmTombstoneMessage t;
    t.content_hash = hash;
    t.simhash = record.simhash;
    t.timestamp = now;
    t.reporter_peer_id = p2p::local_peer_id(*p2p_);
    t.reason = std::string(RETRACT_REASON);
    p2p_->tombstone_tx.send(std::move(t));
  }
  if (ban) refresh_banned_count();
  reload_memory_list();
  ensure_memory_window();
}

void App::ensure_memory_window() {
  memory_.ensure_window(settings_.sharding_mode);
  show_memory_failure();
}

void App::reload_memory_list() {
  memory_.reload(settings_.sharding_mode);
  show_memory_failure();
}

void App::open_answer_viewer(const store::InferenceRecord& record) {
  const std::string content = "# " + record.question + "\n\n" + record.content;
  const std::string date = format_date_time(settings_.date_format, record.time);
  Viewer v = record.is_swarm ? Viewer::swarm_answer(content, record.provider, record.model, date)
                             : Viewer(content, ViewerHeader{record.provider, record.model, date});
  v.set_record(record);
  viewer_ = std::move(v);
}

void App::open_delete_dialog(const store::InferenceRecord& record) {
  modal_ = DeleteDialog(record, store::record_author(record_hash(record)).has_value());
}

}  // namespace kelvo::tui
