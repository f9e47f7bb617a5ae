// Many `kelvo ask` processes at once on a large store, each paying a (fake, loopback)
// provider for a new answer, as a user's scripts or several terminals would:
//   ask_bench --concurrent <kelvo> <rows> <asks> [gap ms, default 50]
// fills a temporary HOME's store with <rows> answers of 2-4 kB and a full profile,
// starts <asks> processes <gap> ms apart on distinct questions, and reports how many
// answers were shown, how many were stored, how many older rows the store kept, and the
// peak size of the write-ahead log. Then it asks ten more questions one after another
// while a reader holds its snapshot (so the log is never reset) and reports the log
// bytes written per ask.
#include <httplib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "answers.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/profile.h"
#include "store/sql.h"

// Passed to posix_spawn so each child inherits the HOME, KELVO_SOCK, provider origin and key that
// run_concurrency sets before spawning.
extern char** environ;

namespace {

using namespace kelvo;

// With ANSWER_SPREAD_BYTES, the requested size is 2000 + rng() % 2000, which is 2000 to 3999.
// make_content then adds one byte.
constexpr std::size_t MIN_ANSWER_BYTES = 2000;
constexpr std::size_t ANSWER_SPREAD_BYTES = 2000;
// Also the divisor that turns total log growth into bytes per ask.
constexpr int SEQUENTIAL_ASKS = 10;

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  // A missing file reads as 0, so the log size before the first write counts as empty.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string read_file(const std::string& path) {
  // A missing file gives an empty string, so collect's searches simply find nothing.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fills the store, then fills the profile, and leaves the write-ahead log empty. Every row goes in
// one IMMEDIATE transaction, with its content hash and a locality of 0 written directly.
bool fill_store(long rows) {
  std::mt19937_64 rng(20260216);
  store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
  if (!store::exec(db, "BEGIN IMMEDIATE")) return false;
  store::Statement insert(db,
                          "INSERT INTO inferences (timestamp, similarity, question, content, simhash, provider, model, "
                          "content_hash, locality) VALUES (?1, 100.0, ?2, ?3, ?4, 'OpenAI', 'gpt-4o', ?5, 0)");
  if (!insert.ok()) return false;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (long i = 0; i < rows; ++i) {
    const std::string q = bench::make_question(rng);
    const std::string c = bench::make_content(rng, MIN_ANSWER_BYTES + rng() % ANSWER_SPREAD_BYTES);
    insert.reset();
    // Timestamps lie at least one day (86,400 s) in the past, plus up to 31,536,000 s (365 days)
    // more.
    insert.bind(1, now - 86'400 - static_cast<std::int64_t>(rng() % 31'536'000))
        .bind(2, std::string_view(q))
        .bind(3, std::string_view(c))
        .bind(4, static_cast<std::int64_t>(store::simhash64(q)))
        .bind(5, std::string_view(store::compute_content_hash(q, c, "OpenAI", "gpt-4o")));
    if (insert.step() != SQLITE_DONE) return false;
  }
  if (!store::exec(db, "COMMIT")) return false;
  std::mt19937_64 prng(20260217);
  // Profile rows are written one minute apart, newest first. OR IGNORE drops a duplicate
  // fingerprint, so the profile can end with fewer rows than PROFILE_LIMIT.
  for (std::int64_t age = 0; age < store::PROFILE_LIMIT; ++age) {
    store::Statement up(db, "INSERT OR IGNORE INTO profile (simhash, last_used) VALUES (?1, ?2)");
    up.bind(1, static_cast<std::int64_t>(store::simhash64(bench::make_question(prng)))).bind(2, now - 60 * age);
    up.run();
  }
  store::recompute_locality(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
  // Recorded before any child runs, so every ask starts from the same stored setting.
  store::meta_set(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), "terms_accepted", "true");
  // Truncating the log here means the peak measured later comes from the asks alone.
  return store::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// A question no stored answer comes near: words nobody else uses.
std::string fresh_question(int i, std::mt19937_64& rng) {
  char buf[160];
  // Masking to 32 bits gives exactly eight hex digits per token. The host number i keeps questions
  // apart even if two draws repeat.
  std::snprintf(buf, sizeof buf, "What does option zq%08llx of the xv%08llx tool change on host %d?",
                static_cast<unsigned long long>(rng() & 0xffffffff), static_cast<unsigned long long>(rng() & 0xffffffff),
                i);
  return buf;
}

// Starts `kelvo ask <question>` with its stdout and stderr sent to fresh files of mode 0600.
// posix_spawn does not search PATH, so kelvo must be a path. The args strings back argv until
// posix_spawn returns. Returns -1 on failure, which collect then skips waiting on.
pid_t spawn_ask(const std::string& kelvo, const std::string& question, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {kelvo, "ask", question};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, kelvo.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

struct Outcome {
  int shown = 0;
  int locked = 0;
  int gate_errors = 0;
};

// Waits for the children in spawn order and reads the out-i and err-i files that match their
// positions. A child counts as shown only if it exited 0 and printed the "Source: L3 (" marker.
// The two stderr counts are independent, so one child can add to both.
Outcome collect(const std::vector<pid_t>& pids, const std::string& dir) {
  Outcome o;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    if (pids[i] > 0) ::waitpid(pids[i], &status, 0);
    const std::string out = read_file(dir + "/out-" + std::to_string(i));
    const std::string err = read_file(dir + "/err-" + std::to_string(i));
    if (pids[i] > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("Source: L3 (") != std::string::npos)
      ++o.shown;
    if (err.find("database is locked") != std::string::npos) ++o.locked;
    if (err.find("Security Gate Error") != std::string::npos) ++o.gate_errors;
  }
  return o;
}

}  // namespace

// argv[0] is "--concurrent", because main passes argv + 1, so the kelvo path is argv[1].
int run_concurrency(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ask_bench --concurrent <kelvo> <rows> <asks> [gap ms]\n");
    return 2;
  }
  const std::string kelvo = argv[1];
  const long rows = std::atol(argv[2]);
  const int asks = std::atoi(argv[3]);
  const int gap_ms = argc > 4 ? std::atoi(argv[4]) : 50;

  char dir_template[] = "/tmp/kelvo-bench-concurrency-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::string home = dir_template;
  ::setenv("HOME", home.c_str(), 1);
  // Cleared so none of these carry over from the caller into this process or its children.
  for (const char* v : {"KELVO_DB", "KELVO_ENV_FILE", "KELVO_LOG_FILE", "OPENAI_MODEL"}) ::unsetenv(v);
  ::setenv("KELVO_SOCK", (home + "/no-daemon.sock").c_str(), 1);

  const auto t0 = std::chrono::steady_clock::now();
  if (!fill_store(rows)) {
    std::fprintf(stderr, "ask_bench: could not fill the store\n");
    return 1;
  }
  const std::string db_path = store::resolve_database_path();
  std::int64_t before_max = 0, before_rows = 0;
  {
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    // Rows with an id above before_max are the ones the asks add. before_rows is the count they
    // are compared against.
    before_max = store::query_int64(db, "SELECT MAX(id) FROM inferences").value_or(0);
    before_rows = store::query_int64(db, "SELECT COUNT(*) FROM inferences").value_or(0);
  }
  std::printf("store: %ld rows, %.0f MB, filled in %.1f s\n", rows, file_size(db_path) / 1e6,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  // The provider: a new answer of 2-4 kB for every request, streamed in one event.
  httplib::Server provider;
  // Numbers each answer, so no two bodies are the same even when two threads draw alike.
  std::atomic<unsigned> served{0};
  provider.Post(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    // Seeded per server thread from random_device, so answer bodies vary from run to run, unlike
    // the questions.
    thread_local std::mt19937_64 rng(std::random_device{}());
    const unsigned n = served++;
    std::string answer = "Answer " + std::to_string(n) + ": " +
                         bench::make_content(rng, MIN_ANSWER_BYTES + rng() % ANSWER_SPREAD_BYTES);
    std::string event = "{\"choices\":[{\"delta\":{\"content\":";
    std::string escaped;
    // Escapes quotes and backslashes and turns newlines into \n. For example, a"b becomes a\"b
    // inside the JSON string.
    for (char ch : answer) {
      if (ch == '"' || ch == '\\') escaped.push_back('\\');
      if (ch == '\n') {
        escaped += "\\n";
        continue;
      }
      escaped.push_back(ch);
    }
    event += "\"" + escaped + "\"}}]}";
    // One data event carries the whole answer, and the [DONE] event ends the stream.
    res.set_content("data: " + event + "\n\ndata: [DONE]\n\n", "text/event-stream");
  });
  // Binds a free port on loopback first, so the origin exported below is known before listening
  // starts on its own thread.
  const int port = provider.bind_to_any_port("127.0.0.1");
  std::thread server([&] { provider.listen_after_bind(); });
  ::setenv("KELVO_PROVIDER_ORIGIN", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("OPENAI_API_KEY", "sk-bench-key", 1);

  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> wal_peak{0};
  // Polls the log size every 20 ms until running is cleared, so a peak shorter than one poll can
  // be missed.
  std::thread watcher([&] {
    while (running) {
      const std::uint64_t w = file_size(db_path + "-wal");
      if (w > wal_peak) wal_peak = w;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::mt19937_64 rng(7);
  std::vector<pid_t> pids;
  const auto started = std::chrono::steady_clock::now();
  // Children start gap_ms apart without waiting for one another. took runs from the first spawn to
  // the last child reaped.
  for (int i = 0; i < asks; ++i) {
    pids.push_back(spawn_ask(kelvo, fresh_question(i, rng), home + "/out-" + std::to_string(i),
                             home + "/err-" + std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  const Outcome o = collect(pids, home);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  running = false;
  watcher.join();

  std::int64_t older_kept = 0, stored = 0;
  {
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    // value_or(-1) makes a failed count show as -1 in the report.
    older_kept = store::query_int64(db, "SELECT COUNT(*) FROM inferences WHERE id <= " + std::to_string(before_max))
                     .value_or(-1);
    stored = store::query_int64(db, "SELECT COUNT(*) FROM inferences WHERE id > " + std::to_string(before_max))
                 .value_or(-1);
  }
  std::printf("%d asks %d ms apart: %d answers shown, %lld stored, %lld of %lld older rows kept; "
              "'database is locked' in %d, 'Security Gate Error' in %d; peak log %.1f MB; %.1f s\n",
              asks, gap_ms, o.shown, static_cast<long long>(stored), static_cast<long long>(older_kept),
              static_cast<long long>(before_rows), o.locked, o.gate_errors, wal_peak / 1e6, took);

  // Log bytes per ask: a reader's snapshot keeps every frame written after it in the log.
  {
    store::Database db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    // Truncates the log so wal_before starts from an empty file.
    store::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::uint64_t wal_before = file_size(db_path + "-wal");
  store::Database reader = store::open_database_at(store::resolve_database_path());
  // A deferred BEGIN takes no snapshot until the first read, which is why the SELECT follows. From
  // then on, every frame the asks write stays in the log.
  store::exec(reader, "BEGIN");
  store::query_int64(reader, "SELECT COUNT(*) FROM profile");
  int shown = 0;
  for (int i = 0; i < SEQUENTIAL_ASKS; ++i) {
    const std::string out = home + "/seq-out-" + std::to_string(i), err = home + "/seq-err-" + std::to_string(i);
    // Host numbers from 1000 keep these questions apart from a batch of under 1000 asks.
    const pid_t pid = spawn_ask(kelvo, fresh_question(1000 + i, rng), out, err);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    // Here shown needs only a zero exit, not the L3 marker that collect checks.
    shown += pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const std::uint64_t wal_after = file_size(db_path + "-wal");
  store::exec(reader, "COMMIT");
  // For example, 5 MB of growth over 10 asks reports 500 kB.
  std::printf("log bytes written per ask (%d asks one after another, %d shown): %.0f kB\n", SEQUENTIAL_ASKS, shown,
              static_cast<double>(wal_after - wal_before) / SEQUENTIAL_ASKS / 1e3);

  // Stops the provider and joins its thread before the temporary home is removed.
  provider.stop();
  server.join();
  std::system(("rm -rf '" + home + "'").c_str());
  return 0;
}
