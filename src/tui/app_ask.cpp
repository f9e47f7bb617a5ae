// The question road as the terminal UI runs it: Enter starts it on a thread of its own
// and says the search is on; the tick takes in its events, which show in the viewer and
// the MEMORY list.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "store/profile.h"
#include "tui/app.h"
#include "tui/dates.h"
#include "util/clock.h"
#include "util/text.h"

namespace kelvo::tui {

namespace {

// Answers this UI publishes may travel this many hops.
constexpr std::uint8_t UI_HOP_TTL = 16;

Viewer plain_viewer(std::string content) { return Viewer(std::move(content)); }

// What Enter shows at once, while the road's store steps (the profile, the lookup) run
// on its thread, however long another writer holds the store.
Viewer search_viewer(const std::string& question) {
  return plain_viewer("# " + question + "\n\n\U0001F50E **Searching local memory...**");
}

// A step applied where it happens, on the loop's thread.
class DirectSink final : public pipeline::RoadSink {
 public:
  explicit DirectSink(std::function<void(pipeline::RoadEvent&)> apply) : apply_(std::move(apply)) {}
  void on_event(pipeline::RoadEvent event) override { apply_(event); }

 private:
  std::function<void(pipeline::RoadEvent&)> apply_;
};

// The road's steps reach the tick through a channel.
class ChannelSink final : public pipeline::RoadSink {
 public:
  explicit ChannelSink(util::Sender<pipeline::RoadEvent> tx) : tx_(std::move(tx)) {}
  void on_event(pipeline::RoadEvent event) override { tx_.send(std::move(event)); }

 private:
  util::Sender<pipeline::RoadEvent> tx_;
};

// The events after which a submit has shown what it shows at once.
bool first_shown_step(pipeline::RoadEvent::Kind kind) {
  using Kind = pipeline::RoadEvent::Kind;
  return kind == Kind::CacheHit || kind == Kind::SwarmWaitStarted || kind == Kind::ProviderStarted || kind == Kind::Error;
}

}  // namespace

void App::show_stream_error(const std::string& text) {
  if (!viewer_) return;
  viewer_->append("\n\n\u274C **Stream Error:** " + text + "\n");
  viewer_->set_streaming(false);
}

void App::show_road_failure(const pipeline::RoadEvent& ev) {
  using pipeline::RoadFailure;
  switch (ev.failure) {
    case RoadFailure::Sensitive:
      viewer_ = plain_viewer(
          "# \u26A0\uFE0F Sensitive Data Detected\n\nThis query appears to contain **" + ev.detail +
          "**.\n\nFor your security, the query was blocked and not broadcast to the P2P network or AI providers.\n\n"
          "Please do not paste sensitive keys or credentials into the search input.");
      return;
    case RoadFailure::NoKey:
      viewer_ = plain_viewer("# " + ev.question + "\n\n\u26A0\uFE0F **API Key Required**\n\nNo cached answer reached your Hit Rate threshold (" +
                                ev.detail + "), and no API key is configured for **" + ev.provider +
                                "**.\n\nPlease go to **SETTINGS > Cloud AI provider > API key** to configure your credentials.");
      return;
    case RoadFailure::Provider:
    case RoadFailure::Timeout:
      show_stream_error(ev.detail);
      return;
    case RoadFailure::Fault:
      if (!viewer_ || showing_search())
        viewer_ = plain_viewer("# " + (ev.question.empty() && road_ ? road_->question : ev.question));
      viewer_->append("\n\n\u274C **Question Failed:** " + ev.detail + "\n");
      viewer_->set_streaming(false);
      return;
    default:  // nothing stored; the viewer keeps what streamed, and a question refused unread shows nothing
      if (showing_search()) viewer_.reset();
      else if (viewer_) viewer_->set_streaming(false);
      return;
  }
}

bool App::apply_road_event(pipeline::RoadEvent& ev) {
  const bool applied = show_road_event(ev);
  if (road_ && ev.kind != pipeline::RoadEvent::Kind::Screened) road_->searching = false;
  return applied;
}

bool App::show_road_event(pipeline::RoadEvent& ev) {
  using Kind = pipeline::RoadEvent::Kind;
  switch (ev.kind) {
    case Kind::Screened:
      reload_memory_list();
      return true;
    case Kind::CacheHit:
      open_answer_viewer(*ev.record);
      return true;
    case Kind::SwarmWaitStarted:
      if (road_) road_->awaiting_send = true;
      viewer_ = plain_viewer("# " + ev.question + "\n\n\U0001F310 **Scanning P2P Swarm (" + std::to_string(ev.peers) +
                                " connected peer" + (ev.peers == 1 ? "" : "s") +
                                ")...**\n\nSearching distributed collective memory before contacting AI provider...");
      return true;
    case Kind::SwarmSent:
      if (road_) road_->awaiting_send = false;
      return true;
    case Kind::SwarmAnswer: {
      store::RecordTime shown_time = store::local_record_time(util::system_clock().now_unix());
      if (ev.record) {
        shown_time = ev.record->time;
        memory_.push(*ev.record);
        enforce_quota();
      }
      viewer_ = Viewer::swarm_answer("# " + ev.question + "\n\n" + ev.text, ev.provider, ev.model,
                                             format_date_time(settings_.date_format, shown_time));
      return true;
    }
    case Kind::ProviderStarted: {
      Viewer v("# " + ev.question + "\n\n",
               ViewerHeader{ev.provider, ev.model,
                            format_date_time(settings_.date_format, store::local_record_time(util::system_clock().now_unix()))});
      v.set_streaming(true);
      viewer_ = std::move(v);
      return true;
    }
    case Kind::Stored:
      if (viewer_) {
        viewer_->set_streaming(false);
        viewer_->set_record(*ev.record);
      }
      memory_.push(*ev.record);
      return true;
    case Kind::Published:
      return true;
    case Kind::Error:
      show_road_failure(ev);
      return true;
    case Kind::Chunk:
    case Kind::Flagged:
      return false;
  }
  return false;
}

void App::submit_question() {
  const std::string question(util::trim_white_space(ask_.text()));
  if (question.empty()) return;
  road_.reset();  // an earlier question stops before the new one starts
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The UI's own settings apply; they are not reloaded.
  auto road = std::make_unique<pipeline::QuestionRoad>(
      pipeline::RoadOptions{.store = store_, .settings = settings_, .hop_ttl = UI_HOP_TTL, .clock = clock_, .cancelled = cancelled},
      p2p_ ? &*p2p_ : nullptr);
  // The screens need neither the store nor the network: a refusal shows at once and
  // no road starts.
  DirectSink here([this](pipeline::RoadEvent& ev) { apply_road_event(ev); });
  if (road->screen(question, here)) return;
  auto [tx, rx] = util::channel<pipeline::RoadEvent>();
  road_.emplace(std::move(rx), cancelled, question);
  viewer_ = search_viewer(question);
  std::thread([road = std::move(road), sink = ChannelSink(std::move(tx)), question]() mutable {
    // A fault ends this question, said in the viewer; the UI goes on.
    const auto report = [&](std::string what) {
      sink.on_event(pipeline::RoadEvent{.kind = pipeline::RoadEvent::Kind::Error, .text = what, .detail = what,
                                        .question = question, .failure = pipeline::RoadFailure::Fault});
    };
    try {
      if (!road->start(question, sink)) (void)road->finish(sink);
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("an unknown fault");
    }
  }).detach();
}

bool App::wait_for_question(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (road_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    pipeline::RoadEvent ev;
    const auto got = road_->events.recv_timeout(ev, std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    if (got == util::RecvStatus::Timeout) return false;
    if (got != util::RecvStatus::Value) {
      if (viewer_) viewer_->set_streaming(false);
      road_.reset();
      return true;
    }
    const bool shown = first_shown_step(ev.kind);
    apply_road_event(ev);
    if (shown) return true;
  }
  return true;
}

}  // namespace kelvo::tui
