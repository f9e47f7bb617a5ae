#pragma once
// --snapshot: text renderings of five screens on an in-memory terminal of 110 x 30.
#include <string>

#include "tui/app.h"

namespace kelvo::tui {

inline constexpr std::uint16_t SNAPSHOT_WIDTH = 110;
inline constexpr std::uint16_t SNAPSHOT_HEIGHT = 30;
inline constexpr std::string_view SNAPSHOT_QUESTION = "How does distributed P2P inference work?";

// One frame of the App, row by row, trailing blanks removed, each row ended by a line feed.
std::string render_snapshot(App& app);
// The five screens with their headings: Search, Memory, Settings, the terms gate and
// the viewer after the sample question was submitted.
std::string snapshot_text(AppServices services = default_app_services());
// Prints snapshot_text to standard output.
void print_snapshot();

}  // namespace kelvo::tui
