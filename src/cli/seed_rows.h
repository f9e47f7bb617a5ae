#pragma once
// The built-in answer cache that `--seed` loads: developer questions with short
// Markdown answers, so the terminal UI and the question road have data to show and match.
#include <array>
#include <cstddef>
#include <string_view>

namespace kelvo::cli {

struct SeedRow {
  std::string_view question;  // one line ending with "?"
  std::string_view answer;    // Markdown
};

inline constexpr std::size_t SEED_ROW_COUNT = 120;

// In topic blocks, kept in this order: the seeded timestamps and similarities follow it.
extern const std::array<SeedRow, SEED_ROW_COUNT> SEED_ROWS;

}  // namespace kelvo::cli
