#include "tui/ask.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "pipeline/dlp.h"
#include "pipeline/provider_stream.h"
#include "store/fingerprint.h"
#include "store/lookup.h"
#include "store/profile.h"
#include "store/providers.h"
#include "tui/app.h"
#include "tui/draw.h"
#include "tui/memory.h"
#include "util/clock.h"
#include "term/unicode.h"
#include "util/text.h"

namespace kelvo::tui {

namespace {
std::u32string_view view(const std::vector<char32_t>& chars) { return {chars.data(), chars.size()}; }
}  // namespace

// The rows break between grapheme clusters, each as wide as the buffer draws it.
std::vector<std::pair<std::size_t, std::size_t>> wrap_input_lines(const std::vector<char32_t>& chars, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0, line_width = 0;
  for (const auto& c : term::clusters(view(chars))) {
    if (chars[c.begin] == U'\n') {
      out.emplace_back(start, c.begin);
      start = c.end;
      line_width = 0;
      continue;
    }
    const auto w = static_cast<std::size_t>(c.width);
    if (line_width != 0 && line_width + w > width) {
      out.emplace_back(start, c.begin);
      start = c.begin;
      line_width = 0;
    }
    line_width += w;
  }
  out.emplace_back(start, chars.size());
  return out;
}

std::size_t char_index_at(const std::vector<char32_t>& chars, std::size_t width, std::size_t row, std::size_t column) {
  const auto lines = wrap_input_lines(chars, width);
  const auto [start, end] = lines[std::min(row, lines.size() - 1)];
  std::size_t sum = 0;
  for (const auto& c : term::clusters(view(chars))) {
    if (c.begin < start || c.begin >= end) continue;
    sum += static_cast<std::size_t>(c.width);
    if (sum > column) return c.begin;
  }
  return end;
}

std::pair<std::size_t, std::size_t> ask_cursor_position(const std::vector<char32_t>& chars, std::size_t cursor,
                                                        std::size_t width) {
  const auto lines = wrap_input_lines(chars, width);
  std::size_t row = 0;
  if (cursor >= chars.size()) {
    row = lines.size() - 1;
  } else if (chars[cursor] != U'\n') {
    for (std::size_t r = 0; r < lines.size(); ++r)
      if (lines[r].first <= cursor && cursor < lines[r].second) {
        row = r;
        break;
      }
  } else {
    bool found = false;
    for (std::size_t r = 0; r < lines.size() && !found; ++r)
      if (lines[r].second == cursor) row = r, found = true;
    for (std::size_t r = 0; r < lines.size() && !found; ++r)
      if (lines[r].first <= cursor && cursor < lines[r].second) row = r, found = true;
  }
  std::size_t column = 0;
  for (const auto& c : term::clusters(view(chars)))
    if (c.begin >= lines[row].first && c.begin < cursor && chars[c.begin] != U'\n') column += static_cast<std::size_t>(c.width);
  return {row, column};
}

void handle_ask_key(App& app, const term::KeyEvent& key) {
  using term::KeyCode;
  auto& in = app.ask_input;
  auto& cur = app.ask_cursor;
  cur = std::min(cur, in.size());
  const std::size_t width = std::max<std::size_t>(app.ask_wrap_width, 1);
  switch (key.code) {
    case KeyCode::Enter:
      submit_question(app);
      return;
    case KeyCode::Char:
      if (key.modifiers & (term::KeyModifiers::CONTROL | term::KeyModifiers::ALT)) return;
      if (in.size() >= ASK_INPUT_LIMIT) return;
      in.insert(in.begin() + static_cast<std::ptrdiff_t>(cur), key.ch);
      ++cur;
      return;
    // The cursor moves, and Backspace and Delete remove, a whole cluster: a joined
    // emoji is one character on screen.
    case KeyCode::Backspace:
      if (cur > 0) {
        const std::size_t from = term::previous_cluster_boundary(view(in), cur);
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(cur));
        cur = from;
      }
      return;
    case KeyCode::Delete:
      if (cur < in.size())
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(cur),
                 in.begin() + static_cast<std::ptrdiff_t>(term::next_cluster_boundary(view(in), cur)));
      return;
    case KeyCode::Left:
      if (cur > 0) cur = term::previous_cluster_boundary(view(in), cur);
      return;
    case KeyCode::Right:
      if (cur < in.size()) cur = term::next_cluster_boundary(view(in), cur);
      return;
    case KeyCode::Up: {
      const auto [row, col] = ask_cursor_position(in, cur, width);
      cur = row == 0 ? 0 : char_index_at(in, width, row - 1, col);
      return;
    }
    case KeyCode::Down: {
      const auto [row, col] = ask_cursor_position(in, cur, width);
      cur = row + 1 < wrap_input_lines(in, width).size() ? char_index_at(in, width, row + 1, col) : in.size();
      return;
    }
    case KeyCode::Home: {
      std::size_t i = cur;
      while (i > 0 && in[i - 1] != U'\n') --i;
      cur = i;
      return;
    }
    case KeyCode::End: {
      std::size_t i = cur;
      while (i < in.size() && in[i] != U'\n') ++i;
      cur = i;
      return;
    }
    default:
      return;
  }
}

void insert_ask_text(App& app, std::string_view text) {
  app.ask_cursor = std::min(app.ask_cursor, app.ask_input.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (app.ask_input.size() >= ASK_INPUT_LIMIT) return;
    const char32_t c = util::next_code_point(text, pos);
    app.ask_input.insert(app.ask_input.begin() + static_cast<std::ptrdiff_t>(app.ask_cursor), c);
    ++app.ask_cursor;
  }
}

namespace {

// The swarm query leaves 50 ms plus up to 250 ms after the submission, so that nodes
// that heard the same question at once do not all ask at the same instant.
constexpr std::chrono::milliseconds SWARM_SEND_DELAY{50};
constexpr std::int64_t SWARM_SEND_SPREAD_MS = 251;
constexpr std::string_view FALLBACK_MODEL = "gpt-4o";

Viewer plain_viewer(std::string content) {
  Viewer v;
  v.content = std::move(content);
  return v;
}

}  // namespace

std::string ui_request_id(std::int64_t unix_nanos) {
  if (unix_nanos <= 0) return "0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(unix_nanos));
  return buf;
}

void submit_question(App& app) {
  std::string joined;
  for (char32_t c : app.ask_input) util::append_utf8(joined, c);
  const std::string question(util::trim_white_space(joined));
  if (question.empty()) return;
  // Screened as it would be stored, so an escape sequence cannot split a secret.
  if (const auto verdict = pipeline::dlp_detect(store::sanitize_terminal_text(question)); verdict.detected) {
    app.viewer = plain_viewer(
        "# \u26A0\uFE0F Sensitive Data Detected\n\nThis query appears to contain **" + verdict.detector.value_or("") +
        "**.\n\nFor your security, the query was blocked and not broadcast to the P2P network or AI providers.\n\n"
        "Please do not paste sensitive keys or credentials into the search input.");
    return;
  }
  const std::uint64_t simhash = store::simhash64(question);
  const std::size_t threshold_idx = std::min<std::size_t>(app.settings.threshold_idx, store::HIT_RATE_THRESHOLDS.size() - 1);
  const float threshold = store::HIT_RATE_THRESHOLDS[threshold_idx];
  store::record_query_profile(simhash);
  reload_memory_list(app);

  std::optional<std::int64_t> cutoff;
  const std::size_t fresh_idx = std::min<std::size_t>(app.settings.freshness_idx, store::FRESHNESS_WINDOWS.size() - 1);
  if (const auto window = store::FRESHNESS_WINDOWS[fresh_idx].seconds) cutoff = util::system_clock().now_unix() - *window;
  if (auto hit = store::find_cached_answer(question, cutoff, threshold)) {
    open_answer_viewer(app, *hit);
    return;
  }

  const std::size_t peers = [&]() -> std::size_t {
    if (!app.p2p || !app.p2p->status) return 0;
    const auto status = app.p2p->status->read();
    return status ? status->peers : 0;
  }();
  if (app.p2p && peers > 0) {
    app.viewer = plain_viewer("# " + question + "\n\n\U0001F310 **Scanning P2P Swarm (" + std::to_string(peers) +
                              " connected peer" + (peers == 1 ? "" : "s") +
                              ")...**\n\nSearching distributed collective memory before contacting AI provider...");
    const std::int64_t now_ns = util::system_clock().now_unix_nanos();
    const auto now = std::chrono::steady_clock::now();
    PendingSwarmQuery q;
    q.request_id = ui_request_id(now_ns);
    q.question = question;
    q.waiting_since = now;
    q.send_at = now + SWARM_SEND_DELAY +
                std::chrono::milliseconds(now_ns >= 0 ? (now_ns % 1'000'000'000) % SWARM_SEND_SPREAD_MS : 0);
    q.simhash = simhash;
    app.swarm_query.reset();  // an earlier claim goes before the new one is made
    q.responses = app.p2p->expect_responses(q.request_id);
    app.swarm_query = std::move(q);
    return;
  }
  ask_cloud_provider(app, question, simhash);
}

void ask_cloud_provider(App& app, const std::string& question, std::uint64_t simhash) {
  const std::size_t idx = app.settings.provider_idx % store::PROVIDER_COUNT;
  const auto& provider = store::PROVIDERS[idx];
  const std::string model = app.settings.model.empty() ? std::string(FALLBACK_MODEL) : app.settings.model;
  if (util::trim_white_space(app.settings.api_key).empty()) {
    const std::size_t threshold_idx = std::min<std::size_t>(app.settings.threshold_idx, store::HIT_RATE_LABELS.size() - 1);
    app.viewer = plain_viewer("# " + question + "\n\n\u26A0\uFE0F **API Key Required**\n\nNo cached answer reached your Hit Rate threshold (" +
                              std::string(store::HIT_RATE_LABELS[threshold_idx]) + "), and no API key is configured for **" +
                              std::string(provider.name) +
                              "**.\n\nPlease go to **SETTINGS > Cloud AI provider > API key** to configure your credentials.");
    return;
  }
  Viewer v;
  v.content = "# " + question + "\n\n";
  v.header = ViewerHeader{std::string(provider.name), model,
                          format_date_time(app.settings.date_format, store::local_record_time(util::system_clock().now_unix()))};
  v.streaming = true;
  app.viewer = std::move(v);
  app.stream.reset();
  app.stream = ActiveStream{pipeline::spawn_provider_stream(idx, model, app.settings.api_key, question), question,
                            std::string(provider.name), model, simhash};
}

}  // namespace kelvo::tui
