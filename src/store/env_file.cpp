#include "store/env_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "store/database.h"
#include "store/fingerprint.h"
#include "util/env.h"
#include "util/fs.h"
#include "util/text.h"

namespace kelvo::store {

namespace {

constexpr std::string_view WORKING_DIR_ENV_FILE = ".env";
// Base name of the temporary file when the path ends in no usable name.
constexpr std::string_view FALLBACK_BASE_NAME = "kelvo_env";
// Temporary names carry the pid and the time, so a clash means a leftover: a few
// fresh attempt numbers are enough.
constexpr int TEMP_ATTEMPTS = 4;

// Lines split at line feeds, each without a carriage return that precedes its line
// feed; a final line feed ends the last line instead of starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// The trimmed name of an assignment line, or nothing for blank, comment and other lines.
std::optional<std::string_view> assignment_name(std::string_view line, std::string_view* value = nullptr) {
  const std::string_view t = util::trim_white_space(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  const auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (value) *value = util::trim_white_space(t.substr(eq + 1));
  return util::trim_white_space(t.substr(0, eq));
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  return v;
}

bool holds_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

util::Status check_entry(std::string_view name, std::string_view value) {
  using namespace std::string_view_literals;
  if (name.empty()) return util::fail("an env file entry needs a name");
  const std::string shown = util::lossy_utf8(name);
  if (holds_any(name, "=\r\n\0"sv))
    return util::fail("the env file name \"" + util::lossy_utf8(name) +
                      "\" cannot hold \"=\", a line break or a NUL character");
  // These would be written but read back under another name, or not at all.
  if (!util::is_valid_utf8(name) || util::trim_white_space(name) != name || name.front() == '#')
    return util::fail("the env file name \"" + shown + "\" would not read back as written");
  if (holds_any(value, "\r\n\0"sv)) return util::fail("the value for " + shown + " cannot hold a line break or a NUL character");
  if (!util::is_valid_utf8(value)) return util::fail("the value for " + shown + " is not valid UTF-8 text");
  return {};
}

std::string temp_base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || !util::is_valid_utf8(base)) return std::string(FALLBACK_BASE_NAME);
  return base;
}

std::uint64_t unix_nanos() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

}  // namespace

std::string env_file_path() {
  if (auto explicit_path = util::env_utf8("KELVO_ENV_FILE")) return *explicit_path;
  const std::string dir = data_directory();
  if (dir.empty()) return std::string(WORKING_DIR_ENV_FILE);
  return dir + "/.env";
}

EnvMap parse_env_text(std::string_view text, std::vector<std::size_t>* skipped_lines) {
  EnvMap entries;
  std::size_t number = 0;
  for (const auto line : split_lines(text)) {
    ++number;
    if (!util::is_valid_utf8(line)) {
      if (skipped_lines) skipped_lines->push_back(number);
      continue;
    }
    std::string_view value;
    if (auto name = assignment_name(line, &value)) entries.insert_or_assign(std::string(*name), std::string(unquote(value)));
  }
  return entries;
}

namespace {

// The entries of one env file, with a line on standard error for what was not used.
EnvMap read_env_file(const std::string& path, bool harden) {
  bool missing = false;
  auto text = util::read_regular_file(path, ENV_FILE_MAX_BYTES, &missing, harden);
  if (!text) {
    if (!missing)
      std::fprintf(stderr, "Warning: the env file is not used: %s\n",
                   sanitize_terminal_text(util::lossy_utf8(text.error())).c_str());
    return {};
  }
  std::vector<std::size_t> skipped;
  EnvMap entries = parse_env_text(*text, &skipped);
  for (const std::size_t n : skipped)
    std::fprintf(stderr, "Warning: line %zu of the env file is not valid UTF-8 text and was skipped\n", n);
  return entries;
}

}  // namespace

EnvMap load_env_file() {
  const std::string path = env_file_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (!util::env_utf8("KELVO_ENV_FILE") && ::lstat(WORKING_DIR_ENV_FILE.data(), &st) == 0)
      // The user's project file: read it, but its mode is the user's business.
      return read_env_file(std::string(WORKING_DIR_ENV_FILE), false);
    return {};
  }
  return read_env_file(path, true);
}

util::Status env_file_set(std::string_view name, std::string_view value) {
  if (auto ok = check_entry(name, value); !ok) return ok;
  const std::string path = env_file_path();

  bool missing = false;
  auto old = util::read_regular_file(path, ENV_FILE_MAX_BYTES, &missing);
  if (!old && !missing) return util::fail("the env file was left unchanged because it cannot be read: " + old.error());
  const std::string text = old ? std::move(*old) : std::string();
  if (!util::is_valid_utf8(text))
    return util::fail("the env file " + path + " was left unchanged because it is not valid UTF-8 text");

  const std::string replacement = std::string(name) + "=" + std::string(value);
  std::string out;
  bool matched = false;
  for (const auto line : split_lines(text)) {
    if (assignment_name(line) == name) {
      out += replacement;
      matched = true;
    } else {
      out += line;
    }
    out += '\n';
  }
  if (!matched) out += replacement + '\n';

  const std::string dir = util::parent_dir(path);
  (void)util::make_dirs(dir, 0777);
  const std::string prefix = dir + "/." + temp_base_name(path) + "." + std::to_string(::getpid()) + "." +
                             std::to_string(unix_nanos()) + ".";
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    const std::string temp = prefix + std::to_string(attempt) + ".tmp";
    struct stat st {};
    if (::lstat(temp.c_str(), &st) == 0) continue;
    util::ReplaceOptions options;
    options.mode = 0600;
    options.temp_path = temp;
    return util::atomic_replace(path, out, options);
  }
  return util::fail("cannot find a free temporary name beside " + path);
}

}  // namespace kelvo::store
