#include "tui/terminal_loop.h"

#include <unistd.h>

#include <optional>

#include "store/database.h"
#include "term/terminal.h"
#include "term/tty.h"

namespace kelvo::tui {

namespace {

// Every step is tried even when one fails: half a restore beats none.
util::Status teardown() {
  term::disable_bracketed_paste();
  const bool mode = term::leave_raw_mode();
  const util::Status screen = term::leave_alternate_screen();
  if (!mode) return std::unexpected(std::string("cannot restore the terminal mode"));
  return screen;
}

void deliver(App& app, const term::Event& event) {
  const auto* key = std::get_if<term::KeyEvent>(&event);
  if (!key || key->kind != term::KeyKind::Release) app.handle_event(event);
}

// One frame per pass: the events that came in one read (a burst of keys) are all
// handled, the tick takes in every chunk that arrived, then the frame is drawn once.
util::Status run_loop(term::Terminal& terminal, App& app) {
  term::EventReader events;
  for (;;) {
    if (auto s = terminal.draw([&](term::Buffer& buf, term::Rect area) { app.draw(buf, area); }); !s) return s;
    if (app.start_failure()) return std::unexpected(*app.start_failure());
    if (app.should_quit()) return {};
    auto event = events.poll(EVENT_WAIT);
    if (!event) return std::unexpected(event.error());
    if (*event) {
      deliver(app, **event);
      for (std::size_t n = 1; n < EVENTS_PER_FRAME && !app.should_quit(); ++n) {
        auto more = events.buffered();
        if (!more) break;
        deliver(app, *more);
      }
    }
    app.tick();
  }
}

}  // namespace

util::Status run_terminal_ui(AppServices services) {
  // Before the first change of mode, so a signal at any moment of the session finds
  // the terminal to hand back.
  term::install_terminal_signal_handlers();
  if (auto s = term::enter_raw_mode(); !s) return s;
  auto setup = [&]() -> util::Status {
    if (auto s = term::enter_alternate_screen(); !s) return s;
    // A pasted text arrives as one paste, so a pasted line break never submits.
    return term::enable_bracketed_paste();
  };
  term::AnsiBackend backend(STDOUT_FILENO);
  term::Terminal terminal(backend);
  util::Status ready = setup();
  if (ready) ready = terminal.init();
  if (auto s = ready; !s) {
    teardown();
    return s;
  }
  // A store that fails under the UI throws, or fails start-up; the terminal is handed
  // back before the error is reported, and before the App (and its swarm node) winds
  // down.
  std::optional<App> app;
  util::Status loop;
  try {
    app.emplace(App::create(std::move(services)));
    loop = run_loop(terminal, *app);
  } catch (const std::exception& e) {
    loop = std::unexpected(std::string(e.what()));
  } catch (...) {
    loop = std::unexpected(std::string("the terminal UI stopped on an unknown fault"));
  }
  // A clean quit leaves the answers in kelvo.db itself.
  if (loop && app && app->store()) (void)app->store()->checkpoint();
  const util::Status restored = teardown();
  app.reset();
  if (!loop) return loop;
  return restored;
}

}  // namespace kelvo::tui
