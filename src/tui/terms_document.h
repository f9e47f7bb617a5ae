#pragma once
// The built-in terms: their version and their Markdown text.
#include <string_view>

namespace kelvo::tui {

inline constexpr std::string_view TERMS_VERSION = "2.0.0";
extern const std::string_view TERMS_DOCUMENT;

}  // namespace kelvo::tui
