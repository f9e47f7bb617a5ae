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

// A window read run on the store worker, its failures the list's to show.
MemoryWindow read_window_on(const store::StoreHandle& store, MemoryWindowRead read, std::uint8_t order) {
  MemoryWindow window;
  if (auto ran = store->run([&](store::Store::Session& s) { window = MemoryList::read_window(s, read, order); }); !ran)
    window = MemoryWindow{read, {}, MemoryFailure{"The stored answers could not be read", ran.error().message}};
  return window;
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
  auto result = memory_.handle_key(key);
  if (result.action == MemoryKeyResult::Action::None) return ensure_memory_window();
  if (result.row) open_memory_row(result.action, *result.row);
  else read_memory_row(result);
}

void App::open_memory_row(MemoryKeyResult::Action action, const store::InferenceRecord& row) {
  if (action == MemoryKeyResult::Action::Open) open_answer_viewer(row);
  else if (action == MemoryKeyResult::Action::Delete) open_delete_dialog(row);
}

// Enter or d on a row the window has not read yet: the row is read on the store worker,
// and its viewer or dialog opens when the tick takes it in, if the selection is still
// on it and nothing else opened meanwhile.
void App::read_memory_row(const MemoryKeyResult& key) {
  const MemoryWindowRead read{key.index, 1, memory_.generation()};
  run_on_store([store = store(), read, order = settings_.sharding_mode, action = key.action] {
    return std::function<void(App&)>([window = read_window_on(store, read, order), action](App& app) {
      if (app.viewer_ || app.modal_ || app.terms_gate_ || app.tab_ != Tab::Memory) return;
      if (window.failure) return app.show_store_error("Memory Unavailable", window.failure->what, window.failure->why);
      if (window.rows.empty() || app.memory_.generation() != window.read.generation ||
          app.memory_.selected() != window.read.start)
        return;
      app.open_memory_row(action, window.rows.front());
    });
  });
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

// The window the scroll needs is read on the store worker, one read at a time: until
// the tick takes it in, the frames draw placeholders for the rows not read, and then
// the scroll as it is by then asks for the next. A failed read waits for the next key.
void App::ensure_memory_window() {
  const auto read = memory_.next_window_read();
  if (!read) return;
  run_on_store([store = store(), read = *read, order = settings_.sharding_mode] {
    return std::function<void(App&)>([window = read_window_on(store, read, order)](App& app) mutable {
      const bool failed = window.failure.has_value();
      app.memory_.show_window(std::move(window));
      app.show_memory_failure();
      if (!failed) app.ensure_memory_window();
    });
  });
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
