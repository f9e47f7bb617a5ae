#pragma once
// The local content-safety screen: a cheap first line that keeps answers giving
// operational help with serious harm out of the swarm. Six ordered categories, each a
// case-insensitive pattern of short phrase combinations; check_content_safety names the
// first category that matches anywhere in a text. Characters that show as nothing are
// looked past: a phrase reads the same with one inside a word or in a gap.
//
// Screen the text as it will be stored (sanitised first; see screening.h), so that an
// escape sequence cannot split a phrase that the sanitiser later joins.
//
// The patterns are compiled once per process on first use and shared read-only by
// every thread; there is no set-up call.
#include <cstddef>
#include <optional>
#include <string_view>

#include "pipeline/regex.h"

namespace kelvo::pipeline {

struct SafetyCategory {
  Regex pattern;
  std::string_view name;
};

inline constexpr std::size_t SAFETY_CATEGORY_COUNT = 6;

// The ordered categories, built on first use. A text is flagged as soon as one
// pattern matches anywhere in it; use flags() so that a matcher that gives up
// counts as a match.
class SafetyCategoryList {
 public:
  const SafetyCategory* begin() const;
  const SafetyCategory* end() const { return begin() + SAFETY_CATEGORY_COUNT; }
  std::size_t size() const { return SAFETY_CATEGORY_COUNT; }
  const SafetyCategory& operator[](std::size_t i) const { return begin()[i]; }
};
inline constexpr SafetyCategoryList SAFETY_CATEGORIES{};

// Whether one category flags the text; an error of the matcher flags it too.
bool flags(const SafetyCategory& category, std::string_view text);

// The name of the first category that flags the text, or none.
std::optional<std::string_view> check_content_safety(std::string_view text);

}  // namespace kelvo::pipeline
