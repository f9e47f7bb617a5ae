#pragma once
// Both screens applied to a text as the store will keep it. The store sanitises every
// text it keeps (store::sanitize_terminal_text), and the sanitiser joins what an
// escape sequence or a control character had split, so a key or a phrase broken up
// that way would pass a screen of the raw text and come back whole when stored.
// These helpers therefore sanitise first and screen or redact the result; callers
// keep the returned text and pass it on to the store.
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/dlp.h"

namespace kelvo::pipeline {

struct ScreenedText {
  std::string text;                        // the sanitised text that was screened
  DlpVerdict dlp;                          // dlp_detect of text
  std::optional<std::string_view> safety;  // check_content_safety of text
  bool flagged() const { return dlp.detected || safety.has_value(); }
};

// Sanitises, then runs the data-loss detector and the content-safety patterns.
ScreenedText screen_as_stored(std::string_view raw);

// Sanitises, then runs the data-loss detector only (the question road's refusal test).
DlpVerdict dlp_detect_as_stored(std::string_view raw);

// Sanitises, then redacts: the form in which a provider answer is stored.
std::string dlp_redact_as_stored(std::string_view raw);

}  // namespace kelvo::pipeline
