#pragma once
// The document shown over the tabs: answers, the terms, warnings and reports, all
// Markdown. It owns its text, its scroll, its keys and its drawing; the lines of its
// last rendering are cached for their width.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"
#include "term/buffer.h"
#include "term/event.h"
#include "tui/markdown.h"

namespace kelvo::tui {

struct ViewerHeader {
  std::string provider_label;
  std::string model_label;
  std::string date_label;
};

// The width and height the viewer is drawn in; the keys page by the last one drawn.
struct BodySize {
  std::size_t width = 0;
  std::size_t height = 0;
};

// What a key asks of the App beyond the viewer's own scroll.
enum class ViewerAction : std::uint8_t {
  None,
  Close,      // Esc: back to the tab
  SwitchTab,  // Tab: closed, and on to the next tab
  Delete,     // Delete or d on a stored answer: the delete dialog for record()
};

class Viewer {
 public:
  Viewer() = default;
  // A document without a title row.
  explicit Viewer(std::string content);
  // A document under its title row of labels.
  Viewer(std::string content, ViewerHeader header);

  // The terms under their legal title.
  static Viewer legal(std::string content, ViewerHeader header);
  // A peer's answer behind the unverified-origin banner.
  static Viewer swarm_answer(const std::string& content, const std::string& provider, const std::string& model,
                             const std::string& date);

  const std::string& content() const { return content_; }
  const std::optional<ViewerHeader>& header() const { return header_; }
  bool is_swarm() const { return is_swarm_; }
  bool is_legal() const { return is_legal_; }
  bool streaming() const { return streaming_; }
  std::size_t scroll() const { return scroll_; }
  // The stored answer shown, which can be deleted from here.
  const std::optional<store::InferenceRecord>& record() const { return record_; }

  // Streamed text; the lines are made again on the next frame.
  void append(const std::string& text);
  void set_streaming(bool on) { streaming_ = on; }
  void set_record(store::InferenceRecord record) { record_ = std::move(record); }

  // The answer viewer's keys: scrolling with two lines of overlap per page.
  ViewerAction handle_key(const term::KeyEvent& key, BodySize body);
  // The terms gate's scrolling: whole screens of text per page.
  void handle_gate_key(const term::KeyEvent& key, BodySize body);
  // The first line shown; drawing clamps it to the last page.
  void scroll_to(std::size_t line) { scroll_ = line; }
  // Scrolls so the last page shows.
  void scroll_to_end(BodySize body);

  // The title row (when there is a header and room) and the text from the scroll on.
  void draw(term::Buffer& buf, term::Rect area);

  // The lines for this width (see render_markdown).
  const std::vector<term::Line>& lines(std::size_t width) { return render_markdown(content_, cache_, width); }

 private:
  std::size_t visible_rows(BodySize body) const;
  std::size_t last_position(BodySize body);

  std::string content_;
  std::optional<ViewerHeader> header_;
  bool is_swarm_ = false;
  bool is_legal_ = false;
  bool streaming_ = false;
  std::optional<store::InferenceRecord> record_;
  std::size_t scroll_ = 0;
  LineCache cache_;
};

inline constexpr std::string_view SWARM_BANNER =
    "> \xe2\x9a\xa0\xef\xb8\x8f **[SWARM]** Peer-sourced answer \xe2\x80\x94 unverified origin. Verify before use.\n\n";

}  // namespace kelvo::tui
