// A store that refuses writes: each action of the UI that writes says so in the viewer
// and the UI goes on with what the store still holds.
#include <gtest/gtest.h>

#include <functional>

#include "store/database.h"
#include "store/memory_page.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "tui/app.h"
#include "tui/app_probe.h"
#include "test_store.h"

namespace kelvo::tui {
namespace {

class StoreErrorsTest : public testing::TempHomeTest {};

TEST_F(StoreErrorsTest, FailedWritesAreShownAndTheUiGoesOn) {
  store::test::insert_row({.question = "how do pipes work", .author = "12D3KooWPeer"});
  {
    // The TRUNCATE checkpoint moves the row out of the write-ahead log into the database file, so
    // the read-only handle opened below can see it.
    auto db = store::open_store(*kelvo::testing::home_store());
    store::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // The stored row is read back so both delete cases act on the record exactly as the store holds
  // it.
  const auto rows = store::memory_page(*kelvo::testing::home_store(), 0, 1, 1);
  ASSERT_TRUE(rows && rows->size() == 1);
  const store::InferenceRecord record = rows->front();
  // The UI's store, opened read-only.
  const store::StoreHandle read_only = store::Store::at("file:" + store::resolve_database_path() + "?mode=ro");
  // Each case gives its name for the trace, the action to run, and the heading the viewer's
  // content must start with.
  const struct {
    const char* name;
    std::function<void(App&)> act;
    std::string title;
  } cases[] = {
      {"delete", [&](App& app) { AppProbe::delete_record(app, record, false); }, "# Delete Failed\n"},
      {"delete and ban", [&](App& app) { AppProbe::delete_record(app, record, true); }, "# Delete Failed\n"},
      {"purge", [](App& app) { AppProbe::confirm_purge(app, ConfirmDialog{"", "", 2}); }, "# Purge Failed\n"},
      {"sharding switch", [](App& app) { AppProbe::confirm_purge(app, ConfirmDialog{"", "", 1}); }, "# Purge Failed\n"},
      {"provider", [](App& app) { AppProbe::set_active_provider(app, 1); }, "# Setting Not Saved\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh App on the read-only store, so a failure in one case cannot change
    // how the next one starts.
    App app;
    AppProbe::store(app) = read_only;
    AppProbe::tab(app) = Tab::Memory;
    AppProbe::reload_memory_list(app);
    ASSERT_EQ(AppProbe::memory(app).total(), 1u);
    c.act(app);
    // Store work is settled first, so the viewer holds the final result before its content is
    // checked.
    ASSERT_TRUE(AppProbe::settle_store_work(app));
    ASSERT_TRUE(AppProbe::viewer(app));
    EXPECT_TRUE(AppProbe::viewer(app)->content().starts_with(c.title)) << AppProbe::viewer(app)->content();
    // The store's own error text reaches the viewer; a SQLite write on a read-only connection
    // reports "readonly".
    EXPECT_NE(AppProbe::viewer(app)->content().find("readonly"), std::string::npos) << AppProbe::viewer(app)->content();
    // The answer is still there and still listed.
    AppProbe::viewer(app).reset();
    // Reloading after the failure shows the row was neither removed nor hidden.
    AppProbe::reload_memory_list(app);
    EXPECT_EQ(AppProbe::memory(app).total(), 1u);
  }
}

}  // namespace
}  // namespace kelvo::tui
