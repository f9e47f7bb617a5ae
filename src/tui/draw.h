#pragma once
// One whole frame of the terminal UI from the App's state: header, body (viewer or
// tab), the delete dialog and the footer. Drawing writes back only the sizes the key
// handlers page by, and the viewer's line cache.
#include <cstdint>
#include <string>

#include "store/records.h"
#include "term/buffer.h"

namespace kelvo::tui {

struct App;

void draw_ui(term::Buffer& buf, term::Rect area, App& app);

// A stored time in the layout of DATE_FORMATS at that index (out of range: the first).
std::string format_date_time(std::uint8_t date_format, const store::RecordTime& t);

// The SETTINGS body.
void draw_settings(term::Buffer& buf, term::Rect area, App& app);

}  // namespace kelvo::tui
