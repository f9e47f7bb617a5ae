// The L1 lookup on stores of 1,000, 10,000, 100,000 and 300,000 answers (about 4 kB each, one in
// a hundred near 128 kB): find_cached_answer and best_local_answer for questions that
// hit and that miss, against two plain versions: a fair one (the same SQL order and
// rules, narrow columns, the question's fingerprint and matcher made once) and the
// literal one that reads every row whole. All must return the same record for every
// question; the run fails otherwise. Each lookup is shown beside its floor: opening the
// store and reading every page of the fingerprint index.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "literal.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/lookup.h"
#include "store/sql.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;

// Every lookup, plain version and floor treats a fingerprint as near only when simhash_similarity
// reaches this value.
constexpr float THRESHOLD = 85.0f;  // the default hit rate
// Each store gets this many questions of each kind, and every benchmark loop cycles its index
// modulo this, so 5 * QUERIES iterations ask each question five times.
constexpr int QUERIES = 12;         // per kind (hit, miss)

// Two or three syllables, since rng() % 2 is 0 or 1; for example "ka" then "lo" gives "kalo".
std::string make_word(std::mt19937_64& rng, const std::vector<std::string>& syllables) {
  std::string w;
  const int n = 2 + static_cast<int>(rng() % 2);
  for (int i = 0; i < n; ++i) w += syllables[rng() % syllables.size()];
  return w;
}

// A fixed word list: the same seed gives the same words on every run, because mt19937_64's output
// is fixed by the standard.
struct Vocabulary {
  std::vector<std::string> words;
  Vocabulary(std::uint64_t seed, std::vector<std::string> syllables, int count) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < count; ++i) words.push_back(make_word(rng, syllables));
  }
  // Needs a non-empty list; the index is rng() modulo the word count.
  const std::string& pick(std::mt19937_64& rng) const { return words[rng() % words.size()]; }
};

// Seed 1 and these syllables feed the stored questions and the answer text pool.
const Vocabulary& stored_words() {
  static const Vocabulary v(1, {"ka", "lo", "mi", "nu", "pe", "ra", "si", "to", "ve", "zu", "dre", "qua", "sto"}, 3000);
  return v;
}
// Its syllables share none with stored_words', which is how the miss questions get words never
// stored.
const Vocabulary& fresh_words() {
  static const Vocabulary v(2, {"bax", "cor", "dun", "fel", "gim", "hob", "jy", "wex", "yol"}, 3000);
  return v;
}

// Each template has exactly four %s, filled from four picks; a word has at most three syllables of
// up to three letters, so the 512-byte buffer never truncates.
std::string make_question(std::mt19937_64& rng, const Vocabulary& v) {
  static const char* TEMPLATES[] = {"How do I %s the %s %s with %s?", "What is the difference between %s and %s %s in %s?",
                                    "Why does %s %s fail when %s is %s?", "Explain %s %s for %s %s users"};
  const char* t = TEMPLATES[rng() % 4];
  char buf[512];
  std::snprintf(buf, sizeof buf, t, v.pick(rng).c_str(), v.pick(rng).c_str(), v.pick(rng).c_str(), v.pick(rng).c_str());
  return buf;
}

// hit_questions and miss_questions go to find_cached_answer; peer_hits and peer_misses are
// fingerprints for best_local_answer.
struct Store {
  std::string path;
  std::vector<std::string> hit_questions;   // own, complete, live rows, reworded in case and spacing
  std::vector<std::string> miss_questions;  // same shapes, words never stored
  std::vector<std::uint64_t> peer_hits, peer_misses;
};

// A non-empty KELVO_BENCH_DIR wins over the /tmp default; mkdir's result is ignored, so a
// directory that already exists is fine.
std::string bench_dir() {
  const char* d = std::getenv("KELVO_BENCH_DIR");
  std::string dir = d && *d ? d : "/tmp/kelvo-bench-l1";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// Builds the store once and keeps it (rebuilt when the file is missing); the questions
// come from the same seed, so they are the same on every run.
Store make_store(int rows) {
  Store s;
  // One file per row count, so each size is built once and then reused.
  s.path = bench_dir() + "/store-" + std::to_string(rows) + "-v1.db";
  // Seeding with the row count makes every size's data repeatable. The pool and the meta are drawn
  // before any build-only draw, so a reused file still matches the questions made here.
  std::mt19937_64 rng(static_cast<std::uint64_t>(rows));
  // The pool grows to at least 300,000 characters, with about one word in twelve ending a
  // paragraph. It must exceed 128,000 for the offset below.
  std::string pool;
  while (pool.size() < 300'000) pool += stored_words().pick(rng) + (rng() % 12 == 0 ? ".\n\n" : " ");

  struct Meta {
    std::string question;
    bool own, complete;
  };
  std::vector<Meta> meta;
  meta.reserve(rows);
  for (int i = 0; i < rows; ++i) {
    // About four rows in five are own (rng() % 5 != 0) and 49 in 50 are complete. A braced list is
    // evaluated left to right, so the draws happen in a fixed order.
    Meta m{make_question(rng, stored_words()), rng() % 5 != 0, rng() % 50 != 0};
    meta.push_back(std::move(m));
  }
  struct stat st {};
  const bool have = ::stat(s.path.c_str(), &st) == 0;
  ::setenv("KELVO_DB", s.path.c_str(), 1);
  // A file that exists is reused without rebuilding.
  if (!have) {
    const auto t0 = Clock::now();
    // KELVO_DB was set to s.path just above; every open in this file goes through
    // resolve_database_path after that variable has been set.
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    // All the inserts share one transaction, committed after the loop.
    store::exec(db, "BEGIN");
    store::Statement ins(db,
                         "INSERT INTO inferences (timestamp, similarity, question, content, simhash, provider, model, "
                         "content_hash, is_swarm, locality, is_truncated, publish_candidate, author_peer_id) "
                         "VALUES (?1, 100.0, ?2, ?3, ?4, 'OpenAI', 'gpt-4o', ?5, ?6, ?7, ?8, ?9, ?10)");
    for (int i = 0; i < rows; ++i) {
      // Rows where i % 100 == 37 (37, 137, ...) get 127,000 to 127,999 characters, one in a
      // hundred; the rest get 3,500 to 4,499.
      const std::size_t len = i % 100 == 37 ? 127'000 + rng() % 1'000 : 3'500 + rng() % 1'000;
      // The start leaves at least 128,000 characters after it, so every substr below gets its full
      // length.
      const std::size_t at = rng() % (pool.size() - 128'000);
      const std::string content = pool.substr(at, len);
      const Meta& m = meta[i];
      const std::string hash = store::compute_content_hash(m.question, content, "OpenAI", "gpt-4o");
      ins.reset();
      // Timestamps step 60 s per row, so newer rows have larger i. is_swarm is !own, and
      // is_truncated is !complete. Locality is rng() % 65 times 1.5625, which runs from 0 to 100
      // (64 * 1.5625). Own rows get an empty author.
      ins.bind(1, std::int64_t{1'700'000'000} + i * 60)
          .bind(2, std::string_view(m.question))
          .bind(3, std::string_view(content))
          .bind(4, static_cast<std::int64_t>(store::simhash64(m.question)))
          .bind(5, std::string_view(hash))
          .bind(6, std::int64_t{!m.own})
          .bind(7, static_cast<double>(rng() % 65) * 1.5625)
          .bind(8, std::int64_t{!m.complete})
          .bind(9, std::int64_t{m.own})
          .bind(10, std::string_view(m.own ? "" : "12D3KooWBenchPeer"));
      ins.run();
      // Rows 5, 102, 199, ... are tombstoned by their content hash, so the LIVE filter hides them
      // from every lookup.
      if (i % 97 == 5) {
        store::Statement tomb(db, "INSERT OR IGNORE INTO tombstones VALUES (?1, 0, 1, 'bench')");
        tomb.bind(1, std::string_view(hash));
        tomb.run();
      }
    }
    store::exec(db, "COMMIT");
    // Moves the write-ahead log into the database file and empties the log, so later opens find it
    // all in the main file.
    store::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("built %d rows in %.1f s\n", rows, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Hits: stored own questions that the plain version finds, reworded.
  std::mt19937_64 pick(99);
  // The fixed seed 99 gives the same picks each run. Tombstoned and truncated rows are skipped,
  // and the same row may be picked twice.
  while (static_cast<int>(s.hit_questions.size()) < QUERIES) {
    const int i = static_cast<int>(pick() % rows);
    if (i % 97 == 5 || !meta[i].complete) continue;
    std::string q = meta[i].question;
    // A lowercase first letter and white space at both ends; verify requires the store version to
    // agree with the plain one, which trims white space before matching.
    q[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(q[0])));
    q.insert(0, "  ");
    q.push_back('\n');
    s.hit_questions.push_back(std::move(q));
    // The newest 400 rows hold at most 400 own rows, so each one taken here lies inside the 500
    // newest own live rows that the peer lookup scans.
    if (meta[i].own && rows - i <= 400) s.peer_hits.push_back(store::simhash64(meta[i].question));
  }
  // Peer hits come from the newest own rows, where the window of 500 looks.
  for (int i = rows - 1; static_cast<int>(s.peer_hits.size()) < QUERIES && i >= 0; --i)
    if (meta[i].own && meta[i].complete && i % 97 != 5) s.peer_hits.push_back(store::simhash64(meta[i].question));
  // Seed 7 over fresh words; the peer misses are raw 64-bit draws, not fingerprints of any text.
  std::mt19937_64 fresh(7);
  for (int i = 0; i < QUERIES; ++i) {
    s.miss_questions.push_back(make_question(fresh, fresh_words()));
    // A query about another topic altogether: its fingerprint shares nothing in particular.
    s.peer_misses.push_back(fresh());
  }
  return s;
}

// Keyed by label plus "/rows". A key never filled reads as an empty vector, whose median is 0.
std::map<std::string, std::vector<double>> samples;  // milliseconds per call

template <class F>
auto timed(const std::string& key, F&& f) {
  const auto t0 = Clock::now();
  auto r = f();
  samples[key].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return r;
}

// Takes its own copy and sorts it. An odd count gives the middle value, and an even count the mean
// of the two middle ones: {1, 2, 3, 4} gives 2.5. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both absent, or both present and equal by InferenceRecord's ==.
bool same(const std::optional<store::InferenceRecord>& a, const std::optional<store::InferenceRecord>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Runs the plain version once per question (timing it) and checks the store's answer.
bool verify(int rows, const Store& s, bool fast) {
  bool ok = true;
  // Counts the present store answers per label; only the fair labels are printed.
  std::map<std::string, int> answered;
  const std::string n = "/" + std::to_string(rows);
  // a is the store version's answer and b the plain version's; any difference clears ok and is
  // printed, and the loop goes on.
  auto check = [&](const char* what, const auto& a, const auto& b, int i) {
    if (!same(a, b)) {
      std::fprintf(stderr, "MISMATCH %s #%d at %d rows\n", what, i, rows);
      ok = false;
    }
    answered[what] += a.has_value();
  };
  for (int i = 0; i < QUERIES; ++i) {
    const auto& hq = s.hit_questions[i];
    const auto& mq = s.miss_questions[i];
    // Only the plain version is timed here; the store version's timings come from the registered
    // benchmarks.
    check("fair find hit", store::find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), hq, std::nullopt, THRESHOLD),
          timed("fair find hit" + n, [&] { return bench::fair_find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), hq, std::nullopt, THRESHOLD); }), i);
    check("fair find miss", store::find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), mq, std::nullopt, THRESHOLD),
          timed("fair find miss" + n, [&] { return bench::fair_find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), mq, std::nullopt, THRESHOLD); }), i);
    check("fair peer hit", store::best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s.peer_hits[i], THRESHOLD),
          timed("fair peer hit" + n, [&] { return bench::fair_best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s.peer_hits[i], THRESHOLD); }), i);
    check("fair peer miss", store::best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s.peer_misses[i], THRESHOLD),
          timed("fair peer miss" + n, [&] { return bench::fair_best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s.peer_misses[i], THRESHOLD); }), i);
    // In fast mode only the fair version is compared.
    if (fast) continue;
    check("find hit", store::find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), hq, std::nullopt, THRESHOLD),
          timed("literal find hit" + n, [&] { return bench::literal_find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), hq, std::nullopt, THRESHOLD); }), i);
    check("find miss", store::find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), mq, std::nullopt, THRESHOLD),
          timed("literal find miss" + n, [&] { return bench::literal_find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), mq, std::nullopt, THRESHOLD); }), i);
    check("peer hit", store::best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s.peer_hits[i], THRESHOLD),
          timed("literal peer hit" + n, [&] { return bench::literal_best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s.peer_hits[i], THRESHOLD); }), i);
    check("peer miss", store::best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s.peer_misses[i], THRESHOLD),
          timed("literal peer miss" + n, [&] { return bench::literal_best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s.peer_misses[i], THRESHOLD); }), i);
  }
  std::printf("%d rows: answered of %d each: find hit %d, find miss %d, peer hit %d, peer miss %d; versions agree: %s\n",
              rows, QUERIES, answered["fair find hit"], answered["fair find miss"], answered["fair peer hit"],
              answered["fair peer miss"],
              ok ? "yes" : "NO");
  return ok;
}

// The floor of a lookup: what no scan of the file can go under. The store is opened
// as a lookup opens it, every page of the fingerprint index is read (a count: no row is
// decoded or handed out), and the fingerprints, held in
// memory, are compared with the question's (the popcount). Neither the near rows'
// questions nor the winner's record are read.
struct FloorParts {
  double count_ms, popcount_ms;
};
// The inner braces destroy the statement, the cache and the database before t1, in that order, so
// closing the store counts in count_ms.
FloorParts lookup_floor(const std::vector<std::uint64_t>& fingerprints, std::uint64_t question) {
  const auto t0 = Clock::now();
  {
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    const store::SmallPageCache cache(db, store::LOOKUP_CACHE_PAGES);
    // SQLite counts an index by walking its pages, so this reads every page of the
    // fingerprint index and nothing else.
    store::Statement st(db, "SELECT count(*) FROM inferences INDEXED BY idx_inferences_simhash");
    // DoNotOptimize keeps the count from being dropped as unused.
    if (st.step() == SQLITE_ROW) benchmark::DoNotOptimize(st.column_int64(0));
  }
  const auto t1 = Clock::now();
  int near = 0;
  // A bool adds 0 or 1, so near counts the fingerprints at or above THRESHOLD.
  for (std::uint64_t s : fingerprints) near += store::simhash_similarity(question, s) >= THRESHOLD;
  benchmark::DoNotOptimize(near);
  const auto t2 = Clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

// Reads every row's fingerprint, tombstoned and truncated rows included, and is called once per
// floor benchmark, outside its timed loop.
std::vector<std::uint64_t> all_fingerprints() {
  store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
  store::Statement st(db, "SELECT simhash FROM inferences");
  std::vector<std::uint64_t> v;
  while (st.step() == SQLITE_ROW) v.push_back(static_cast<std::uint64_t>(st.column_int64(0)));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // KELVO_BENCH_ROWS replaces this list with the one size it gives.
  std::vector<int> sizes = {1'000, 10'000, 100'000, 300'000};
  if (const char* only = std::getenv("KELVO_BENCH_ROWS")) sizes = {std::atoi(only)};
  // KELVO_BENCH_FAST=1 (or 2) leaves out the literal version (minutes at 300,000 rows); the
  // fair one still checks every answer.
  const bool skip_literal = std::getenv("KELVO_BENCH_FAST") && *std::getenv("KELVO_BENCH_FAST") != '0';
  std::map<int, Store> stores;
  bool ok = true;
  for (int rows : sizes) {
    // A std::map does not move its elements when it inserts, so the Store pointers the benchmark
    // lambdas capture stay valid while they run. verify runs unless KELVO_BENCH_FAST starts with
    // '2'; getenv is read there only once skip_literal has shown that it is set.
    stores[rows] = make_store(rows);
    // KELVO_BENCH_FAST=2 checks nothing: for timing runs repeated after one that checked.
    if (!skip_literal || std::getenv("KELVO_BENCH_FAST")[0] != '2') ok &= verify(rows, stores[rows], skip_literal);
  }
  // Any mismatch ends the run before timing.
  if (!ok) return 1;
  for (int rows : sizes) {
    const Store* s = &stores[rows];
    const std::string n = "/" + std::to_string(rows);
    // call takes a question index and reports whether an answer was found.
    struct Kind {
      const char* name;
      std::function<bool(int)> call;
    };
    const Kind kinds[] = {
        {"find hit", [s](int i) { return store::find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s->hit_questions[i], std::nullopt, THRESHOLD).has_value(); }},
        {"find miss", [s](int i) { return store::find_cached_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s->miss_questions[i], std::nullopt, THRESHOLD).has_value(); }},
        {"peer hit", [s](int i) { return store::best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s->peer_hits[i], THRESHOLD).has_value(); }},
        {"peer miss", [s](int i) { return store::best_local_answer(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), s->peer_misses[i], THRESHOLD).has_value(); }},
    };
    // KELVO_DB is set first, so all_fingerprints reads this size's store. The question
    // fingerprints cycle through the hit questions.
    benchmark::RegisterBenchmark(("floor" + n).c_str(), [s, n](benchmark::State& state) {
      ::setenv("KELVO_DB", s->path.c_str(), 1);
      const std::vector<std::uint64_t> fingerprints = all_fingerprints();
      int i = 0;
      for (auto _ : state) {
        const FloorParts p = lookup_floor(fingerprints, store::simhash64(s->hit_questions[i]));
        samples["floor count" + n].push_back(p.count_ms);
        samples["floor popcount" + n].push_back(p.popcount_ms);
        samples["floor" + n].push_back(p.count_ms + p.popcount_ms);
        i = (i + 1) % QUERIES;
      }
    })->Iterations(5 * QUERIES)->Unit(benchmark::kMillisecond);
    for (const Kind& k : kinds) {
      const std::string key = std::string(k.name) + n;
      // KELVO_DB is set on every iteration because the benchmarks of the other sizes change it.
      // The key, "find hit/1000" for example, is the one the store-version column reads below.
      benchmark::RegisterBenchmark(key.c_str(), [s, key, call = k.call](benchmark::State& state) {
        int i = 0;
        for (auto _ : state) {
          ::setenv("KELVO_DB", s->path.c_str(), 1);
          benchmark::DoNotOptimize(timed(key, [&] { return call(i); }));
          i = (i + 1) % QUERIES;
        }
      })->Iterations(5 * QUERIES)->Unit(benchmark::kMillisecond);
    }
  }
  // Google Benchmark prints its own timings; the tables below come from samples.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nthe floor of a lookup (opening the store, counting the fingerprint index, comparing\n"
              "every fingerprint held in memory), median ms, and each find against it\n");
  for (int rows : sizes) {
    const std::string n = "/" + std::to_string(rows);
    // The ratio shows how many times the floor each find takes.
    const double floor = median(samples["floor" + n]);
    std::printf("%7d rows  floor %7.3f ms (count %.3f, popcount %.3f)  find hit %7.3f ms %5.2fx  find miss %7.3f ms %5.2fx\n",
                rows, floor, median(samples["floor count" + n]), median(samples["floor popcount" + n]),
                median(samples["find hit" + n]), median(samples["find hit" + n]) / floor, median(samples["find miss" + n]),
                median(samples["find miss" + n]) / floor);
  }
  std::printf("\nmedian ms per call: store version, fair plain version (narrow columns, fixed work once),\n"
              "literal plain version (every row whole), and the speed-up over each\n");
  for (int rows : sizes) {
    const std::string n = "/" + std::to_string(rows);
    for (const char* k : {"find hit", "find miss", "peer hit", "peer miss"}) {
      // With KELVO_BENCH_FAST the literal samples are empty, and with 2 the fair ones too; an
      // empty list prints as 0.
      const double fast = median(samples[std::string(k) + n]);
      const double fair = median(samples["fair " + std::string(k) + n]);
      const double slow = median(samples["literal " + std::string(k) + n]);
      std::printf("%7d rows  %-9s  %9.3f ms  fair %9.3f ms  x%-6.1f literal %10.3f ms  x%.0f\n", rows, k, fast, fair,
                  fast > 0 ? fair / fast : 0, slow, fast > 0 ? slow / fast : 0);
    }
  }
  return 0;
}
