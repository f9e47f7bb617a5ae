/*
 * Lays constraints out along the area's height or width. First, Length and Min parts get their
 * values and Fill parts get 0. Overflow is cut from the back, and the spare space goes to Fill
 * parts by weight, or else to Min parts equally. Finally, the rectangles are placed end to end
 * from the area's start.
 */
#include "term/layout.h"

#include <algorithm>

namespace kelvo::term {

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
  const bool vertical = direction == Direction::Vertical;
  const std::uint32_t total = vertical ? area.height : area.width;
  const std::size_t n = constraints.size();
  std::vector<std::uint32_t> size(n, 0);
  std::uint32_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (constraints[i].kind != Constraint::Kind::Fill) size[i] = constraints[i].value;
    used += size[i];
  }
  // Too little room: cut from the end.
  for (std::size_t i = n; i-- > 0 && used > total;) {
    const std::uint32_t cut = std::min(size[i], used - total);
    size[i] -= cut;
    used -= cut;
  }
  std::uint32_t spare = total - used;
  auto share_out = [&](Constraint::Kind kind, bool weighted) {
    std::uint64_t weights = 0;
    for (const auto& c : constraints)
      if (c.kind == kind) weights += weighted ? c.value : 1;
    if (weights == 0) return false;
    // Cumulative shares: each part ends at the rounded-up share of the weight so far,
    // so the earlier parts take the remainder and the sizes add up exactly.
    std::uint64_t seen = 0;
    std::uint32_t given = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (constraints[i].kind != kind) continue;
      seen += weighted ? constraints[i].value : 1;
      // Spare 3 with fill weights 1 and 1: the first part ends at ceil(3·1/2) = 2 and the second
      // at ceil(3·2/2) = 3, giving sizes 2 and 1.
      const auto upto = static_cast<std::uint32_t>((std::uint64_t{spare} * seen + weights - 1) / weights);
      size[i] += upto - given;
      given = upto;
    }
    return true;
  };
  // When every Fill weight is 0, or no Fill exists, Min parts share the spare equally, whatever
  // their values.
  if (spare > 0 && !share_out(Constraint::Kind::Fill, true)) share_out(Constraint::Kind::Min, false);

  std::vector<Rect> out;
  out.reserve(n);
  std::uint32_t pos = vertical ? area.y : area.x;
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = static_cast<std::uint16_t>(pos);
    const auto s = static_cast<std::uint16_t>(size[i]);
    out.push_back(vertical ? Rect{area.x, p, area.width, s} : Rect{p, area.y, s, area.height});
    pos += size[i];
  }
  return out;
}

}  // namespace kelvo::term
