/*
 * Drives the file browser used to back up and restore the database, and the background copy behind
 * it. FileBrowser lists a directory: a parent entry, in Backup mode a target entry for the
 * directory itself, then subdirectories by lower-cased name, then regular files with database
 * names first. run_backup_or_restore either navigates or starts a CopyJob on its own thread. The
 * UI reads the job's atomic progress for copy_progress_text and can set its cancel flag.
 * poll_copy_job joins the finished worker, closes the browser and replaces the viewer with a
 * report.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "pipeline/screening_sweep.h"
#include "store/backup.h"
#include "tui/app.h"
#include "tui/file_browser.h"
#include "tui/memory.h"
#include "tui/settings.h"
#include "util/text.h"

namespace kelvo::tui {

namespace {

constexpr std::string_view PARENT_LABEL = ".. (parent directory)";

// Avoids a doubled slash when dir already ends in one, as "/" does.
std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "/a/b/" gives "/a" and "/a" gives "/". An empty result, from "" or "/" or a name with no slash,
// means there is no parent.
std::string parent_of(const std::string& dir) {
  if (dir.empty() || dir == "/") return {};
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : d.substr(0, slash);
}

// "/home/x/" gives "x". The root, or a name that is not valid UTF-8, is labelled "/".
std::string last_component(const std::string& dir) {
  std::string d = dir;
  while (!d.empty() && d.back() == '/') d.pop_back();
  const auto slash = d.rfind('/');
  std::string name = slash == std::string::npos ? d : d.substr(slash + 1);
  if (name.empty() || !util::is_valid_utf8(name)) return "/";
  return name;
}

// The suffix test is case-sensitive, so "a.DB" is not a database name.
bool ends_with_database_name(std::string_view name) { return name.ends_with(".db") || name.ends_with(".sqlite"); }

// Lower-cased names compared byte by byte, the shorter first on a common prefix.
bool lower_name_less(const std::string& a, const std::string& b) { return util::to_lower_full(a) < util::to_lower_full(b); }

Viewer report(std::string text) { return Viewer(std::move(text)); }

// 1536 bytes over 1024 prints "1.5".
std::string one_decimal(double v) {
  char out[64];
  std::snprintf(out, sizeof out, "%.1f", v);
  return out;
}

}  // namespace

FileBrowser FileBrowser::create(std::string title, BrowserMode mode) {
  FileBrowser b;
  b.title = std::move(title);
  b.mode = mode;
  char buf[PATH_MAX];
  // The browser opens in the working directory, or "." if getcwd fails.
  b.current_dir = ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
  b.list_entries();
  return b;
}

void FileBrowser::navigate(const std::string& path) {
  // A path realpath cannot resolve is kept as given, and the listing then may find nothing.
  char* real = ::realpath(path.c_str(), nullptr);
  current_dir = real ? std::string(real) : path;
  std::free(real);
  list_entries();
}

void FileBrowser::list_entries() {
  // Each listing resets the selection and the scroll.
  entries.clear();
  selected = 0;
  scroll = 0;
  if (const std::string parent = parent_of(current_dir); !parent.empty() && parent != current_dir)
    entries.push_back({std::string(PARENT_LABEL), parent, 0, true, false});
  if (mode == BrowserMode::Backup)
    entries.push_back({"\xf0\x9f\x92\xbe [ BACKUP TO THIS DIRECTORY: " + last_component(current_dir) + " ]", current_dir, 0, false, true});
  DIR* dir = ::opendir(current_dir.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, BrowserEntry>> dirs, files;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Dot-names are skipped, including "." and "..", since the parent has its own entry.
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    // Symbolic links are examined as links, so they are neither directories nor regular files and
    // are left out; entries whose stat fails are skipped too.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The label is lossy UTF-8 for display, while the path keeps the raw name bytes.
    BrowserEntry entry{util::lossy_utf8(name), join_path(current_dir, name), 0, false, false};
    if (S_ISDIR(st.st_mode)) {
      entry.is_dir = true;
      dirs.emplace_back(name, std::move(entry));
    } else if (S_ISREG(st.st_mode)) {
      entry.size = static_cast<std::uint64_t>(st.st_size);
      files.emplace_back(name, std::move(entry));
    }
  }
  ::closedir(dir);
  // Both sorts are stable, so names that are equal once lower-cased keep their readdir order.
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return lower_name_less(a.first, b.first); });
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return backup_entry_order(a.first, b.first); });
  for (auto& d : dirs) entries.push_back(std::move(d.second));
  for (auto& f : files) entries.push_back(std::move(f.second));
}

bool backup_entry_order(std::string_view a, std::string_view b) {
  const bool da = ends_with_database_name(a), db = ends_with_database_name(b);
  // A database name sorts before any other file: "z.db" comes before "a.txt".
  if (da != db) return da;
  return util::to_lower_full(a) < util::to_lower_full(b);
}

void browser_go_up(App& app) {
  if (!app.browser) return;
  const std::string parent = parent_of(app.browser->current_dir);
  if (!parent.empty() && parent != app.browser->current_dir) app.browser->navigate(parent);
}

// The whole bar's width inside the browser's last row.
constexpr std::size_t PROGRESS_BAR_MAX_CELLS = 24;

// Setting cancel before joining lets a running copy stop early, so destroying a job waits for its
// worker.
CopyJob::~CopyJob() {
  progress.cancel = true;
  if (worker.joinable()) worker.join();
}

void start_copy_job(FileBrowser& browser, const std::string& path) {
  auto job = std::make_unique<CopyJob>();
  job->mode = browser.mode;
  job->path = path;
  // The raw pointer stays valid because the job lives on the heap under browser.job, and its
  // destructor joins the thread before the object is freed.
  CopyJob* j = job.get();
  j->worker = std::thread([j] {
    // Nothing thrown leaves the worker: the copy reports its errors as values, and
    // anything else becomes the failure report.
    try {
      // The mode decides which result field is filled.
      if (j->mode == BrowserMode::Backup) j->backup = store::backup_store_as(j->path, j->progress);
      else j->restore = store::restore_store(j->path, j->progress, pipeline::purge_unsafe_records);
    } catch (const std::exception& e) {
      if (j->mode == BrowserMode::Backup) j->backup = util::fail(e.what());
      else j->restore = util::fail(e.what());
    } catch (...) {
      if (j->mode == BrowserMode::Backup) j->backup = util::fail("the copy stopped unexpectedly");
      else j->restore = util::fail("the copy stopped unexpectedly");
    }
    // finished is set only after the result is written, so poll_copy_job reads the result only
    // after seeing it.
    j->finished = true;
  });
  browser.job = std::move(job);
}

std::string copy_progress_text(const CopyJob& job, std::size_t width) {
  // Each counter is loaded separately and may come from a slightly different moment, hence
  // min(done, total) below.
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
  // Width 80 gives 36 cells, capped at 24; width 64 gives 20; a width of 60 or less gives 8.
  const std::size_t cells = std::min<std::size_t>(PROGRESS_BAR_MAX_CELLS, width > 60 ? width - 44 : 8);
  if (total > 0 && (phase == store::CopyPhase::CopyingRows || phase == store::CopyPhase::CopyingPages)) {
    figures = " " + std::to_string(std::min(done, total)) + " / " + std::to_string(total);
    // 50 of 200 done with 20 cells fills 5 of them.
    filled = static_cast<std::size_t>(static_cast<double>(std::min(done, total)) / static_cast<double>(total) * static_cast<double>(cells));
  }
  std::string bar = " [";
  for (std::size_t i = 0; i < cells; ++i) bar += i < filled ? "\xe2\x96\x88" : "\xe2\x96\x91";
  bar += "]";
  return " " + what + bar + figures + " \xc2\xb7 Esc : cancel ";
}

void cancel_copy_job(App& app) {
  if (app.browser && app.browser->job) app.browser->job->progress.cancel = true;
}

void poll_copy_job(App& app) {
  // Does nothing until the worker has set finished.
  if (!app.browser || !app.browser->job || !app.browser->job->finished.load()) return;
  std::unique_ptr<CopyJob> job = std::move(app.browser->job);
  // Joins here, so the job's destructor later finds no thread to join.
  job->worker.join();
  app.browser.reset();
  // Cancellation is reported only when the result is a failure; a copy that completed is reported
  // as a success even if cancel was set.
  const bool cancelled = job->progress.cancel.load();
  if (job->mode == BrowserMode::Backup) {
    const auto& out = job->backup;
    if (out) {
      app.viewer = report("# Database Backup Successful\n\n\xe2\x9c\x85 Stored full SQLite database snapshot to:\n`" + out->path +
                          "`\n\n- **Size:** " + one_decimal(static_cast<double>(out->bytes) / 1024.0) +
                          " KB\n- **Total Records:** " + std::to_string(app.memory.total()) +
                          "\n\nAll inferences, SimHashes, models, and metadata have been securely exported.");
    } else if (cancelled) {
      app.viewer = report("# Database Backup Cancelled\n\nThe backup was stopped; no snapshot file was written.");
    } else {
      app.viewer = report("# Database Backup Failed\n\n\xe2\x9d\x8c Error creating database backup at `" + job->path + "`:\n`" +
                          out.error() + "`\n\nPlease check write permissions.");
    }
    return;
  }
  const auto& out = job->restore;
  if (out) {
    // The live database was replaced, so the memory list is rebuilt from it.
    reload_memory_list(app);
    std::string text = "# Database Restore Successful\n\n\xe2\x9c\x85 Successfully restored **" + std::to_string(out->restored) +
                       " records** from backup:\n`" + job->path +
                       "`\n\nYour live SQLite database has been replaced with this snapshot. You can now browse all restored "
                       "inferences in **MEMORY**.";
    if (out->refused > 0)
      text += "\n\n" + std::to_string(out->refused) +
              " rows of the snapshot were left out: they hold values no Kelvo answer can hold (a wrong type, or an "
              "answer over the record size limit).";
    app.viewer = report(std::move(text));
  } else if (cancelled) {
    app.viewer = report("# Database Restore Cancelled\n\nThe restore was stopped; the live database is unchanged.");
  } else {
    app.viewer = report("# Database Restore Failed\n\n\xe2\x9d\x8c Failed to restore database from `" + job->path + "`:\n`" +
                        out.error() + "`\n\nPlease ensure this file is a valid Kelvo SQLite database.");
  }
}

void run_backup_or_restore(App& app) {
  // Ignored without a browser, while a job runs, or with the selection out of range; only one job
  // per browser can run.
  if (!app.browser || app.browser->job || app.browser->selected >= app.browser->entries.size()) return;
  FileBrowser& b = *app.browser;
  // The entry is copied because navigate clears entries.
  const BrowserEntry e = b.entries[b.selected];
  if (b.mode == BrowserMode::Backup) {
    // In Backup mode only the target entry starts a copy, to a name built in the current
    // directory; selecting a file does nothing.
    if (e.is_backup_target) start_copy_job(b, store::backup_file_name(b.current_dir));
    else if (e.is_dir) b.navigate(e.path);
    return;
  }
  if (e.is_dir) {
    b.navigate(e.path);
    return;
  }
  // In Restore mode any selected regular file starts a restore.
  start_copy_job(b, e.path);
}

}  // namespace kelvo::tui
