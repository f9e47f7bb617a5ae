/*
 * Formats a stored time as one of four date layouts, chosen by the index of the date format
 * setting.
 */
#include "tui/dates.h"

#include <cstdio>

namespace kelvo::tui {

// Cases 1 to 3 follow DATE_FORMATS at the same index, and default covers both 0 and any
// out-of-range value. For example, day 5, month 3, hour 9 and minute 7 print in layout 0 as
// 05.03.<year> 09:07.
std::string format_date_time(std::uint8_t date_format, const store::RecordTime& t) {
  char out[64];
  // The fields are copied into unsigned values so that each one matches the %u conversions.
  const unsigned y = t.year, mo = t.month, d = t.day, h = t.hour, mi = t.minute;
  switch (date_format) {
    case 1: std::snprintf(out, sizeof out, "%u-%02u-%02u %02u:%02u", y, mo, d, h, mi); break;
    case 2: std::snprintf(out, sizeof out, "%02u/%02u/%u %02u:%02u", mo, d, y, h, mi); break;
    case 3: std::snprintf(out, sizeof out, "%u/%02u/%02u %02u:%02u", y, mo, d, h, mi); break;
    default: std::snprintf(out, sizeof out, "%02u.%02u.%u %02u:%02u", d, mo, y, h, mi); break;
  }
  return out;
}

}  // namespace kelvo::tui
