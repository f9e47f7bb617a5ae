#pragma once
// Splits of a rectangle into rows or columns by length, minimum and fill constraints.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "term/buffer.h"

namespace kelvo::term {

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Fill };
  Kind kind;
  std::uint16_t value;

  static Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  static Constraint fill(std::uint16_t weight) { return {Kind::Fill, weight}; }
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

// One part per constraint, in order, tiling the area along the direction:
// - every Length and Min part first gets its value; when they do not all fit, parts
//   are cut from the last one backwards (what comes first stays visible);
// - the room left over goes to the Fill parts by weight (the earlier parts take the
//   rounding remainder), or, without Fill parts, to the Min parts in equal shares
//   (again earlier first), or else it stays unused after the last part.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints);
inline std::vector<Rect> split(Rect area, Direction direction, std::initializer_list<Constraint> constraints) {
  return split(area, direction, std::span<const Constraint>(constraints.begin(), constraints.size()));
}
inline std::vector<Rect> vertical(Rect area, std::initializer_list<Constraint> c) { return split(area, Direction::Vertical, c); }
inline std::vector<Rect> horizontal(Rect area, std::initializer_list<Constraint> c) { return split(area, Direction::Horizontal, c); }

}  // namespace kelvo::term
