// The built-in rows go into the store and into screens: each must come through the
// sanitiser unchanged and trip neither the data-loss detector nor the safety screen,
// or seeding would store text that the road itself would refuse or rewrite.
#include <gtest/gtest.h>

#include "cli/seed_rows.h"
#include "pipeline/content_safety.h"
#include "pipeline/dlp.h"
#include "store/fingerprint.h"

namespace kelvo::cli {
namespace {

TEST(SeedScreening, EveryRowPassesTheSanitiserAndBothScreens) {
  ASSERT_EQ(SEED_ROWS.size(), 120u);
  for (std::size_t i = 0; i < SEED_ROWS.size(); ++i) {
    const auto& [question, answer] = SEED_ROWS[i];
    for (const std::string_view text : {question, answer}) {
      SCOPED_TRACE("row " + std::to_string(i) + ": " + std::string(text.substr(0, 60)));
      EXPECT_EQ(store::sanitize_terminal_text(text), text);
      const auto dlp = pipeline::dlp_detect(text);
      EXPECT_FALSE(dlp.detected) << dlp.detector.value_or("");
      EXPECT_EQ(pipeline::dlp_redact(text), text);
      const auto flagged = pipeline::check_content_safety(text);
      EXPECT_FALSE(flagged) << *flagged;
    }
  }
}

}  // namespace
}  // namespace kelvo::cli
