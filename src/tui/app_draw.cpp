// The frame: header, body, the modal on top and the footer.
#include <algorithm>

#include "tui/app.h"
#include "term/layout.h"
#include "term/unicode.h"
#include "term/widgets.h"
#include "tui/style.h"

namespace kelvo::tui {

using term::Color;
using term::Constraint;
using term::Line;
namespace Modifier = term::Modifier;
using term::Rect;
using term::Span;
using term::Style;

namespace {

const Style TAB_ON = term::fg_bg(Color::Black, Color::White).add(Modifier::BOLD);
const Style TAB_OFF = term::fg_bg(Color::Black, Color::Green);
const Style DIM = term::fg(Color::DarkGray);

// The fixed part of the tab bar.
constexpr std::size_t TAB_BAR_WIDTH = 36;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

void paragraph(term::Buffer& buf, Rect area, std::vector<Line> lines, Style style = {},
               term::Alignment align = term::Alignment::Left) {
  term::Paragraph{std::move(lines), style, align}.render(area, buf);
}

std::size_t peer_count(const App& app) {
  if (!app.p2p() || !app.p2p()->status) return 0;
  const auto status = app.p2p()->status->read();
  return status ? status->peers : 0;
}

void draw_header(term::Buffer& buf, Rect area, const App& app) {
  const std::string peers = "PEERS: " + std::to_string(peer_count(app));
  const std::size_t w = area.width;
  const std::size_t l = w < 5 ? 0 : (w - 5) / 2;
  const long r = static_cast<long>(w) - static_cast<long>(l) - 5 - static_cast<long>(peers.size());
  paragraph(buf, area, {Line({{spaces(l), BAR_BOLD}, {"KELVO", BAR_BOLD}, {spaces(r > 0 ? static_cast<std::size_t>(r) : 0), BAR_BOLD},
                              {peers, BAR_BOLD}})});
}

void draw_footer(term::Buffer& buf, Rect area, const App& app) {
  if (app.terms_gate()) {
    paragraph(buf, area,
              {Line({{" [ Enter / Y : Accept & Connect ] ", term::fg_bg(Color::Black, Color::White).add(Modifier::BOLD)},
                     {"  ", BAR},
                     {" [ Esc / Q : Decline & Exit ] ", BAR},
                     {"  ", BAR},
                     {" \xe2\x86\x91/\xe2\x86\x93/PgUp/PgDn/Space : Scroll agreement ", BAR}})},
              BAR);
    return;
  }
  std::vector<Span> spans = {{app.viewer() ? "esc: back  " : "tab: switch", BAR}, {" ", BAR}};
  for (Tab t : {Tab::Search, Tab::Memory, Tab::Settings}) {
    const Style st = t == app.tab() ? TAB_ON : TAB_OFF;
    spans.push_back({" ", st});
    spans.push_back({std::string(tab_label(t)), st});
    spans.push_back({" ", st});
  }
  spans.push_back({" ", BAR});
  if (area.width > TAB_BAR_WIDTH) spans.push_back({spaces(area.width - TAB_BAR_WIDTH), BAR});
  paragraph(buf, area, {Line(std::move(spans))});
}

// The body while start-up's store work runs: what is happening and for how long, so a
// slow first open (hashes being filled on a large store) is never a blank screen.
void draw_start_note(term::Buffer& buf, Rect body, std::chrono::steady_clock::duration waited) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  std::vector<Line> lines = {Line(), Line({{"  Opening the local store\xe2\x80\xa6", term::fg(Color::Green).add(Modifier::BOLD)}}), Line(),
                             Line({{"  Checking the stored answers; on a large store this can take a while.", DIM}})};
  if (seconds > 0) lines.push_back(Line({{"  " + std::to_string(seconds) + " s", DIM}}));
  paragraph(buf, body, std::move(lines));
}

}  // namespace

void App::draw(term::Buffer& buf, Rect area) {
  const auto parts = term::vertical(area, {Constraint::length(1), Constraint::min(0), Constraint::length(1)});
  const Rect body = parts[1];
  body_ = BodySize{body.width, body.height};
  draw_header(buf, parts[0], *this);
  if (starting_since_) {
    draw_start_note(buf, body, clock().now() - *starting_since_);
  } else if (viewer_) {
    viewer_->draw(buf, body);
  } else {
    switch (tab_) {
      case Tab::Search: ask_.draw(buf, body); break;
      case Tab::Memory:
        memory_.draw(buf, body, MemoryLook{settings_.date_format, settings_.sharding_mode, settings_.reserved_gb});
        break;
      case Tab::Settings: settings_list_.draw(buf, body, settings_view()); break;
    }
  }
  // The modal takes every key while it is open, so it is always on screen, over the
  // viewer too: a hidden one would take a key press unseen.
  if (modal_) std::visit([&](auto& modal) { modal.draw(buf, body); }, *modal_);
  draw_footer(buf, parts[2], *this);
}

}  // namespace kelvo::tui
