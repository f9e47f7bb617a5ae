/*
 * Holds a Markdown document with its scroll and draws it in the terminal. The constructors and the
 * legal and swarm_answer factories set the text, header and flags. append grows the text and marks
 * the line cache stale, and lines() renders the text for a width through that cache. The key
 * handlers and scroll_to_end move scroll_, counted in rendered lines against visible_rows. draw
 * clamps that scroll, paints the text from it, then builds a title row whose form shrinks with the
 * width, padded out to end in a line indicator.
 */
#include "tui/viewer.h"

#include <algorithm>
#include <span>

#include "term/layout.h"
#include "term/unicode.h"
#include "term/widgets.h"
#include "tui/style.h"
#include "tui/terms_document.h"

namespace kelvo::tui {

using term::Constraint;
using term::Line;
using term::Rect;
using term::Span;

namespace {

// The narrowest a cut model id gets before the title drops to a shorter form.
constexpr std::size_t MODEL_MIN_COLUMNS = 8;

std::size_t columns(std::string_view s) { return term::display_width(s); }

// Sums the display columns of the spans; it measures both a title's fixed parts and its finished
// width.
std::size_t spans_width(const std::vector<Span>& spans) {
  std::size_t total = 0;
  for (const auto& sp : spans) total += columns(sp.content);
  return total;
}

// The title's forms, fullest first: 0 labels in full, 1 short labels, 2 the model
// alone. The model id is the part that gives way: it is cut to the room the other
// parts leave, and only when even MODEL_MIN_COLUMNS do not fit does a shorter form
// take over, so the date, the markers and the line indicator stay.
std::vector<Span> answer_title(const ViewerHeader& h, bool swarm, bool streaming, std::size_t w, int form,
                               const std::string& model) {
  const std::string sep = "  \xe2\x94\x82  ";
  std::vector<Span> spans;
  if (form == 0)
    spans = {{" PROVIDER: ", BAR}, {swarm ? "Unverified (swarm)" : h.provider_label, BAR_BOLD}, {sep, BAR}, {"MODEL: ", BAR},
             {model, BAR_BOLD}, {sep, BAR}, {"DATE: ", BAR}, {h.date_label, BAR_BOLD}};
  else if (form == 1)
    spans = {{" P: ", BAR}, {swarm ? "Swarm" : h.provider_label, BAR_BOLD}, {" \xe2\x94\x82 M: ", BAR}, {model, BAR_BOLD},
             {" \xe2\x94\x82 D: ", BAR}, {h.date_label, BAR_BOLD}};
  else
    spans = {{" ", BAR}, {model, BAR_BOLD}};
  // The markers in full from 60 columns, while the form has room for them.
  const bool full_marks = w >= 60 && form < 2;
  // The [SWARM] marker only where the full marks fit; form 1 still says Swarm in its provider
  // label, form 2 not at all.
  if (swarm && full_marks) {
    spans.push_back({"  ", BAR});
    spans.push_back({"[SWARM]", MARK});
  }
  // Streaming always gets a marker, shrunk to the dot alone when the full marks do not fit.
  if (streaming) {
    if (full_marks) {
      spans.push_back({"  ", BAR});
      spans.push_back({"[STREAMING \xe2\x97\x8f]", MARK});
    } else {
      spans.push_back({"[\xe2\x97\x8f]", MARK});
    }
  }
  return spans;
}

std::vector<Span> legal_title(const ViewerHeader& h, std::size_t w) {
  const std::string sep = "  \xe2\x94\x82  ";
  // From 70 columns the full agreement title with its DOC and STATUS labels; narrower, one bold
  // title carrying TERMS_VERSION.
  if (w >= 70)
    return {{" AGREEMENT: ", BAR}, {"Kelvo Terms of Service", BAR_BOLD}, {sep, BAR}, {"DOC: ", BAR}, {h.model_label, BAR_BOLD},
            {sep, BAR}, {"STATUS: ", BAR}, {h.date_label, BAR_BOLD}};
  return {{" TERMS OF SERVICE (v" + std::string(TERMS_VERSION) + ") ", BAR_BOLD}};
}

}  // namespace

Viewer::Viewer(std::string content) : content_(std::move(content)) {}

Viewer::Viewer(std::string content, ViewerHeader header) : content_(std::move(content)), header_(std::move(header)) {}

Viewer Viewer::legal(std::string content, ViewerHeader header) {
  Viewer v(std::move(content), std::move(header));
  v.is_legal_ = true;
  return v;
}

Viewer Viewer::swarm_answer(const std::string& content, const std::string& provider, const std::string& model,
                            const std::string& date) {
  // The banner is part of the content, so it is rendered, wrapped and scrolled like the answer's
  // own lines.
  Viewer v(std::string(SWARM_BANNER) + content, ViewerHeader{provider, model, date});
  v.is_swarm_ = true;
  return v;
}

void Viewer::append(const std::string& text) {
  // Clearing fresh makes the next lines() call render again at whatever width it asks for.
  content_ += text;
  cache_.fresh = false;
}

std::size_t Viewer::visible_rows(BodySize body) const {
  const std::size_t h = std::max<std::size_t>(body.height, 1);
  // A zero height counts as one row; the title takes a row only with a header and at least two
  // rows, the same test draw makes. With a header, height 10 leaves 9 rows.
  return h >= 2 && header_ ? h - 1 : h;
}

std::size_t Viewer::last_position(BodySize body) {
  const auto& all = lines(std::max<std::size_t>(body.width, 1));
  const std::size_t visible = visible_rows(body);
  // The scroll that shows the last page: 25 lines in 9 rows give 16; a document that fits gives 0.
  return all.size() > visible ? all.size() - visible : 0;
}

ViewerAction Viewer::handle_key(const term::KeyEvent& key, BodySize body) {
  using term::KeyCode;
  // Paging keeps two lines of overlap, and the floor of 3 keeps a page at least one line: 9 rows
  // page by 7, 2 rows by 1.
  const std::size_t page = std::max<std::size_t>(visible_rows(body), 3) - 2;
  if (key.code == KeyCode::Up || key.is_char(U'k')) {
    if (scroll_ > 0) --scroll_;
  } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
    // The max keeps a scroll already past the last page, as a larger window left it, from jumping
    // back; otherwise Down stops at the last page.
    scroll_ = std::min(scroll_ + 1, std::max(last_position(body), scroll_));
  } else if (key.code == KeyCode::Home || key.is_char(U'g')) {
    scroll_ = 0;
  } else if (key.code == KeyCode::End || key.is_char(U'G')) {
    scroll_ = last_position(body);
  } else if (key.code == KeyCode::PageUp) {
    scroll_ -= std::min(scroll_, page);
  } else if (key.code == KeyCode::PageDown || key.is_char(U' ')) {
    scroll_ = std::min(scroll_ + page, std::max(last_position(body), scroll_));
  } else if (key.code == KeyCode::Tab) {
    return ViewerAction::SwitchTab;
  } else if (key.code == KeyCode::Esc) {
    return ViewerAction::Close;
  } else if (key.code == KeyCode::Delete || key.is_char(U'd')) {
    // Only a stored answer can be deleted; otherwise the key does nothing.
    if (record_) return ViewerAction::Delete;
  }
  return ViewerAction::None;
}

void Viewer::handle_gate_key(const term::KeyEvent& key, BodySize body) {
  using term::KeyCode;
  // A gate page is a whole screen with no overlap; g and G are not bound here.
  const std::size_t page = visible_rows(body);
  const std::size_t last = last_position(body);
  if (key.code == KeyCode::Up || key.is_char(U'k')) {
    if (scroll_ > 0) --scroll_;
  } else if (key.code == KeyCode::Down || key.is_char(U'j')) {
    if (scroll_ < last) ++scroll_;
  } else if (key.code == KeyCode::Home) {
    scroll_ = 0;
  } else if (key.code == KeyCode::End) {
    scroll_ = last;
  } else if (key.code == KeyCode::PageUp) {
    scroll_ -= std::min(scroll_, page);
  } else if (key.code == KeyCode::PageDown || key.is_char(U' ')) {
    scroll_ = std::min(scroll_ + page, std::max(last, scroll_));
  }
}

void Viewer::scroll_to_end(BodySize body) {
  const std::size_t n = lines(std::max<std::size_t>(body.width, 1)).size();
  const std::size_t page = visible_rows(body);
  scroll_ = n > page ? n - page : 0;
}

void Viewer::draw(term::Buffer& buf, Rect body) {
  Rect title{}, content = body;
  const bool has_title = header_ && body.height >= 2;
  if (has_title) {
    const auto parts = term::vertical(body, {Constraint::length(1), Constraint::min(0)});
    title = parts[0];
    content = parts[1];
  }
  if (content.empty()) return;
  const auto& all = lines(content.width);
  const std::size_t h = content.height, n = all.size();
  // A scroll kept from a smaller window is clamped here and kept, so the next PageUp
  // moves from what is shown.
  scroll_ = std::min(scroll_, n > h ? n - h : 0);
  const std::size_t s = scroll_;
  const std::size_t end = std::min(s + h, n);
  // Only the lines from the scroll to the bottom of the area are rendered.
  term::render_lines(std::span<const Line>(all.data() + s, end - s), content, buf);
  if (!has_title) return;
  std::string indicator;
  // The indicator shows only when the text does not fit: s 16, h 9 and n 25 give [L 17-25/25].
  if (n > h) indicator = " [L " + std::to_string(s + 1) + "-" + std::to_string(end) + "/" + std::to_string(n) + "]";

  const std::size_t w = title.width;
  std::vector<Span> spans;
  if (is_legal_) {
    spans = legal_title(*header_, w);
  } else {
    const std::string& model = header_->model_label;
    const std::size_t model_w = columns(model);
    // The fullest form the width allows, as wide terminals show it; narrower ones
    // start shorter.
    int form = w >= 75 ? 0 : w >= 50 ? 1 : 2;
    for (;; ++form) {
      // Measured with an empty model, fixed is everything but the model id, the indicator
      // included.
      const std::size_t fixed = spans_width(answer_title(*header_, is_swarm_, streaming_, w, form, "")) + columns(indicator);
      const std::size_t room = w > fixed ? w - fixed : 0;
      // A form is taken when its room holds the model whole or at least MODEL_MIN_COLUMNS of it;
      // form 2 always is. At width 60 form 1 comes first, and with 45 fixed columns the 15 left
      // take a 30-column model cut to 15.
      if (form == 2 || room >= std::min(model_w, MODEL_MIN_COLUMNS)) {
        spans = answer_title(*header_, is_swarm_, streaming_, w, form,
                             term::fit_width(model, std::max<std::size_t>(room, form == 2 ? 1 : 0)));
        break;
      }
    }
  }
  const std::size_t total = spans_width(spans) + columns(indicator);
  // Padding pushes the indicator to the right edge; a title wider than the row gets no padding and
  // loses its indicator.
  if (total < w) spans.push_back({std::string(w - total, ' '), BAR});
  if (!indicator.empty() && total <= w) spans.push_back({indicator, BAR_BOLD});
  term::Paragraph{{Line(std::move(spans))}, BAR, term::Alignment::Left}.render(title, buf);
}

}  // namespace kelvo::tui
