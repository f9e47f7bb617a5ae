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

// The delete (and a ban) runs on the store worker; the viewer closes at once and the
// list keeps its rows until the tick takes in the outcome.
void App::delete_record(const store::InferenceRecord& record, bool ban) {
  const std::string self = p2p_ ? p2p::local_peer_id(*p2p_) : std::string();
  if (viewer_) close_viewer();
  run_on_store([store = store(), record, ban, self] {
    store::AnswerDeletion what;
    what.content_hash = record_hash(record);
    what.question = record.question;
    what.simhash = record.simhash;
    std::string author;
    util::Result<std::uint64_t> deleted = util::fail("not run");
    if (auto ran = store->run([&](store::Store::Session& s) {
          author = store::record_author(s, what.content_hash).value_or("");
          if (ban) what.ban_author = author;
          deleted = store::delete_answer(s, what);
        });
        !ran)
      deleted = util::fail(ran.error().message);
    const bool own = !self.empty() && !author.empty() && author == self;
    return std::function<void(App&)>([what, own, ban, why = deleted ? std::string() : deleted.error()](App& app) {
      app.answer_deleted(what, own, ban, why);
    });
  });
}

void App::answer_deleted(const store::AnswerDeletion& what, bool own, bool ban, const std::string& why) {
  if (!why.empty()) {
    // Nothing was changed (one transaction); the swarm hears of nothing either.
    show_store_error("Delete Failed", ban ? "The answer was not deleted and its publisher not banned" : "The answer was not deleted",
                     why);
    return;
  }
  if (own && p2p_) {
    p2p::SwarmTombstoneMessage t;
    t.content_hash = what.content_hash;
    t.simhash = what.simhash;
    t.timestamp = util::system_clock().now_unix();
    t.reporter_peer_id = p2p::local_peer_id(*p2p_);
    t.reason = std::string(RETRACT_REASON);
    p2p_->tombstone_tx.send(std::move(t));
  }
  if (ban) refresh_banned_count();
  reload_memory_list();
}

void App::ensure_memory_window() {
  memory_.ensure_window(settings_.sharding_mode);
  show_memory_failure();
}

// Read on the store worker; the list keeps its rows until the tick takes the read in.
void App::reload_memory_list() {
  run_on_store([store = store(), order = settings_.sharding_mode] {
    MemoryTop top;
    if (auto ran = store->run([&](store::Store::Session& s) { top = MemoryList::read_top(s, order); }); !ran)
      top = MemoryTop{{}, 0, MemoryFailure{"The stored answers could not be read", ran.error().message}};
    return std::function<void(App&)>([top = std::move(top)](App& app) mutable {
      app.memory_.show_top(std::move(top));
      app.show_memory_failure();
    });
  });
}

void App::open_answer_viewer(const store::InferenceRecord& record) {
  const std::string content = "# " + record.question + "\n\n" + record.content;
  const std::string date = format_date_time(settings_.date_format, record.time);
  Viewer v = record.is_swarm ? Viewer::swarm_answer(content, record.provider, record.model, date)
                             : Viewer(content, ViewerHeader{record.provider, record.model, date});
  v.set_record(record);
  viewer_ = std::move(v);
}

// The dialog opens at once; whether the publisher is known is read on the store worker
// and filled in when the tick takes it in (until then, 2 waits).
void App::open_delete_dialog(const store::InferenceRecord& record) {
  const std::string hash = record_hash(record);
  modal_ = DeleteDialog(record);
  run_on_store([store = store(), hash] {
    bool known = false;
    (void)store->run([&](store::Store::Session& s) { known = store::record_author(s, hash).has_value(); });
    return std::function<void(App&)>([hash, known](App& app) {
      auto* dialog = app.modal_ ? std::get_if<DeleteDialog>(&*app.modal_) : nullptr;
      if (dialog && dialog->looking_up() && record_hash(dialog->record()) == hash) dialog->set_publisher_known(known);
    });
  });
}

}  // namespace kelvo::tui
