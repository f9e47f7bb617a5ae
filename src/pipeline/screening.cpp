/*
 * Each helper sanitises the raw text exactly as the store will before screening or redacting it,
 * so the detector, the safety patterns and redaction all see the joined-up text the store would
 * keep.
 */
#include "pipeline/screening.h"

#include "pipeline/content_safety.h"
#include "store/fingerprint.h"

namespace kelvo::pipeline {

ScreenedText screen_as_stored(std::string_view raw) {
  ScreenedText screened;
  screened.text = store::sanitize_terminal_text(raw);
  screened.dlp = dlp_detect(screened.text);
  screened.safety = check_content_safety(screened.text);
  return screened;
}

DlpVerdict dlp_detect_as_stored(std::string_view raw) { return dlp_detect(store::sanitize_terminal_text(raw)); }

std::string dlp_redact_as_stored(std::string_view raw) { return dlp_redact(store::sanitize_terminal_text(raw)); }

}  // namespace kelvo::pipeline
