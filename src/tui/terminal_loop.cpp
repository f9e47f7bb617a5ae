#include "tui/terminal_loop.h"

#include <unistd.h>

#include <cstdio>

#include "store/database.h"
#include "tui/draw.h"
#include "tui/term/terminal.h"
#include "tui/term/tty.h"

namespace kelvo::tui {

namespace {

util::Status write_stdout(const char* seq) {
  if (std::fputs(seq, stdout) < 0 || std::fflush(stdout) != 0) return std::unexpected(std::string("cannot write to the terminal"));
  return {};
}

util::Status teardown() {
  term::disable_bracketed_paste();
  if (!term::leave_raw_mode()) return std::unexpected(std::string("cannot restore the terminal mode"));
  if (auto s = write_stdout(term::LEAVE_ALTERNATE_SCREEN); !s) return s;
  return write_stdout(term::SHOW_CURSOR);
}

util::Status run_loop(term::Terminal& terminal, App& app) {
  term::EventReader events;
  for (;;) {
    if (auto s = terminal.draw([&](term::Buffer& buf, term::Rect area) { draw_ui(buf, area, app); }); !s) return s;
    if (app.should_quit) return {};
    auto event = events.poll(EVENT_WAIT);
    if (!event) return std::unexpected(event.error());
    if (*event) {
      const auto* key = std::get_if<term::KeyEvent>(&**event);
      if (!key || key->kind != term::KeyKind::Release) app.handle_event(**event);
    }
    app.tick();
  }
}

}  // namespace

util::Status run_terminal_ui(AppServices services) {
  if (auto s = term::enter_raw_mode(); !s) return s;
  auto setup = [&]() -> util::Status {
    if (auto s = write_stdout(term::ENTER_ALTERNATE_SCREEN); !s) return s;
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
  term::install_terminal_signal_handlers();
  App app = App::create(std::move(services));
  const util::Status loop = run_loop(terminal, app);
  (void)store::checkpoint_log();  // a clean quit leaves the answers in kelvo.db itself
  if (auto s = teardown(); !s) return s;
  return loop;
}

}  // namespace kelvo::tui
