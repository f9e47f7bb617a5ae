#pragma once
// The data-loss detector: keeps credentials and payment-card numbers out of the
// shared memory. dlp_detect says whether a text holds any and which detector found
// it; dlp_redact replaces every finding by "[REDACTED_<name>]". A secret is found in the
// forms a paste gives it (paste_forms.h): with characters inside that show as nothing
// (zero-width spaces, soft hyphens), broken across lines by a wrap, in full-width
// letters, percent-encoded. Its mark covers exactly the characters it was pasted as,
// and what lies around it stays as it was.
//
// Screen the text as it will be stored: sanitise first (store::sanitize_terminal_text),
// then detect or redact, so that a key split by an escape sequence cannot slip past
// the screen and be rejoined by the sanitiser. screening.h offers that order in one call.
//
// Each pattern is compiled once per process, the first time a text may hold a match
// of it, and shared read-only by every thread; there is no set-up call.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/regex.h"

namespace kelvo::pipeline {

struct DlpDetector {
  Regex pattern;
  std::string_view name;
  // Bytes every match holds ("a|b": one of them), or empty: a short text without them
  // is not matched at all, so most questions never compile the pattern.
  std::string_view required;
};

struct DlpVerdict {
  bool detected = false;
  std::optional<std::string> detector;  // present exactly when detected
};

inline constexpr std::size_t DLP_DETECTOR_COUNT = 13;
inline constexpr std::string_view CARD_DETECTOR_NAME = "Credit Card Number";

// A candidate card number: a digit, 11 to 22 digits, blanks or hyphens, a digit.
inline constexpr std::string_view CARD_NUMBER_PATTERN = R"(\b(\d[\d\s\-]{11,22}\d)\b)";

// The ordered detectors; the first that matches names a finding. Built on first use.
class DlpDetectorList {
 public:
  const DlpDetector* begin() const;
  const DlpDetector* end() const { return begin() + DLP_DETECTOR_COUNT; }
  std::size_t size() const { return DLP_DETECTOR_COUNT; }
  const DlpDetector& operator[](std::size_t i) const { return begin()[i]; }
};
inline constexpr DlpDetectorList DLP_DETECTORS{};

// True when the candidate's ASCII digits number 13 to 19 and pass the Luhn test.
bool passes_card_test(std::string_view candidate);

DlpVerdict dlp_detect(std::string_view text);
std::string dlp_redact(std::string_view text);

}  // namespace kelvo::pipeline
