/*
 * A modal file browser lists one directory, then on Enter either moves into a directory or starts
 * a backup or restore of the store on a worker thread. Listing order is the parent row, the
 * "backup here" row in Backup mode, subdirectories, then regular files; navigating resets
 * selection and scroll. While a CopyJob exists, keys other than Esc are ignored, and Esc only sets
 * the job's cancel flag. take_finished returns nothing until the worker has set finished, then
 * joins it and hands back the outcome, which copy_report turns into Markdown text. draw shows the
 * listing and, in its last row, either the job's progress read from atomics or the key hints.
 */
#include "tui/file_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "pipeline/screening_sweep.h"
#include "store/database.h"
#include "term/unicode.h"
#include "term/widgets.h"
#include "tui/draw_helpers.h"
#include "tui/list_keys.h"
#include "util/text.h"

namespace kelvo::tui {

using term::Color;
using term::Line;
using term::Rect;
using term::Style;
namespace Modifier = term::Modifier;

namespace {

constexpr std::string_view PARENT_LABEL = ".. (parent directory)";
// The box's largest size, and the file rows' size column.
constexpr std::size_t BROWSER_MAX_WIDTH = 68, BROWSER_MAX_HEIGHT = 16;
// File rows right-align their size in these columns. The name part and the path line get the
// remaining width.
constexpr std::size_t SIZE_COLUMN = 10;
// The whole bar's width inside the browser's last row.
constexpr std::size_t PROGRESS_BAR_MAX_CELLS = 24;

std::size_t columns(std::string_view s) { return term::display_width(s); }


// Avoids a doubled slash at the root: "/" joined with "etc" gives "/etc".
std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Trailing slashes are stripped first: "/home/u/" gives "/home", and "/home" gives "/". An empty
// result means there is no parent, as for "/" or a name without a slash such as ".".
std::string parent_of(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : d.substr(0, slash);
}

// The root, or a name that is not valid UTF-8, is shown as "/".
std::string last_component(const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  std::string name = slash == std::string::npos ? d : d.substr(slash + 1);
  if (name.empty() || !util::is_valid_utf8(name)) return "/";
  return name;
}

// Byte suffixes, case-sensitive: "X.DB" does not count.
bool ends_with_database_name(std::string_view name) { return name.ends_with(".db") || name.ends_with(".sqlite"); }

// Lower-cased names compared byte by byte, the shorter first on a common prefix.
bool lower_name_less(const std::string& a, const std::string& b) { return util::to_lower_full(a) < util::to_lower_full(b); }

// One digit after the point, as printf rounds it.
std::string one_decimal(double v) {
  char out[64];
  std::snprintf(out, sizeof out, "%.1f", v);
  return out;
}

// Binary units: 1023 gives "1023 B", and 1536 gives "1.5 KB".
std::string browser_size(std::uint64_t bytes) {
  constexpr std::uint64_t KB = 1024, MB = 1'048'576, GB = 1'073'741'824;
  char out[64];
  if (bytes < KB) std::snprintf(out, sizeof out, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < MB) std::snprintf(out, sizeof out, "%.1f KB", static_cast<double>(bytes) / KB);
  else if (bytes < GB) std::snprintf(out, sizeof out, "%.1f MB", static_cast<double>(bytes) / MB);
  else std::snprintf(out, sizeof out, "%.1f GB", static_cast<double>(bytes) / GB);
  return out;
}

// The end of a path within n columns, starting at a cluster.
std::string_view path_tail(std::string_view path, std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // byte offset and columns of each cluster
  term::for_each_grapheme(path, [&](const term::Grapheme& g) {
    // Offsets are kept only for cluster views that point inside path, so the subtraction stays in
    // range.
    if (g.text.data() >= path.data() && g.text.data() < path.data() + path.size())
      starts.emplace_back(static_cast<std::size_t>(g.text.data() - path.data()), static_cast<std::size_t>(g.width));
  });
  std::size_t used = 0, from = path.size();
  // Stops at the first cluster that would overflow, so a wide cluster at the cut is left out, not
  // split. With n of 0 the tail is empty.
  for (auto it = starts.rbegin(); it != starts.rend() && used + it->second <= n; ++it) {
    used += it->second;
    from = it->first;
  }
  return path.substr(from);
}

}  // namespace

FileBrowser::FileBrowser(FileBrowser&&) noexcept = default;
FileBrowser& FileBrowser::operator=(FileBrowser&&) noexcept = default;
FileBrowser::~FileBrowser() = default;

// If getcwd fails, the browser starts at ".", which has no parent row. The listing is built at
// once, so the first draw has entries.
FileBrowser FileBrowser::create(std::string title, BrowserMode mode, store::StoreHandle store) {
  FileBrowser b;
  b.store_ = std::move(store);
  b.title_ = std::move(title);
  b.mode_ = mode;
  char buf[PATH_MAX];
  b.current_dir_ = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  b.list_entries();
  return b;
}

// realpath resolves ".." and links. If it fails, the path is kept as given, and opendir may then
// leave only the parent and backup rows.
void FileBrowser::navigate(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  current_dir_ = real ? std::string(real) : path;
  std::free(real);
  list_entries();
}

// Clamps to the last entry; an empty list selects 0.
void FileBrowser::select(std::size_t index) { selected_ = entries_.empty() ? 0 : std::min(index, entries_.size() - 1); }

// Hidden names (leading '.') are skipped. Links are not followed, so a link is neither a directory
// nor a regular file and is left out, like every other kind of file.
void FileBrowser::list_entries() {
  entries_.clear();
  selected_ = 0;
  scroll_ = 0;
  // The root has no parent row.
  if (const std::string parent = parent_of(current_dir_); !parent.empty() && parent != current_dir_)
    entries_.push_back({std::string(PARENT_LABEL), parent, 0, true, false});
  if (mode_ == BrowserMode::Backup)
    entries_.push_back({"\xf0\x9f\x92\xbe [ BACKUP TO THIS DIRECTORY: " + last_component(current_dir_) + " ]", current_dir_, 0, false, true});
  DIR* dir = ::opendir(current_dir_.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, BrowserEntry>> dirs, files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    // Stats relative to the open directory without following links. An entry whose stat fails is
    // skipped.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The label is made valid UTF-8 for display, while the path keeps the raw name bytes so that
    // it can still be opened.
    BrowserEntry entry{util::lossy_utf8(name), join_path(current_dir_, name), 0, false, false};
    if (S_ISDIR(st.st_mode)) {
      entry.is_dir = true;
      dirs.emplace_back(name, std::move(entry));
    } else if (S_ISREG(st.st_mode)) {
      entry.size = static_cast<std::uint64_t>(st.st_size);
      files.emplace_back(name, std::move(entry));
    }
  }
  ::closedir(dir);
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return lower_name_less(a.first, b.first); });
  // Files use backup_entry_order, so database files come first. Directories are sorted only
  // case-insensitively.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return backup_entry_order(a.first, b.first); });
  for (auto& d : dirs) entries_.push_back(std::move(d.second));
  for (auto& f : files) entries_.push_back(std::move(f.second));
}

// Database names come first, then case-insensitive order: "z.db" sorts before "a.txt".
bool backup_entry_order(std::string_view a, std::string_view b) {
  const bool da = ends_with_database_name(a), db = ends_with_database_name(b);
  if (da != db) return da;
  return util::to_lower_full(a) < util::to_lower_full(b);
}

// While a copy runs, the browser stays open: Esc only asks the worker to stop, and the result
// comes from take_finished.
BrowserAction FileBrowser::handle_key(const term::KeyEvent& key) {
  using term::KeyCode;
  if (job_) {
    if (key.code == KeyCode::Esc) job_->progress.cancel = true;
    return BrowserAction::None;
  }
  if (key.code == KeyCode::Esc) return BrowserAction::Close;
  if (key.code == KeyCode::Backspace) {
    const std::string parent = parent_of(current_dir_);
    if (!parent.empty() && parent != current_dir_) navigate(parent);
  } else if (key.code == KeyCode::Enter) {
    open_selected();
  } else {
    // Every other key goes to the shared list movement over the entries.
    move_selection(selected_, entries_.size(), key);
  }
  return BrowserAction::None;
}

void FileBrowser::open_selected() {
  if (selected_ >= entries_.size()) return;
  // A copy, because navigate clears entries_, which would leave a reference dangling.
  const BrowserEntry e = entries_[selected_];
  if (e.is_dir) navigate(e.path);
  else if (mode_ == BrowserMode::Backup && e.is_backup_target) start_copy(store::backup_file_name(current_dir_));
  else if (mode_ == BrowserMode::Restore) start_copy(e.path);
}

// Destroying a job asks the worker to stop, then waits for it. This is what keeps the raw pointer
// the worker holds valid.
CopyJob::~CopyJob() {
  progress.cancel = true;
  if (worker.joinable()) worker.join();
}

// The worker gets a raw pointer to the job. job_ owns the job, and the job's destructor joins the
// worker before it is freed.
void FileBrowser::start_copy(const std::string& path) {
  auto job = std::make_unique<CopyJob>();
  job->mode = mode_;
  job->path = path;
  job->store = store_;
  CopyJob* j = job.get();
  j->worker = std::thread([j] {
    // Nothing thrown leaves the worker: the copy reports its errors as values, and
    // anything else becomes the failure report.
    try {
      // A browser created without a store, as the tests do, ends in a failure report, not a crash.
      if (!j->store) throw std::runtime_error("no store to copy");
      if (j->mode == BrowserMode::Backup) {
        auto done = j->store->backup_as(j->path, j->progress);
        j->backup = done ? util::Result<store::BackupReport>(*done) : util::fail(done.error().message);
      } else {
        // A restore also passes the sweep that purges unsafe records.
        auto done = j->store->restore(j->path, j->progress, pipeline::purge_unsafe_records);
        j->restore = done ? util::Result<store::RestoreReport>(*done) : util::fail(done.error().message);
      }
    } catch (const std::exception& e) {
      if (j->mode == BrowserMode::Backup) j->backup = util::fail(e.what());
      else j->restore = util::fail(e.what());
    } catch (...) {
      if (j->mode == BrowserMode::Backup) j->backup = util::fail("the copy stopped unexpectedly");
      else j->restore = util::fail("the copy stopped unexpectedly");
    }
    // Set last, after the result is stored, so that take_finished never sees finished without a
    // result.
    j->finished = true;
  });
  job_ = std::move(job);
}

// Moves the job out so that job_ is empty again and keys work. The join returns promptly because
// finished is set as the worker's last step.
std::optional<CopyOutcome> FileBrowser::take_finished() {
  if (!job_ || !job_->finished.load()) return std::nullopt;
  std::unique_ptr<CopyJob> job = std::move(job_);
  job->worker.join();
  return CopyOutcome{job->mode, job->path, std::move(job->backup), std::move(job->restore), job->progress.cancel.load()};
}

// The bar has width - 44 cells, capped at 24, on rows wider than 60, and 8 cells otherwise. For
// example, width 66 gives 22 cells, and 50 done of 200 then fills 5 of them (5.5 rounded down).
// Figures and fill appear only in the two copying phases with a known total.
std::string copy_progress_text(const CopyJob& job, std::size_t width) {
  const auto phase = job.progress.phase.load();
  const std::uint64_t done = job.progress.done.load(), total = job.progress.total.load();
  std::string what;
  switch (phase) {
    case store::CopyPhase::Checking: what = "Checking the snapshot"; break;
    case store::CopyPhase::CopyingRows: what = "Checking answers"; break;
    case store::CopyPhase::Sweeping: what = "Sweeping answers"; break;
    case store::CopyPhase::CopyingPages: what = job.mode == BrowserMode::Backup ? "Copying pages" : "Replacing pages"; break;
  }
  std::string figures;
  std::size_t filled = 0;
  const std::size_t cells = std::min<std::size_t>(PROGRESS_BAR_MAX_CELLS, width > 60 ? width - 44 : 8);
  if (total > 0 && (phase == store::CopyPhase::CopyingRows || phase == store::CopyPhase::CopyingPages)) {
    figures = " " + std::to_string(std::min(done, total)) + " / " + std::to_string(total);
    filled = static_cast<std::size_t>(static_cast<double>(std::min(done, total)) / static_cast<double>(total) * static_cast<double>(cells));
  }
  std::string bar = " [";
  for (std::size_t i = 0; i < cells; ++i) bar += i < filled ? "\xe2\x96\x88" : "\xe2\x96\x91";
  bar += "]";
  return " " + what + bar + figures + " \xc2\xb7 Esc : cancel ";
}

// Only a failed result is checked for cancellation, so a copy that finished before Esc is still
// reported as successful. The backup size shows in KB: 2048 bytes gives "2.0 KB".
std::string copy_report(const CopyOutcome& outcome, std::uint64_t total_records) {
  if (outcome.mode == BrowserMode::Backup) {
    const auto& out = outcome.backup;
    if (out)
      return "# Database Backup Successful\n\n\xe2\x9c\x85 Stored full SQLite database snapshot to:\n`" + out->path +
             "`\n\n- **Size:** " + one_decimal(static_cast<double>(out->bytes) / 1024.0) +
             " KB\n- **Total Records:** " + std::to_string(total_records) +
             "\n\nAll inferences, SimHashes, models, and metadata have been securely exported.";
    if (outcome.cancelled) return "# Database Backup Cancelled\n\nThe backup was stopped; no snapshot file was written.";
    return "# Database Backup Failed\n\n\xe2\x9d\x8c Error creating database backup at `" + outcome.path + "`:\n`" +
           out.error() + "`\n\nPlease check write permissions.";
  }
  const auto& out = outcome.restore;
  if (out) {
    std::string text = "# Database Restore Successful\n\n\xe2\x9c\x85 Successfully restored **" + std::to_string(out->restored) +
                       " records** from backup:\n`" + outcome.path +
                       "`\n\nYour live SQLite database has been replaced with this snapshot. You can now browse all restored "
                       "inferences in **MEMORY**.";
    // Each count of left-out rows adds its own paragraph, and only when it is above zero.
    if (out->refused > 0)
      text += "\n\n" + std::to_string(out->refused) +
              " rows of the snapshot were left out: they hold values no Kelvo answer can hold (a wrong type, or an "
              "answer over the record size limit).";
    if (out->failed_hash > 0)
      text += "\n\n" + std::to_string(out->failed_hash) +
              " rows failed the hash check (their content hash does not match their texts) and were removed.";
    if (out->screened > 0)
      text += "\n\n" + std::to_string(out->screened) +
              " rows were removed by the screens (sensitive data or unsafe content).";
    if (out->retracted > 0)
      text += "\n\n" + std::to_string(out->retracted) +
              " rows were dropped: retracted, or published by a peer you banned.";
    return text;
  }
  if (outcome.cancelled) return "# Database Restore Cancelled\n\nThe restore was stopped; the live database is unchanged.";
  return "# Database Restore Failed\n\n\xe2\x9d\x8c Failed to restore database from `" + outcome.path + "`:\n`" + out.error() +
         "`\n\nPlease ensure this file is a valid Kelvo SQLite database.";
}

// Not const: the scroll offset is adjusted here to keep the selection in view. Below 4 inner rows,
// only the frame and title are drawn.
void FileBrowser::draw(term::Buffer& buf, Rect area) {
  const Rect box = centred_box(area, BROWSER_MAX_WIDTH, BROWSER_MAX_HEIGHT);
  term::Clear{}.render(box, buf);
  term::Block block;
  block.border_style = GREEN_BOLD;
  block.title = Line(box_title(title_, " (" + std::to_string(entries_.size()) + " entries) ", box.width));
  block.render(box, buf);
  const Rect inner = block.inner(box);
  const std::size_t w = inner.width, h = inner.height;
  if (h < 4) return;
  const std::size_t keep = w > SIZE_COLUMN ? w - SIZE_COLUMN : 0;
  std::string path = current_dir_;
  // A long path keeps its end, cut at a cluster, after a leading "…", all within the name width.
  if (columns(path) > keep) path = std::string(ELLIPSIS) + std::string(path_tail(path, keep > 0 ? keep - 1 : 0));
  std::vector<Line> lines;
  lines.push_back(Line({{" Path: ", DIM}, {path, GREEN_BOLD}}));
  lines.push_back(Line(repeat(RULE, w), DIM));
  // The path row, the rule and the hint row take 3 rows. With 5 list rows and entry 7 selected
  // from scroll 0, scroll becomes 3.
  const std::size_t rows = h - 3;
  if (selected_ < scroll_) scroll_ = selected_;
  else if (selected_ >= scroll_ + rows) scroll_ = selected_ - rows + 1;
  // The 2 counts the path row and the rule already in lines.
  for (std::size_t i = scroll_; i < entries_.size() && lines.size() < 2 + rows; ++i) {
    const BrowserEntry& e = entries_[i];
    const bool on = i == selected_;
    const std::string marker(on ? MARKER_ON : MARKER_OFF);
    if (e.is_backup_target) {
      lines.push_back(Line(truncate_to_width(marker + e.label, w),
                           on ? term::fg_bg(Color::Black, Color::Green).add(Modifier::BOLD) : GREEN_BOLD));
    } else if (e.is_dir) {
      lines.push_back(Line(truncate_to_width(marker + "\xf0\x9f\x93\x81 " + e.label, w),
                           on ? HIGHLIGHT : term::fg(Color::Cyan).add(Modifier::BOLD)));
    } else {
      const Style st = on                                                            ? HIGHLIGHT
                       : (e.label.ends_with(".db") || e.label.ends_with(".sqlite")) ? term::fg(Color::Yellow).add(Modifier::BOLD)
                                                                                    : DIM;
      const std::string size = browser_size(e.size);
      // Size strings are ASCII, so their byte count equals their columns. They are right-aligned
      // in 10 columns.
      const std::string sized = std::string(size.size() < SIZE_COLUMN ? SIZE_COLUMN - size.size() : 0, ' ') + size;
      // The name part is fitted to exactly keep columns, and the size follows it, so the row is w
      // wide.
      lines.push_back(Line(truncate_to_width(marker + "\xf0\x9f\x93\x84 " + e.label, keep) + sized, st));
    }
  }
  // The list takes every row but the last, which holds the progress or the key hints.
  paragraph(buf, Rect{inner.x, inner.y, inner.width, u16(h - 1)}, std::move(lines));
  paragraph(buf, Rect{inner.x, u16(inner.y + h - 1), inner.width, 1},
            {job_ ? Line(copy_progress_text(*job_, w), GREEN_BOLD)
                         : Line(" Enter : open/select \xc2\xb7 Backspace : parent \xc2\xb7 Esc : cancel ", DIM)});
}

}  // namespace kelvo::tui
