// Backup and restore of a large store (100,000 answers of about 5 KB, some 500 MB;
// KELVO_BENCH_ROWS picks another count): the wall time of each through the store's
// API (on the UI's worker), set against what the sqlite3 shell's `.backup` and
// `.restore` do (the online copy in steps of 100 pages, no pause between them).
// The aims: a backup within 1.5x `.backup`; a restore, which rebuilds the store
// with every row checked and then swaps it in, within 3x `.restore`.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/sql.h"
#include "pipeline/screening_sweep.h"
#include "store/backup.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;

// KELVO_BENCH_ROWS overrides this in Fixture.
constexpr std::size_t DEFAULT_ROWS = 100'000;
constexpr std::size_t ANSWER_BYTES = 5'000;

const std::vector<std::string_view> WORDS = {
    "the", "a", "to", "of", "and", "in", "is", "it", "for", "on", "with", "as", "that", "this", "how", "you",
    "can", "use", "run", "function", "value", "returns", "string", "database", "query", "index", "server",
    "client", "request", "memory", "thread", "process", "file", "system", "network", "performance", "test",
    "configuration", "option", "default", "variable", "method", "class", "object", "array", "list", "map"};

// Appends words and spaces until out reaches size, then cuts to exactly size. With size 40 the
// text may end mid-word or on a space.
std::string text(std::mt19937& rng, std::size_t size) {
  std::uniform_int_distribution<std::size_t> pick(0, WORDS.size() - 1);
  std::string out;
  while (out.size() < size) {
    out += WORDS[pick(rng)];
    out += ' ';
  }
  out.resize(size);
  return out;
}

// One temporary directory holds the live store and a snapshots folder. HOME and KELVO_DB point
// there before fill, so every store call in the benchmarks works on this store.
struct Fixture {
  std::string dir, live, snapshots;
  std::size_t rows = DEFAULT_ROWS;

  Fixture() {
    // std::stoul throws on text that is not a number.
    if (const char* n = std::getenv("KELVO_BENCH_ROWS")) rows = std::stoul(n);
    char tmpl[] = "/tmp/kelvo-backup-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    live = dir + "/kelvo.db";
    snapshots = dir + "/snapshots";
    std::filesystem::create_directories(snapshots);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("KELVO_DB", live.c_str(), 1);
    fill();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // Inserts rows in one transaction. Each question starts with its row index, and timestamps rise
  // by one second per row. The final checkpoint empties the log, so the live file holds every row
  // before the shell copies read it.
  void fill() {
    auto db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    std::mt19937 rng(7);
    store::exec(db, "BEGIN");
    store::Statement st(db, "INSERT INTO inferences (timestamp, similarity, question, content, simhash, provider, model, "
                            "content_hash) VALUES (?1, 100, ?2, ?3, ?4, 'OpenAI', 'gpt-4o', ?5)");
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string q = "question " + std::to_string(i) + " " + text(rng, 40);
      const std::string c = text(rng, ANSWER_BYTES);
      st.reset();
      st.bind(1, static_cast<std::int64_t>(1'700'000'000 + i))
          .bind(2, q)
          .bind(3, c)
          .bind(4, static_cast<std::int64_t>(store::simhash64(q)))
          .bind(5, store::compute_content_hash(q, c, "OpenAI", "gpt-4o"));
      st.run();
    }
    store::exec(db, "COMMIT");
    store::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
};

// Built on first use, which is before the timed loop of the first benchmark. So the fill never
// counts in a measurement, and the directory is removed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The sqlite3 shell's online copy: steps of 100 pages until done, no pause.
void shell_copy(sqlite3* to, sqlite3* from) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  int rc;
  while ((rc = sqlite3_backup_step(b, 100)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
  }
  sqlite3_backup_finish(b);
}

// `sqlite3 kelvo.db ".backup plain.db"`.
void BM_ShellBackup(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Removed first so each run writes a new file rather than overwriting one.
    const std::string target = f.dir + "/plain.db";
    std::filesystem::remove(target);
    sqlite3 *from = nullptr, *to = nullptr;
    sqlite3_open_v2(f.live.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    shell_copy(to, from);
    sqlite3_close_v2(to);
    sqlite3_close_v2(from);
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(target)) / 1e6;
  }
}

// `sqlite3 kelvo.db ".restore plain.db"`, of the copy the shell's backup made.
void BM_ShellRestore(benchmark::State& state) {
  auto& f = fixture();
  // Relies on BM_ShellBackup, which is registered earlier and so runs first, having left plain.db
  // behind.
  const std::string source = f.dir + "/plain.db";
  for (auto _ : state) {
    sqlite3 *from = nullptr, *to = nullptr;
    sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(f.live.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr);
    shell_copy(to, from);
    // Checkpoints so the copied pages reach the main file inside the timed run, as a restore into
    // a WAL store needs.
    sqlite3_exec(to, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close_v2(to);
    sqlite3_close_v2(from);
  }
}

void BM_Backup(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Empties the folder so only one snapshot remains, and BM_Restore uses it.
    for (const auto& e : std::filesystem::directory_iterator(f.snapshots)) std::filesystem::remove(e.path());
    store::CopyProgress progress;
    const auto out = store::backup_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), f.snapshots, progress);
    if (!out) state.SkipWithError(out.error().c_str());
  }
}

void BM_Restore(benchmark::State& state) {
  auto& f = fixture();
  std::string snapshot;
  // Takes the last entry listed, or makes a snapshot if the folder is empty. A failed backup
  // leaves an empty path.
  for (const auto& e : std::filesystem::directory_iterator(f.snapshots)) snapshot = e.path().string();
  if (snapshot.empty()) {
    store::CopyProgress progress;
    snapshot = store::backup_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), f.snapshots, progress).value_or(store::BackupReport{}).path;
  }
  for (auto _ : state) {
    // The wall time of each phase, from the progress the restore publishes.
    double phase_ms[4] = {0, 0, 0, 0};
    auto last = Clock::now();
    store::CopyPhase phase = store::CopyPhase::Checking;
    store::CopyProgress progress;
    // Charges the time since the previous step to the phase that was current, then switches to the
    // phase now published. For example, steps at 10 ms and 50 ms, the first publishing the row
    // phase, charge 10 ms to checking and 40 ms to rows.
    progress.on_step = [&](const store::CopyProgress& p) {
      const auto now = Clock::now();
      phase_ms[static_cast<int>(phase)] += std::chrono::duration<double, std::milli>(now - last).count();
      last = now;
      phase = p.phase.load();
    };
    const auto n = store::restore_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), snapshot, progress, pipeline::purge_unsafe_records);
    // Time after the last published step goes to the final phase.
    phase_ms[static_cast<int>(phase)] += std::chrono::duration<double, std::milli>(Clock::now() - last).count();
    state.counters["check_ms"] = phase_ms[0];
    state.counters["rows_ms"] = phase_ms[1];
    state.counters["sweep_ms"] = phase_ms[2];
    state.counters["swap_ms"] = phase_ms[3];
    if (!n) state.SkipWithError(n.error().c_str());
    else state.counters["rows"] = static_cast<double>(n->restored);
  }
}

// Each run takes long enough that a single wall-clock iteration is measured.
BENCHMARK(BM_ShellBackup)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ShellRestore)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
