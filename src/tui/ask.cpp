/*
 * Turns the ASK editor's text into a question on the question road and shows the road's events in
 * the UI. submit_question starts the road at once with a DirectSink, so screening, cache hits and
 * refusals reach apply_road_event before it returns. If the road is not finished by then, the rest
 * runs on a detached thread. Its ChannelSink sends events into a channel whose receiver is kept in
 * app.road, and the tick drains it. apply_road_event maps each event kind to a viewer page or a
 * memory-list change, and show_failure picks the page for an Error event.
 */
#include "tui/ask.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "store/fingerprint.h"
#include "store/profile.h"
#include "store/providers.h"
#include "tui/app.h"
#include "tui/draw.h"
#include "tui/memory.h"
#include "util/clock.h"
#include "term/unicode.h"
#include "util/text.h"

namespace kelvo::tui {

namespace {
// A view over the vector's current storage. It stays valid only while the vector is unchanged, so
// callers build it again after each edit.
std::u32string_view view(const std::vector<char32_t>& chars) { return {chars.data(), chars.size()}; }
}  // namespace

// The rows break between grapheme clusters, each as wide as the buffer draws it.
std::vector<std::pair<std::size_t, std::size_t>> wrap_input_lines(const std::vector<char32_t>& chars, std::size_t width) {
  // A width of 0 becomes 1. A cluster wider than the row still gets a row of its own, because a
  // break needs line_width != 0.
  width = std::max<std::size_t>(width, 1);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0, line_width = 0;
  for (const auto& c : term::clusters(view(chars))) {
    // A line feed closes its row, and the next row starts after it. Text ending in a line feed
    // therefore gets an empty last row from the final emplace.
    if (chars[c.begin] == U'\n') {
      out.emplace_back(start, c.begin);
      start = c.end;
      line_width = 0;
      continue;
    }
    const auto w = static_cast<std::size_t>(c.width);
    // Width 4 with three single-character clusters of widths 2, 2 and 1: the third would make 5 >
    // 4, so it opens a new row, giving {0,2} and {2,3}.
    if (line_width != 0 && line_width + w > width) {
      out.emplace_back(start, c.begin);
      start = c.begin;
      line_width = 0;
    }
    line_width += w;
  }
  // The last row is always closed here, so the result is never empty; empty input gives {0,0}.
  out.emplace_back(start, chars.size());
  return out;
}

std::size_t char_index_at(const std::vector<char32_t>& chars, std::size_t width, std::size_t row, std::size_t column) {
  const auto lines = wrap_input_lines(chars, width);
  // Row is clamped to the last row; lines always has at least one entry, so size() - 1 cannot
  // wrap.
  const auto [start, end] = lines[std::min(row, lines.size() - 1)];
  std::size_t sum = 0;
  for (const auto& c : term::clusters(view(chars))) {
    if (c.begin < start || c.begin >= end) continue;
    sum += static_cast<std::size_t>(c.width);
    // Picks the cluster whose span covers column. With widths 2 and 2 and column 3, the sums are 2
    // and then 4 > 3, which picks the second cluster. A column past the row's content returns the
    // row's end.
    if (sum > column) return c.begin;
  }
  return end;
}

std::pair<std::size_t, std::size_t> ask_cursor_position(const std::vector<char32_t>& chars, std::size_t cursor,
                                                        std::size_t width) {
  const auto lines = wrap_input_lines(chars, width);
  std::size_t row = 0;
  // A cursor at or past the end sits on the last row, after its text.
  if (cursor >= chars.size()) {
    row = lines.size() - 1;
  } else if (chars[cursor] != U'\n') {
    for (std::size_t r = 0; r < lines.size(); ++r)
      if (lines[r].first <= cursor && cursor < lines[r].second) {
        row = r;
        break;
      }
  } else {
    // A cursor on a line feed belongs to the row that line feed closes, found by matching that
    // row's end. The second search is only a fallback.
    bool found = false;
    for (std::size_t r = 0; r < lines.size() && !found; ++r)
      if (lines[r].second == cursor) row = r, found = true;
    for (std::size_t r = 0; r < lines.size() && !found; ++r)
      if (lines[r].first <= cursor && cursor < lines[r].second) row = r, found = true;
  }
  std::size_t column = 0;
  for (const auto& c : term::clusters(view(chars)))
    if (c.begin >= lines[row].first && c.begin < cursor && chars[c.begin] != U'\n') column += static_cast<std::size_t>(c.width);
  return {row, column};
}

void handle_ask_key(App& app, const term::KeyEvent& key) {
  if (app.ask.handle_key(key) == AskAction::Submit) submit_question(app);
}

void insert_ask_text(App& app, std::string_view text) { app.ask.insert(text); }

namespace {

// Answers this UI publishes may travel this many hops.
constexpr std::uint8_t UI_HOP_TTL = 16;
// With no swarm to ask, the road's first step on its worker (the provider's stream
// opened, or no key) is shown at once; a thread starts well within this.
constexpr std::chrono::seconds FIRST_STEP_WAIT{2};

Viewer plain_viewer(std::string content) { return Viewer(std::move(content)); }

// The steps that happen at once go straight into the App.
class DirectSink final : public pipeline::RoadSink {
 public:
  explicit DirectSink(App& app) : app_(app) {}
  void on_event(pipeline::RoadEvent event) override {
    // Records whether the immediate start began a swarm wait. submit_question reads this to decide
    // whether to wait for the worker's first event.
    swarm_wait = swarm_wait || event.kind == pipeline::RoadEvent::Kind::SwarmWaitStarted;
    apply_road_event(app_, event);
  }
  bool swarm_wait = false;

 private:
  App& app_;
};

// The worker's steps reach the tick through a channel.
class ChannelSink final : public pipeline::RoadSink {
 public:
  explicit ChannelSink(util::Sender<pipeline::RoadEvent> tx) : tx_(std::move(tx)) {}
  void on_event(pipeline::RoadEvent event) override { tx_.send(std::move(event)); }

 private:
  util::Sender<pipeline::RoadEvent> tx_;
};

void show_stream_error(App& app, const std::string& text) {
  if (!app.viewer) return;
  // Appends the error below whatever has streamed so far. With no viewer open, nothing is shown.
  app.viewer->append("\n\n\u274C **Stream Error:** " + text + "\n");
  app.viewer->set_streaming(false);
}

void show_failure(App& app, const pipeline::RoadEvent& ev) {
  using pipeline::RoadFailure;
  // Sensitive and NoKey replace the viewer with a full page. Provider and Timeout keep the
  // streamed text and add the error under it.
  switch (ev.failure) {
    case RoadFailure::Sensitive:
      app.viewer = plain_viewer(
          "# \u26A0\uFE0F Sensitive Data Detected\n\nThis query appears to contain **" + ev.detail +
          "**.\n\nFor your security, the query was blocked and not broadcast to the P2P network or AI providers.\n\n"
          "Please do not paste sensitive keys or credentials into the search input.");
      return;
    case RoadFailure::NoKey:
      app.viewer = plain_viewer("# " + ev.question + "\n\n\u26A0\uFE0F **API Key Required**\n\nNo cached answer reached your Hit Rate threshold (" +
                                ev.detail + "), and no API key is configured for **" + ev.provider +
                                "**.\n\nPlease go to **SETTINGS > Cloud AI provider > API key** to configure your credentials.");
      return;
    case RoadFailure::Provider:
    case RoadFailure::Timeout:
      show_stream_error(app, ev.detail);
      return;
    default:  // nothing stored; the viewer keeps what streamed
      if (app.viewer) app.viewer->set_streaming(false);
      return;
  }
}

}  // namespace

// Returns false only for Chunk and Flagged, which the tick handles itself.
bool apply_road_event(App& app, pipeline::RoadEvent& ev) {
  using Kind = pipeline::RoadEvent::Kind;
  switch (ev.kind) {
    case Kind::Screened:
      reload_memory_list(app);
      return true;
    case Kind::CacheHit:
      // CacheHit and Stored dereference ev.record, so the road must attach a record to these
      // kinds.
      open_answer_viewer(app, *ev.record);
      return true;
    case Kind::SwarmWaitStarted:
      app.viewer = plain_viewer("# " + ev.question + "\n\n\U0001F310 **Scanning P2P Swarm (" + std::to_string(ev.peers) +
                                " connected peer" + (ev.peers == 1 ? "" : "s") +
                                ")...**\n\nSearching distributed collective memory before contacting AI provider...");
      return true;
    case Kind::SwarmSent:
      // Clears the flag set in submit_question. poll_road ends the tick early while that flag is
      // set.
      if (app.road) app.road->awaiting_send = false;
      return true;
    case Kind::SwarmAnswer: {
      // The shown time defaults to now. A stored record's own time replaces it, and only then is
      // the row pushed and the storage quota enforced.
      store::RecordTime shown_time = store::local_record_time(util::system_clock().now_unix());
      if (ev.record) {
        shown_time = ev.record->time;
        push_memory_row(app, *ev.record);
        store::enforce_storage_quota(app.settings.reserved_gb, app.settings.sharding_mode == 0);
      }
      app.viewer = Viewer::swarm_answer("# " + ev.question + "\n\n" + ev.text, ev.provider, ev.model,
                                             format_date_time(app.settings.date_format, shown_time));
      return true;
    }
    case Kind::ProviderStarted: {
      Viewer v("# " + ev.question + "\n\n",
               ViewerHeader{ev.provider, ev.model,
                            format_date_time(app.settings.date_format, store::local_record_time(util::system_clock().now_unix()))});
      // Streaming stays on until Stored, a stream error or a failure turns it off.
      v.set_streaming(true);
      app.viewer = std::move(v);
      return true;
    }
    case Kind::StreamError:
      show_stream_error(app, ev.text);
      return true;
    case Kind::Stored:
      if (app.viewer) {
        app.viewer->set_streaming(false);
        app.viewer->set_record(*ev.record);
      }
      push_memory_row(app, *ev.record);
      return true;
    case Kind::Published:
      return true;
    case Kind::Error:
      show_failure(app, ev);
      return true;
    case Kind::Chunk:
    case Kind::Flagged:
      return false;
  }
  return false;
}

void submit_question(App& app) {
  std::string joined;
  joined = app.ask.text();
  const std::string question(util::trim_white_space(joined));
  if (question.empty()) return;
  app.road.reset();  // an earlier question stops before the new one starts
  // This flag is shared between the road's options and app.road, so the UI side still reaches it
  // after the road moves to the worker thread.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The UI's own settings apply; they are not reloaded.
  auto road = std::make_unique<pipeline::QuestionRoad>(
      pipeline::RoadOptions{.settings = app.settings, .hop_ttl = UI_HOP_TTL, .clock = app.clock, .cancelled = cancelled},
      app.p2p ? &*app.p2p : nullptr);
  DirectSink direct(app);
  // The direct sink takes every step that happens synchronously. A true result leaves nothing for
  // a worker to do.
  if (road->start(question, direct)) return;  // answered, or refused, at once
  const bool swarm = direct.swarm_wait;
  auto [tx, rx] = util::channel<pipeline::RoadEvent>();
  // The receiver is stored before the thread starts, so the tick owns the channel from the first
  // event on.
  app.road.emplace(std::move(rx), cancelled);
  app.road->awaiting_send = swarm;
  // The thread owns both the road and its sink and is detached, so submission never blocks on the
  // provider.
  std::thread([road = std::move(road), sink = ChannelSink(std::move(tx))]() mutable {
    try {
      (void)road->finish(sink);
    } catch (...) {
      // The worker's end closes the channel; the tick then drops the run.
    }
  }).detach();
  // With a swarm wait, the scanning page from the direct sink is already shown.
  if (swarm) return;
  // The provider's stream (or the missing key) shows at once, as the submission did it.
  pipeline::RoadEvent first;
  // Waits up to FIRST_STEP_WAIT for the worker's first event and applies it here. An event taken
  // this way never reaches the tick. On a timeout, the tick shows the event later.
  if (app.road->events.recv_timeout(first, FIRST_STEP_WAIT) == util::RecvStatus::Value) apply_road_event(app, first);
}

}  // namespace kelvo::tui
