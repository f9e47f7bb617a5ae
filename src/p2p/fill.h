/*
 * Turns strings and integers into text and puts them, in order, in place of each "{}" in a
 * pattern.
 */
#pragma once
// Log lines with "{}" placeholders filled in order (g++ 12 has no std::format).
#include <concepts>
#include <string>
#include <string_view>

namespace kelvo::p2p {

inline std::string as_text(std::string_view s) { return std::string(s); }
inline std::string as_text(const std::string& s) { return s; }
inline std::string as_text(const char* s) { return s; }
template <std::integral T>
std::string as_text(T v) {
  return std::to_string(v);
}

template <class... Args>
std::string fill(std::string_view pattern, const Args&... args) {
  // The empty first entry keeps the array valid when there are no arguments, so real arguments
  // start at index 1.
  const std::string parts[] = {std::string(), as_text(args)...};
  std::string out;
  std::size_t next = 1;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Once the arguments run out, "{}" stays as written: fill("{}-{}", 7) gives "7-{}". Surplus
    // arguments are ignored.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args) + 1) {
      out += parts[next++];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace kelvo::p2p
