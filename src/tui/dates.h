#pragma once
// How stored times are shown: the four date layouts the settings offer.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/records.h"

namespace kelvo::tui {

inline constexpr std::array<std::string_view, 4> DATE_FORMATS = {"DD.MM.YYYY HH:MM", "YYYY-MM-DD HH:MM", "MM/DD/YYYY HH:MM",
                                                                 "YYYY/MM/DD HH:MM"};

// A stored time in the layout of DATE_FORMATS at that index (out of range: the first).
std::string format_date_time(std::uint8_t date_format, const store::RecordTime& t);

}  // namespace kelvo::tui
