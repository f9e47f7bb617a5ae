// The store's faults as the front ends meet them: through an SQLite VFS that fails a
// chosen kind of step, the daemon's intake, an ask in process, the daemon's ask, the
// quota trim, backup and restore each give a clear message, lose no row, and the
// intake's thread goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/daemon.h"
#include "cli/daemon_server.h"
#include "fake_provider.h"
#include "p2p/handle.h"
#include "p2p/test_records.h"
#include "pipeline/query.h"
#include "store/database.h"
#include "store/fault_vfs.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/test_rows.h"
#include "test_env.h"
#include "util/clock.h"
#include "test_store.h"
#include "wait.h"

namespace kelvo::cli {
namespace {

using store::test::FaultStep;
using store::test::FaultVfs;

struct Fault {
  const char* what;
  FaultStep step;
  int code;
  int times;           // negative: until cleared
  const char* text;    // what SQLite says, which the message must carry
};

// Persistent faults are cleared by the test; a write lock busy for a few tries is
// waited out by the busy timeout and costs nothing.
const Fault FAULTS[] = {
    {"disk full", FaultStep::Write, SQLITE_FULL, -1, "database or disk is full"},
    {"I/O error", FaultStep::Write, SQLITE_IOERR_WRITE, -1, "disk I/O error"},
    {"cannot open", FaultStep::Open, SQLITE_CANTOPEN, -1, "unable to open database file"},
    {"busy a moment", FaultStep::WriteLock, SQLITE_BUSY, 3, nullptr},
};

constexpr std::int64_t ROWS = 5;

std::string openai_content(std::string_view text) {
  return testing::sse_data(nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump());
}

p2p::SwarmInferenceMessage peer_record(int n) {
  return p2p::test::peer_record("How do I list open ports on Linux, take " + std::to_string(n) + "?",
                                "Run `ss -tlnp` for listening TCP sockets.");
}

class StoreFaultsTest : public kelvo::testing::TempHomeTest {
 protected:
  StoreFaultsTest() : path_(home() + "/kelvo.db"), vfs_(FaultVfs::install()) {
    env_.set("KELVO_DB", path_);
    env_.set("KELVO_SOCK", home() + "/d.sock");
    env_.set("KELVO_PROVIDER_ORIGIN", provider_.origin());
    env_.set("OPENAI_API_KEY", "sk-test-key");
    env_.set("OPENAI_MODEL", "gpt-4o-mini");
    auto opened = store::Store::open(path_);
    EXPECT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    store::meta_set(*kelvo::testing::home_store(), "terms_accepted", "true");
    for (int i = 0; i < ROWS; ++i)
      store::test::insert_row({.question = "kept question " + std::to_string(i), .content = "A kept answer, long enough."});
    std::filesystem::create_directories(home() + "/snapshots");
  }
  ~StoreFaultsTest() override { vfs_.clear(); }

  std::int64_t rows(const std::string& where = "1") {
    store::Database db = store::open_store(*kelvo::testing::home_store());
    return store::query_int64(db, "SELECT COUNT(*) FROM inferences WHERE " + where).value_or(-1);
  }
  void arm(const Fault& f) { vfs_.fail(f.step, f.code, 0, f.times); }
  // Clears the fault, which must have struck at least once.
  void disarm() {
    EXPECT_GT(vfs_.failures(), 0) << "the fault never struck";
    vfs_.clear();
  }
  static bool persistent(const Fault& f) { return f.times < 0; }

  std::string path_;
  FaultVfs& vfs_;
  store::StoreHandle store_;
  testing::FakeProvider provider_;
};

TEST_F(StoreFaultsTest, TheDaemonsIntakeRidesOutEachFault) {
  auto [handle, ends] = p2p::make_p2p_channels();
  const auto h = std::make_shared<p2p::P2pHandle>(std::move(handle));
  DaemonStop stop;
  store::OutageReporter outage("intake");
  ::testing::internal::CaptureStderr();
  std::thread intake([&] { swarm_ingest_loop(stop, h, store_, outage); });
  int n = 0;
  for (const Fault& f : FAULTS) {
    SCOPED_TRACE(f.what);
    arm(f);
    ends.received_inferences.send(peer_record(++n));
    if (persistent(f)) {
      ASSERT_TRUE(testing::wait_until([&] { return outage.in_outage(); }));
      EXPECT_NE(outage.last_error().find(f.text), std::string::npos) << outage.last_error();
      disarm();
    }
    // The record waited for the store and is stored once it answers; the thread goes on.
    ASSERT_TRUE(testing::wait_until([&] { return rows("is_swarm = 1") == n; }));
    if (!persistent(f)) disarm();
    EXPECT_EQ(rows("is_swarm = 0"), ROWS);
    EXPECT_TRUE(testing::wait_until([&] { return !outage.in_outage(); }));
  }
  stop.request();
  intake.join();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(StoreFaultsTest, AnAskInProcessAndThroughTheDaemonSaysWhatFailed) {
  int n = 0;
  for (const Fault& f : FAULTS) {
    SCOPED_TRACE(f.what);
    for (const bool daemon : {false, true}) {
      const std::string question = "How do I make a fault number " + std::to_string(++n) + " visible?";
      provider_.stream({openai_content("Look at the message the store gives, then act on it.")});
      arm(f);
      ::testing::internal::CaptureStderr();
      std::string answer, error, store_error;
      if (daemon) {
        const IpcResponse reply = answer_ipc_request(IpcAsk{question}, nullptr, store_);
        if (const auto* a = std::get_if<IpcAnswer>(&reply)) answer = a->content, store_error = a->store_error;
        else if (const auto* e = std::get_if<IpcError>(&reply)) error = e->message;
      } else {
        auto r = pipeline::run_query(question, nullptr, store_);
        if (r) answer = r->content, store_error = r->store_error;
        else error = r.error();
      }
      ::testing::internal::GetCapturedStderr();
      disarm();
      if (persistent(f)) {
        // Either the answer with the store's reason it was not kept, or the reason alone.
        const std::string& said = answer.empty() ? error : store_error;
        EXPECT_NE(said.find(f.text), std::string::npos) << "answer: " << answer << " error: " << error;
      } else {
        EXPECT_EQ(error, "");
        EXPECT_EQ(store_error, "");
        EXPECT_FALSE(answer.empty());
      }
      EXPECT_EQ(rows("question LIKE 'kept question %'"), ROWS);
    }
  }
}

TEST_F(StoreFaultsTest, TheQuotaTrimBackupAndRestoreSayWhatFailedAndLoseNothing) {
  store::CopyProgress made;
  auto snapshot = store_->backup(home() + "/snapshots", made);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const std::string snap = home() + "/snap.db";
  std::filesystem::rename(snapshot->path, snap);
  // A trim that finds the store twice its quota, whatever the file holds.
  store::QuotaHooks over = store::default_quota_hooks();
  over.file_size = [](const std::string&) { return 2 * store::MIN_QUOTA_BYTES; };
  over.bytes_in_use = [](sqlite3*, const std::string&) { return 2 * store::MIN_QUOTA_BYTES; };
  for (const Fault& f : FAULTS) {
    SCOPED_TRACE(f.what);
    if (!persistent(f)) continue;  // a moment's busy lock is waited out (the intake and ask cases)
    const auto said = [&](const std::string& message) {
      EXPECT_NE(message.find(f.text), std::string::npos) << message;
    };
    arm(f);
    if (auto trimmed = store_->enforce_quota(0, true, over); !trimmed) said(trimmed.error().message);
    disarm();
    EXPECT_EQ(rows(), ROWS) << "a trim that cannot write deletes nothing";

    arm(f);
    store::CopyProgress b;
    auto backed = store_->backup(home() + "/snapshots", b);
    disarm();
    ASSERT_FALSE(backed);
    said(backed.error().message);
    EXPECT_TRUE(std::filesystem::is_empty(home() + "/snapshots")) << "no partial snapshot";

    arm(f);
    store::CopyProgress r;
    auto restored = store_->restore(snap, r);
    disarm();
    ASSERT_FALSE(restored);
    said(restored.error().message);
    EXPECT_EQ(rows(), ROWS) << "the live store is unchanged";
  }
  store::CopyProgress r;
  ASSERT_TRUE(store_->restore(snap, r));
  EXPECT_EQ(rows(), ROWS);
}

}  // namespace
}  // namespace kelvo::cli
