// Drawing costs of the terminal UI: a MEMORY frame and a viewer frame (draw_ui plus
// the diff and its ANSI bytes), render_markdown of a 128 KiB answer, and the bytes a
// one-row change writes against a full repaint.
#include <benchmark/benchmark.h>

#include <string>

#include "tui/app.h"
#include "tui/draw.h"
#include "tui/markdown.h"
#include "tui/term/terminal.h"

namespace {

using namespace kelvo;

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

tui::App memory_app() {
  tui::App app;
  app.tab = tui::Tab::Memory;
  for (int i = 0; i < 150; ++i) {
    store::InferenceRecord r;
    r.question = "How do I make question number " + std::to_string(i) + " fast in a terminal table?";
    r.locality = static_cast<float>(i % 100);
    r.time = {2026, 1, 20, 20, 0};
    app.memory_rows.push_back(r);
  }
  app.memory_total = 150;
  return app;
}

void draw(term::Terminal& t, tui::App& app) {
  t.draw([&](term::Buffer& b, term::Rect a) { tui::draw_ui(b, a, app); });
}

void BM_MemoryFrame(benchmark::State& state) {
  tui::App app = memory_app();
  CountingBackend backend(110, 30);
  term::Terminal t(backend);
  (void)t.init();
  std::size_t bytes = 0;
  for (auto _ : state) {
    app.selected = (app.selected + 1) % 20;  // the highlight moves: two rows change
    draw(t, app);
    bytes += backend.last_bytes;
  }
  state.counters["bytes/frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MemoryFrame);

void BM_ViewerFrame(benchmark::State& state) {
  tui::App app;
  tui::Viewer v;
  v.content = answer_128k();
  v.header = tui::ViewerHeader{"OpenAI", "gpt-4o", "20.01.2026 20:00"};
  app.viewer = std::move(v);
  CountingBackend backend(200, 60);
  term::Terminal t(backend);
  (void)t.init();
  draw(t, app);  // the line cache is filled once, as on the first frame
  for (auto _ : state) {
    app.viewer->scroll = (app.viewer->scroll + 1) % 500;  // scrolling: every row changes
    draw(t, app);
  }
}
BENCHMARK(BM_ViewerFrame);

void BM_RenderMarkdown128K(benchmark::State& state) {
  tui::Viewer v;
  v.content = answer_128k();
  for (auto _ : state) {
    v.cache = {};
    benchmark::DoNotOptimize(tui::render_markdown(v, 200).size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.content.size()));
}
BENCHMARK(BM_RenderMarkdown128K);

// A full repaint of a MEMORY frame against one row changing: the share of bytes.
void BM_OneRowChangeBytes(benchmark::State& state) {
  tui::App app = memory_app();
  double full = 0, one = 0;
  for (auto _ : state) {
    CountingBackend backend(110, 30);
    term::Terminal t(backend);
    (void)t.init();
    draw(t, app);
    full = static_cast<double>(backend.last_bytes);
    // Every character of the row's question changes.
    const std::string a(70, 'a'), b(70, 'b');
    app.memory_rows[5].question = app.memory_rows[5].question == a ? b : a;
    draw(t, app);
    one = static_cast<double>(backend.last_bytes);
  }
  state.counters["full_bytes"] = full;
  state.counters["one_row_bytes"] = one;
  state.counters["share_%"] = 100.0 * one / full;
}
BENCHMARK(BM_OneRowChangeBytes);

}  // namespace

BENCHMARK_MAIN();
