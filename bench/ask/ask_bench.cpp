// Two jobs for bench/ask.sh, in one binary so `bench/run` can also call it bare:
//   ask_bench --make-store <rows> <question-file>
//     fills the store of the current HOME with <rows> answers shaped like real ones
//     (about 4 kB of Markdown each), lets one open backfill their content hashes, and
//     writes one stored question to <question-file> for the timed `kelvo ask`;
//   ask_bench --print-question
//     prints the question of the first stored row (for the seeded store);
//   ask_bench --print-questions <n>
//     prints the questions of n rows spread over the store, one a line (the asks that
//     age a store in bench/ask.sh);
//   ask_bench --fill-profile <question>
//     fills the profile of the current HOME's store to its limit: <question> and the
//     fingerprints of other questions asked earlier, as a user's profile is after a
//     while, then recomputes the localities once;
//   ask_bench --concurrent <kelvo> <rows> <asks> [gap ms]
//     many `kelvo ask` processes at once against a loopback provider (concurrency.cpp);
//   ask_bench --steps <question>
//     times the store steps of one cached question on the current HOME's store;
//   ask_bench [benchmark flags]
//     times ensure_schema on an up-to-date database, which every store operation runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/lookup.h"
#include "store/profile.h"
#include "store/sql.h"
#include "answers.h"

namespace {

using namespace kelvo;
using bench::make_content;
using bench::make_question;

constexpr std::size_t CONTENT_BYTES = 4000;

int make_store(long rows, const char* question_file) {
  std::mt19937_64 rng(20260120);
  std::string asked;
  {
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    if (!store::exec(db.get(), "BEGIN IMMEDIATE") || !store::exec(db.get(), "DELETE FROM inferences")) return 1;
    store::Statement insert(db.get(),
                            "INSERT INTO inferences (timestamp, similarity, question, content, simhash, provider, model) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!insert.ok()) return 1;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (long i = 0; i < rows; ++i) {
      const std::string q = make_question(rng);
      const std::string c = make_content(rng, CONTENT_BYTES);
      if (i == rows / 2) asked = q;
      insert.reset();
      insert.bind(1, now - static_cast<std::int64_t>(rng() % 31'536'000))
          .bind(2, 70.0 + static_cast<double>(rng() % 2900) / 100.0)
          .bind(3, q)
          .bind(4, c)
          .bind(5, static_cast<std::int64_t>(store::simhash64(q)))
          .bind(6, std::string_view("OpenAI"))
          .bind(7, std::string_view("gpt-4o"));
      if (insert.step() != SQLITE_DONE) return 1;
    }
    if (!store::exec(db.get(), "COMMIT")) return 1;
  }
  { store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path())); }  // backfills the content hashes
  std::ofstream(question_file) << asked;
  return 0;
}

int fill_profile(const std::string& asked) {
  std::mt19937_64 rng(20260121);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  {
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    if (!store::exec(db.get(), "DELETE FROM profile")) return 1;
    store::Statement up(db.get(), "INSERT OR IGNORE INTO profile (simhash, last_used) VALUES (?1, ?2)");
    if (!up.ok()) return 1;
    std::int64_t filled = 0;
    for (std::int64_t age = 0; filled < store::PROFILE_LIMIT; ++age) {
      const std::uint64_t fp = store::simhash64(age == 0 ? asked : make_question(rng));
      if (fp == 0) continue;
      up.reset();
      up.bind(1, static_cast<std::int64_t>(fp)).bind(2, now - 60 * age);
      if (up.step() != SQLITE_DONE) return 1;
      filled += sqlite3_changes(db.get());
    }
  }
  store::recompute_locality(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
  return store::load_profile_simhashes(*kelvo::store::Store::at(kelvo::store::resolve_database_path())).size() == static_cast<std::size_t>(store::PROFILE_LIMIT) ? 0 : 1;
}

std::string temp_home() {
  char dir[] = "/tmp/kelvo-bench-schema-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  return dir;
}

void BM_ensure_schema_up_to_date(benchmark::State& state) {
  store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));  // creates and migrates once
  for (auto _ : state) store::ensure_schema(db);
}
BENCHMARK(BM_ensure_schema_up_to_date)->Unit(benchmark::kMicrosecond);

void BM_open_store(benchmark::State& state) {
  for (auto _ : state) {
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    benchmark::DoNotOptimize(db.get());
  }
}
BENCHMARK(BM_open_store)->Unit(benchmark::kMicrosecond);

}  // namespace

// The many-processes run (concurrency.cpp); argv[0] is its first argument.
int run_concurrency(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--concurrent") return run_concurrency(argc - 1, argv + 1);
  if (argc >= 2 && std::string_view(argv[1]) == "--make-store") {
    if (argc != 4) {
      std::fprintf(stderr, "usage: ask_bench --make-store <rows> <question-file>\n");
      return 2;
    }
    return make_store(std::atol(argv[2]), argv[3]);
  }
  if (argc == 3 && std::string_view(argv[1]) == "--steps") {
    using Clock = std::chrono::steady_clock;
    const std::string q = argv[2];
    auto time_ms = [](auto&& f) {
      double best = 1e9;
      for (int i = 0; i < 15; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      return best;
    };
    // The store resolved once, as a front end does: the timings are of the opens alone.
    const store::StoreHandle here = store::Store::at(store::resolve_database_path());
    std::printf("   open_store          %7.2f ms\n", time_ms([&] { store::Database db = store::open_store(*here); }));
    for (const char* sql : {"SELECT id, simhash, locality FROM inferences", "SELECT id, simhash FROM inferences"}) {
      std::printf("   %-36s %7.2f ms\n", sql, time_ms([&] {
        store::Database db = store::open_store(*here);
        store::Statement st(db.get(), sql);
        std::int64_t sum = 0;
        while (st.step() == SQLITE_ROW) sum += st.column_int64(0);
        benchmark::DoNotOptimize(sum);
      }));
    }
    std::printf("   recompute_locality  %7.2f ms\n", time_ms([] { store::recompute_locality(*kelvo::store::Store::at(kelvo::store::resolve_database_path())); }));
    std::printf("   find_cached_answer  %7.2f ms\n",
                time_ms([&] { benchmark::DoNotOptimize(store::find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), q, std::nullopt, 85.0f)); }));
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--fill-profile") return fill_profile(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--print-questions") {
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    const auto rows = store::query_int64(db.get(), "SELECT COUNT(*) FROM inferences").value_or(0);
    const long n = std::max(1L, std::atol(argv[2]));
    store::Statement st(db.get(), "SELECT question FROM inferences WHERE id % ?1 = 0 ORDER BY id LIMIT ?2");
    st.bind(1, std::max<std::int64_t>(1, rows / n)).bind(2, static_cast<std::int64_t>(n));
    while (st.step() == SQLITE_ROW) std::printf("%s\n", st.column_text(0).c_str());
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--print-question") {
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    store::Statement st(db.get(), "SELECT question FROM inferences ORDER BY id LIMIT 1");
    if (st.step() != SQLITE_ROW) return 1;
    std::printf("%s\n", st.column_text(0).c_str());
    return 0;
  }
  const std::string home = temp_home();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("KELVO_DB");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + home + "'").c_str());
  return 0;
}
