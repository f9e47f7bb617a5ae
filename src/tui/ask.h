#pragma once
// The ASK tab's editor: at most 80 characters, wrapped by display width, and the
// submission of its text as a question.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/road.h"
#include "term/event.h"

namespace kelvo::tui {

struct App;

// Half-open character ranges of the displayed rows, broken between grapheme clusters
// by their display widths; a line feed belongs to no range.
std::vector<std::pair<std::size_t, std::size_t>> wrap_input_lines(const std::vector<char32_t>& chars, std::size_t width);
// The character at (row, column) of the wrapped text; row must be below the row count.
std::size_t char_index_at(const std::vector<char32_t>& chars, std::size_t width, std::size_t row, std::size_t column);
// (row, column) of the cursor in the wrapped text.
std::pair<std::size_t, std::size_t> ask_cursor_position(const std::vector<char32_t>& chars, std::size_t cursor,
                                                        std::size_t width);

// Every key but Enter edits; Enter submits.
void handle_ask_key(App& app, const term::KeyEvent& key);
// Inserts at the cursor until the input is full; the rest is dropped.
void insert_ask_text(App& app, std::string_view text);
// The editor's text, trimmed, as a question on the one question road: screening, the
// profile and L1 run at once; the swarm wait and the provider run on a worker whose
// events the tick takes in.
void submit_question(App& app);
// Shows one of the road's events in the UI (the tick takes in chunks and flagged
// answers itself); false for an event it leaves to the caller.
bool apply_road_event(App& app, pipeline::RoadEvent& event);

}  // namespace kelvo::tui
