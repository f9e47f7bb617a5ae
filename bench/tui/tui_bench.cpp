// Drawing costs of the terminal UI: a MEMORY frame and a viewer frame (draw_ui plus
// the diff and its ANSI bytes), render_markdown of a 128 KiB answer, and the bytes a
// one-row change writes against a full repaint.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "store/store.h"
#include "p2p/handle.h"
#include "p2p/test_records.h"
#include "store/database.h"
#include "store/fingerprint.h"
#include "store/meta.h"
#include "store/profile.h"
#include "store/records.h"
#include "store/sql.h"
#include "store/test_rows.h"
#include "tui/app.h"
#include "tui/app_probe.h"
#include "term/event.h"
#include "tui/markdown.h"
#include "util/clock.h"
#include "term/terminal.h"

namespace {

using namespace kelvo;
using tui::AppProbe;

// Encodes the diff as the real terminal would and counts the bytes.
class CountingBackend : public term::Backend {
 public:
  CountingBackend(std::uint16_t w, std::uint16_t h) : size_{w, h} {}
  util::Result<term::Size> size() override { return size_; }
  util::Status draw(std::span<const term::CellUpdate> cells) override {
    last_bytes = term::AnsiBackend::encode(cells).size();
    return {};
  }
  util::Status hide_cursor() override { return {}; }
  util::Status show_cursor() override { return {}; }
  util::Status clear() override { return {}; }
  util::Status flush() override { return {}; }
  std::size_t last_bytes = 0;

 private:
  term::Size size_;
};

std::string answer_128k() {
  std::string md;
  for (int i = 0; md.size() < 128 * 1024; ++i) {
    md += "## Section " + std::to_string(i) + "\n\n";
    md += "A paragraph with **bold words**, *italic ones* and `inline code` that runs long enough to wrap "
          "over several lines of the viewer, as provider answers do when they explain something at length.\n";
    md += "- a bullet item with a `flag` and more words to wrap\n1. a numbered item\n> a quoted remark\n\n";
    md += "```cpp\nint main() { return 0; }\n```\n\n";
  }
  return md;
}

std::vector<store::InferenceRecord> memory_rows() {
  std::vector<store::InferenceRecord> rows;
  for (int i = 0; i < 150; ++i) {
    store::InferenceRecord r;
    r.question = "How do I make question number " + std::to_string(i) + " fast in a terminal table?";
    r.locality = static_cast<float>(i % 100);
    r.time = {2026, 1, 20, 20, 0};
    rows.push_back(r);
  }
  return rows;
}

tui::App memory_app() {
  tui::App app;
  AppProbe::tab(app) = tui::Tab::Memory;
  AppProbe::memory(app) = tui::MemoryList(memory_rows(), 150);
  return app;
}

void draw(term::Terminal& t, tui::App& app) {
  t.draw([&](term::Buffer& b, term::Rect a) { app.draw(b, a); });
}

void BM_MemoryFrame(benchmark::State& state) {
  tui::App app = memory_app();
  CountingBackend backend(110, 30);
  term::Terminal t(backend);
  (void)t.init();
  std::size_t bytes = 0;
  for (auto _ : state) {
    AppProbe::memory(app).select((app.memory().selected() + 1) % 20);  // the highlight moves: two rows change
    draw(t, app);
    bytes += backend.last_bytes;
  }
  state.counters["bytes/frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MemoryFrame);

void BM_ViewerFrame(benchmark::State& state) {
  tui::App app;
  AppProbe::viewer(app) = tui::Viewer(answer_128k(), tui::ViewerHeader{"OpenAI", "gpt-4o", "20.01.2026 20:00"});
  CountingBackend backend(200, 60);
  term::Terminal t(backend);
  (void)t.init();
  draw(t, app);  // the line cache is filled once, as on the first frame
  for (auto _ : state) {
    AppProbe::viewer(app)->scroll_to((app.viewer()->scroll() + 1) % 500);  // scrolling: every row changes
    draw(t, app);
  }
}
BENCHMARK(BM_ViewerFrame);

void BM_RenderMarkdown128K(benchmark::State& state) {
  const std::string content = answer_128k();
  for (auto _ : state) {
    tui::LineCache cache;
    benchmark::DoNotOptimize(tui::render_markdown(content, cache, 200).size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_RenderMarkdown128K);

// A full repaint of a MEMORY frame against one row changing: the share of bytes.
void BM_OneRowChangeBytes(benchmark::State& state) {
  tui::App app = memory_app();
  auto rows = memory_rows();
  double full = 0, one = 0;
  for (auto _ : state) {
    CountingBackend backend(110, 30);
    term::Terminal t(backend);
    (void)t.init();
    draw(t, app);
    full = static_cast<double>(backend.last_bytes);
    // Every character of the row's question changes.
    const std::string a(70, 'a'), b(70, 'b');
    rows[5].question = rows[5].question == a ? b : a;
    AppProbe::memory(app) = tui::MemoryList(rows, 150);
    draw(t, app);
    one = static_cast<double>(backend.last_bytes);
  }
  state.counters["full_bytes"] = full;
  state.counters["one_row_bytes"] = one;
  state.counters["share_%"] = 100.0 * one / full;
}
BENCHMARK(BM_OneRowChangeBytes);

std::string bench_home;

// A temporary HOME holding a used store of 100,000 answers, made once for the process
// and removed when it ends: answers of 2-4 KB of words, a query profile that moved
// most rows' localities (as the first asks of a user do), and the log that the last
// asks left, not written back.
const std::string& store_home() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/kelvo-tui-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    bench_home = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(bench_home, ec);
    });
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("KELVO_DB");
    static constexpr std::string_view WORDS[] = {"the", "index", "query", "thread", "returns", "a", "value", "of",
                                                 "memory", "server", "with", "file", "to", "process", "and", "option"};
    std::mt19937 rng(5);
    auto words = [&](std::size_t bytes) {
      std::string out;
      while (out.size() < bytes) (out += WORDS[rng() % std::size(WORDS)]) += ' ';
      return out;
    };
    {
      auto db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
      store::exec(db.get(), "BEGIN");
      for (int i = 0; i < 100'000; ++i)
        store::test::insert_row(db.get(), {.question = "How do I tune query number " + std::to_string(i) + " of this store?",
                                           .content = words(2048 + rng() % 2048),
                                           .timestamp = 1'700'000'000 - i,
                                           .locality = static_cast<double>(i % 97)});
      store::exec(db.get(), "COMMIT");
      store::exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // The asks: each stores an answer and records its question in the profile; the
    // next start recomputes every locality the profile moved.
    for (int i = 0; i < 200; ++i) {
      const std::string q = "How do I tune query number " + std::to_string(rng() % 100'000) + " again?";
      store::insert_inference(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), q, words(2048 + rng() % 2048), store::simhash64(q), "OpenAI", "gpt-4o", std::nullopt, false,
                              false, "");
      store::record_query_profile(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), store::simhash64(q));
    }
    store::recompute_locality(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    return dir;
  }();
  return home;
}

// One Down key in MEMORY, the tick and the frame after it, over a 100,000-row store; the
// window is read again on the store worker whenever the selection nears its edge, and
// a tick takes it in.
void BM_MemoryKeyToFrame100k(benchmark::State& state) {
  store_home();
  tui::App app = AppProbe::started(tui::AppServices{});
  AppProbe::terms_gate(app) = false;
  AppProbe::viewer(app).reset();
  AppProbe::tab(app) = tui::Tab::Memory;
  CountingBackend backend(110, 30);
  term::Terminal t(backend);
  (void)t.init();
  draw(t, app);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (app.memory().selected() + 1 >= app.memory().total()) app.handle_event(term::KeyEvent::character(U'g'));
    app.handle_event(term::KeyEvent::key(term::KeyCode::Down));
    app.tick();
    draw(t, app);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // The keys that reload the window are about one in a hundred: p99 is their cost.
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}
BENCHMARK(BM_MemoryKeyToFrame100k)->Iterations(3000);

// The key presses among those that reload the window, deep in the listing: the worst
// a key costs.
void BM_MemoryWindowReload100k(benchmark::State& state) {
  store_home();
  tui::App app = AppProbe::started(tui::AppServices{});
  AppProbe::settings(app).sharding_mode = static_cast<std::uint8_t>(state.range(0));
  AppProbe::memory(app).set_page_rows(26);
  std::uint64_t at = 50'000;
  for (auto _ : state) {
    at = (at + 7'919) % 99'000;
    AppProbe::memory(app).scroll_to(at);
    AppProbe::memory(app).select(at);
    AppProbe::ensure_memory_window(app);
    AppProbe::settle_store_work(app);  // the read runs on the store worker
    benchmark::DoNotOptimize(app.memory().rows().size());
  }
}
// 0: Query locality, 1: Blind swarm.
BENCHMARK(BM_MemoryWindowReload100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same in Query locality once a profile has recomputed every row's locality (each
// row then has an entry in the narrow localities table).
void BM_MemoryWindowReloadRecomputed100k(benchmark::State& state) {
  store_home();
  {
    auto db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
    store::exec(db.get(), "INSERT OR REPLACE INTO localities SELECT id, (id * 7) % 65 FROM inferences");
  }
  tui::App app = AppProbe::started(tui::AppServices{});
  AppProbe::settings(app).sharding_mode = 0;
  AppProbe::memory(app).set_page_rows(26);
  std::uint64_t at = 50'000;
  for (auto _ : state) {
    at = (at + 7'919) % 99'000;
    AppProbe::memory(app).scroll_to(at);
    AppProbe::memory(app).select(at);
    AppProbe::ensure_memory_window(app);
    AppProbe::settle_store_work(app);  // the read runs on the store worker
    benchmark::DoNotOptimize(app.memory().rows().size());
  }
  auto db = store::open_store(*kelvo::store::Store::at(kelvo::store::resolve_database_path()));
  store::exec(db.get(), "DELETE FROM localities");
}
BENCHMARK(BM_MemoryWindowReloadRecomputed100k)->Unit(benchmark::kMillisecond);

// A window reload right after another connection wrote to the store (an answer
// stored, a setting saved): the listing's order is made again from the store.
void BM_MemoryWindowReloadAfterWrite100k(benchmark::State& state) {
  store_home();
  tui::App app = AppProbe::started(tui::AppServices{});
  AppProbe::settings(app).sharding_mode = 0;
  AppProbe::memory(app).set_page_rows(26);
  std::uint64_t at = 50'000;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::meta_set(*kelvo::store::Store::at(kelvo::store::resolve_database_path()), "bench_write", std::to_string(++n));
    state.ResumeTiming();
    at = (at + 7'919) % 99'000;
    AppProbe::memory(app).scroll_to(at);
    AppProbe::memory(app).select(at);
    AppProbe::ensure_memory_window(app);
    AppProbe::settle_store_work(app);  // the read runs on the store worker
    benchmark::DoNotOptimize(app.memory().rows().size());
  }
}
BENCHMARK(BM_MemoryWindowReloadAfterWrite100k)->Unit(benchmark::kMillisecond);

// A SETTINGS frame over a used store, as the loop draws one on every pass while the
// tab shows (the selection moving, so rows change).
void BM_SettingsFrame(benchmark::State& state) {
  store_home();
  tui::App app = AppProbe::started(tui::AppServices{});
  AppProbe::terms_gate(app) = false;
  AppProbe::viewer(app).reset();
  AppProbe::tab(app) = tui::Tab::Settings;
  CountingBackend backend(110, 30);
  term::Terminal t(backend);
  (void)t.init();
  for (auto _ : state) {
    app.handle_event(term::KeyEvent::key(term::KeyCode::Down));
    draw(t, app);
  }
}
BENCHMARK(BM_SettingsFrame);

// One key in the ASK editor and the frame after it.
void BM_AskKeyToFrame(benchmark::State& state) {
  tui::App app;
  CountingBackend backend(110, 30);
  term::Terminal t(backend);
  (void)t.init();
  for (auto _ : state) {
    app.handle_event(term::KeyEvent::character(U'x'));
    if (app.ask().chars().size() >= tui::ASK_INPUT_LIMIT) AppProbe::ask(app).clear();
    draw(t, app);
  }
}
BENCHMARK(BM_AskKeyToFrame);

// The tick with nothing to do, a swarm node attached.
void BM_IdleTick(benchmark::State& state) {
  tui::App app;
  auto [handle, ends] = p2p::make_p2p_channels();
  AppProbe::p2p(app) = std::move(handle);
  for (auto _ : state) app.tick();
}
BENCHMARK(BM_IdleTick);

// A 128 KiB answer arriving in 4,000 chunks, one chunk per tick and a frame after each
// tick, as the loop would draw them: the whole stream per iteration.
void BM_Stream4000Chunks(benchmark::State& state) {
  const std::string answer = answer_128k();
  const std::size_t chunk = answer.size() / 4000 + 1;
  for (auto _ : state) {
    tui::App app;
    auto [tx, rx] = util::channel<pipeline::RoadEvent>();
    AppProbe::viewer(app) = tui::Viewer("# q\n\n", tui::ViewerHeader{"OpenAI", "gpt-4o", "20.01.2026 20:00"});
    AppProbe::viewer(app)->set_streaming(true);
    AppProbe::road(app).emplace(std::move(rx), std::make_shared<std::atomic<bool>>(false));
    CountingBackend backend(110, 30);
    term::Terminal t(backend);
    (void)t.init();
    for (std::size_t i = 0; i < answer.size(); i += chunk) {
      pipeline::RoadEvent ev;
      ev.kind = pipeline::RoadEvent::Kind::Chunk;
      ev.text = answer.substr(i, chunk);
      tx.send(std::move(ev));
      app.tick();
      draw(t, app);
    }
  }
}
BENCHMARK(BM_Stream4000Chunks)->Unit(benchmark::kMillisecond);

}  // namespace

// The longest gap between two frames of a loop that ticks and draws, while `busy`
// holds: the terminal UI's loop with its store work on the worker. `input` runs at
// the start of each pass, as the loop reads the terminal's events. On a loaded machine
// the gap also holds the time the loop's thread waited for a core, so the loop's own
// work is counted too: the longest pass (input, tick and frame) in wall time and in
// the thread's CPU time, which no other process adds to.
struct FrameGaps {
  double longest_gap_ms = 0;
  double longest_pass_ms = 0;
  double longest_pass_cpu_ms = 0;
  void report(benchmark::State& state) const {
    state.counters["longest_gap_ms"] = longest_gap_ms;
    state.counters["longest_pass_ms"] = longest_pass_ms;
    state.counters["longest_pass_cpu_ms"] = longest_pass_cpu_ms;
  }
};

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

FrameGaps frame_gaps(tui::App& app, const std::function<bool()>& busy, const std::function<void()>& input = {}) {
  CountingBackend backend(110, 30);
  term::Terminal t(backend);
  (void)t.init();
  FrameGaps gaps;
  auto last = std::chrono::steady_clock::now();
  const auto until = last + std::chrono::seconds(120);
  while (busy() && std::chrono::steady_clock::now() < until) {
    const auto pass_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    if (input) input();
    app.tick();
    draw(t, app);
    const auto now = std::chrono::steady_clock::now();
    gaps.longest_gap_ms = std::max(gaps.longest_gap_ms, std::chrono::duration<double, std::milli>(now - last).count());
    gaps.longest_pass_ms = std::max(gaps.longest_pass_ms, std::chrono::duration<double, std::milli>(now - pass_start).count());
    gaps.longest_pass_cpu_ms = std::max(gaps.longest_pass_cpu_ms, thread_cpu_ms() - cpu_start);
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));  // the loop's frame pace
  }
  return gaps;
}

// A copy of the 100,000-row store for a case that changes it, at KELVO_DB while the case runs.
struct StoreCopy {
  std::string path;
  StoreCopy() {
    const std::string from = store_home() + "/.kelvo/kelvo.db";
    path = store_home() + "/copy.db";
    std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
    ::setenv("KELVO_DB", path.c_str(), 1);
  }
  // The UI on the copy, past its gate.
  tui::App app() const {
    tui::App a = AppProbe::started(tui::AppServices{});
    AppProbe::terms_gate(a) = false;
    AppProbe::viewer(a).reset();
    return a;
  }
  ~StoreCopy() {
    ::unsetenv("KELVO_DB");
    for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path + s);
  }
};

// 'y' on "Clear local storage?" over 100,000 rows: the frames go on while it runs.
void BM_FrameGapDuringPurge100k(benchmark::State& state) {
  for (auto _ : state) {
    StoreCopy copy;
    tui::App app = copy.app();
    const auto t0 = std::chrono::steady_clock::now();
    AppProbe::confirm_purge(app, tui::ConfirmDialog{"", "", 2});
    frame_gaps(app, [&] { return app.store_work_pending(); }).report(state);
    state.counters["purge_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
}
BENCHMARK(BM_FrameGapDuringPurge100k)->Iterations(1)->Unit(benchmark::kMillisecond);

// Twenty peers' records arrive while another connection holds the write lock for two
// seconds: the inserts wait on the worker, the frames go on.
void BM_FrameGapDuringLockedIntake100k(benchmark::State& state) {
  for (auto _ : state) {
    StoreCopy copy;
    tui::App app = copy.app();
    auto [handle, ends] = p2p::make_p2p_channels();
    AppProbe::p2p(app) = std::move(handle);
    auto writer = store::open_database_at(store::resolve_database_path());
    store::exec(writer, "BEGIN IMMEDIATE");
    std::atomic<bool> held{true};
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      store::exec(writer, "COMMIT");
      held = false;
    });
    for (int i = 0; i < 20; ++i) {
      const auto m = p2p::test::peer_record("How do I list open ports on Linux, take " + std::to_string(i) + "?",
                                            "Run ss -tlnp to list the listening TCP ports of this machine.");
      ends.received_inferences.send(m);
    }
    frame_gaps(app, [&] { return held.load() || app.store_work_pending(); }).report(state);
    release.join();
  }
}
BENCHMARK(BM_FrameGapDuringLockedIntake100k)->Iterations(1)->Unit(benchmark::kMillisecond);

// MEMORY scrolled with a key held (one repeat per frame) through 100,000 rows while
// another connection holds the write lock and commits a peer's row every half second,
// as a daemon's intake does: End, then PageUp held, then Down held. Each commit makes
// the next window read compute the listing's order again.
void BM_FrameGapScrollingMemoryUnderWriteLock100k(benchmark::State& state) {
  for (auto _ : state) {
    StoreCopy copy;
    tui::App app = copy.app();
    AppProbe::tab(app) = tui::Tab::Memory;
    std::atomic<bool> stop{false};
    std::atomic<bool> locked{false};
    std::thread writer([&] {
      auto db = store::open_database_at(store::resolve_database_path());
      for (int i = 0; !stop.load(); ++i) {
        store::exec(db, "BEGIN IMMEDIATE");
        locked = true;
        store::test::insert_row(db.get(), {.question = "Which peer sent record " + std::to_string(i) + "?",
                                           .content = "A peer's answer, stored by the daemon's intake."});
        for (int w = 0; w < 50 && !stop.load(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        store::exec(db, "COMMIT");
      }
    });
    while (!locked.load()) std::this_thread::yield();
    int pass = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto input = [&] {
      const auto key = pass == 0 ? term::KeyEvent::key(term::KeyCode::End)
                       : pass < 150 ? term::KeyEvent::key(term::KeyCode::PageUp)
                                    : term::KeyEvent::key(term::KeyCode::Down);
      app.handle_event(key);
      ++pass;
    };
    frame_gaps(app, [&] { return pass < 300 || app.store_work_pending(); }, input).report(state);
    state.counters["scroll_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.counters["selected"] = static_cast<double>(app.memory().selected());
    stop = true;
    writer.join();
  }
}
BENCHMARK(BM_FrameGapScrollingMemoryUnderWriteLock100k)->Iterations(1)->Unit(benchmark::kMillisecond);

// Enter on a question with a cached answer while another process holds the write lock
// for two seconds (the daemon storing a batch): the frames go on while the question's
// profile write waits, and the answer shows once the lock is let go.
void BM_FrameGapAskUnderWriteLock100k(benchmark::State& state) {
  for (auto _ : state) {
    StoreCopy copy;
    tui::App app = copy.app();  // started before the lock, as a UI already open is
    int locked[2];
    if (::pipe(locked) != 0) std::abort();
    const pid_t writer = ::fork();
    if (writer == 0) {
      auto db = store::open_database_at(store::resolve_database_path());
      const char done = store::exec(db, "BEGIN IMMEDIATE") ? 1 : 0;
      (void)!::write(locked[1], &done, 1);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      (void)store::exec(db, "COMMIT");
      ::_exit(0);
    }
    char ok = 0;
    if (::read(locked[0], &ok, 1) != 1 || !ok) std::abort();
    ::close(locked[0]);
    ::close(locked[1]);
    bool asked = false;
    bool held = true;
    const auto t0 = std::chrono::steady_clock::now();
    double answer_ms = 0;
    const auto input = [&] {
      if (asked) return;
      AppProbe::ask(app).insert("How do I tune query number 4242 of this store?");
      app.handle_event(term::KeyEvent::key(term::KeyCode::Enter));
      asked = true;
    };
    const auto answered = [&] { return app.viewer() && app.viewer()->record(); };
    frame_gaps(app, [&] {
      if (held && ::waitpid(writer, nullptr, WNOHANG) == writer) held = false;
      if (answer_ms == 0 && answered())
        answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      return !asked || held || !answered() || app.road_running();
    }, input).report(state);
    if (held) ::waitpid(writer, nullptr, 0);
    state.counters["answer_ms"] = answer_ms;
  }
}
BENCHMARK(BM_FrameGapAskUnderWriteLock100k)->Iterations(1)->Unit(benchmark::kMillisecond);

// A first start on 100,000 rows whose content hashes an older program left out: the
// frames go on from the first while the store worker fills them.
void BM_FrameGapDuringStartWithHashFill100k(benchmark::State& state) {
  for (auto _ : state) {
    StoreCopy copy;
    {
      auto db = store::open_database_at(store::resolve_database_path());
      store::exec(db, "UPDATE inferences SET content_hash = ''");
    }
    const auto t0 = std::chrono::steady_clock::now();
    tui::App app = tui::App::create(tui::AppServices{});
    state.counters["first_frame_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    frame_gaps(app, [&] { return app.starting(); }).report(state);
    state.counters["start_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
}
BENCHMARK(BM_FrameGapDuringStartWithHashFill100k)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
