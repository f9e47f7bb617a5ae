#pragma once
// The ASK tab's editor: at most 80 characters, wrapped by display width, and the
// submission of its text as a question.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// The question road: the editor's text, trimmed, as a question: the data-loss screen,
// the profile, L1, then a swarm query for the tick to send, else the provider.
void submit_question(App& app);
// Starts the provider's stream into a new viewer, or shows why it cannot.
void ask_cloud_provider(App& app, const std::string& question, std::uint64_t simhash);
// The terminal UI's request id: the wall clock in nanoseconds, lower-case hexadecimal.
std::string ui_request_id(std::int64_t unix_nanos);

}  // namespace kelvo::tui
