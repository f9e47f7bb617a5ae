/*
 * Renders the App's screens as text by drawing one frame on an in-memory test backend of
 * SNAPSHOT_WIDTH by SNAPSHOT_HEIGHT cells and reading its text back. snapshot_text builds a fresh
 * App for each screen through App::snapshot_for_tab, so no screen carries state from another. It
 * puts a heading before each screen, and print_snapshot writes the whole text to standard output.
 */
#include "tui/snapshot.h"

#include <cstdio>

#include "term/terminal.h"

namespace kelvo::tui {

namespace {

std::string heading(std::string_view name) { return "============== " + std::string(name) + " ==============\n"; }

}  // namespace

std::string render_snapshot(App& app) {
  term::TestBackend backend(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT);
  term::Terminal terminal(backend);
  // A failed init gives an empty string, not an error, so that screen's section is blank under its
  // heading.
  if (!terminal.init()) return {};
  terminal.draw([&](term::Buffer& buf, term::Rect area) { app.draw(buf, area); });
  return backend.text();
}

std::string snapshot_text(AppServices services) {
  std::string out;
  for (Tab tab : {Tab::Search, Tab::Memory, Tab::Settings}) {
    App app = App::snapshot_for_tab(tab, services);
    out += heading(tab_name(tab));
    out += render_snapshot(app) + "\n";
  }
  {
    App gate = App::snapshot_for_tab(Tab::Search, services);
    gate.open_terms_gate();
    out += heading("Terms of Service Gate Modal");
    out += render_snapshot(gate) + "\n";
  }
  App asked = App::snapshot_for_tab(Tab::Search, services);
  // The question arrives as one paste and Enter then submits it, the same path a user's input
  // takes.
  asked.handle_event(term::PasteEvent{std::string(SNAPSHOT_QUESTION)});
  asked.handle_event(term::KeyEvent::key(term::KeyCode::Enter));
  // The road runs on its own thread: what the submit shows at once is its first step.
  asked.wait_for_question(std::chrono::hours(1));
  out += heading("Markdown Viewer (Search Response)");
  out += render_snapshot(asked) + "\n";
  return out;
}

void print_snapshot() {
  const std::string text = snapshot_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelvo::tui
