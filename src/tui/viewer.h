#pragma once
// The document shown over the tabs: answers, the terms, warnings and reports, all
// Markdown, with the wrapped lines of its last rendering cached for its width.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"
#include "term/buffer.h"

namespace kelvo::tui {

struct ViewerHeader {
  std::string provider_label;
  std::string model_label;
  std::string date_label;
};

// Lines rendered for one width. Text appended by a stream keeps the lines of its
// complete source lines (they cannot change), so only the rest is rendered again.
struct LineCache {
  std::vector<term::Line> lines;
  std::size_t width = 0;
  bool fresh = false;            // the lines are those of the whole current text
  std::size_t stable_bytes = 0;  // text up to a line feed whose lines are final
  std::size_t stable_lines = 0;  // how many of `lines` that text gave
  bool stable_in_code = false;   // inside a fence after that text
  bool appendable = true;        // no escape byte in that text, so it renders on its own
};

struct Viewer {
  std::string content;
  std::optional<ViewerHeader> header;
  bool is_swarm = false;
  bool is_legal = false;
  std::optional<store::InferenceRecord> record;
  std::size_t scroll = 0;
  LineCache cache;
  bool streaming = false;
};

inline constexpr std::string_view SWARM_BANNER =
    "> \xe2\x9a\xa0\xef\xb8\x8f **[SWARM]** Peer-sourced answer \xe2\x80\x94 unverified origin. Verify before use.\n\n";

// A peer's answer behind the unverified-origin banner.
Viewer build_swarm_answer_viewer(const std::string& content, const std::string& provider, const std::string& model,
                                 const std::string& date);

// Appends streamed text; the cache is made again on the next frame.
void append_stream_chunk(Viewer& viewer, const std::string& text);

}  // namespace kelvo::tui
