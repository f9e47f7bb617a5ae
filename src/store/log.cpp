#include "store/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "util/env.h"
#include "util/fs.h"
#include "util/text.h"

namespace kelvo::store {

namespace {

constexpr std::string_view BOOTSTRAP_PREFIX = "[Kelvo Bootstrap] ";

void append_hex_escape(std::string& out, std::string_view lead, std::uint32_t value, std::string_view tail) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += lead;
  out += HEX[(value >> 4) & 0xf];
  out += HEX[value & 0xf];
  out += tail;
}

// The whole line in as few writes as the system allows (one, for a log line), so that
// with O_APPEND another process's line is not spliced into it.
void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  char buf[32] = {};
  if (!::localtime_r(&now, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return {};
  return buf;
}

bool stderr_copy_wanted() {
  const char* v = std::getenv("KELVO_LOG_STDERR");
  return v && std::string_view(v) == "1";
}

// Appends file_line(local time) to the log file, emptying an oversized file first.
template <class Line>
void append_to_log_file(Line file_line) {
  const auto path = log_file_path();
  if (!path || path->empty()) return;
  // The log holds peer ids and addresses: private to the user from its creation, folders included.
  (void)util::make_dirs(util::parent_dir(*path), 0700, 0700);
  // Never through a symbolic link, never into a FIFO or a device: a regular file or nothing.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uintmax_t>(st.st_size) > LOG_FILE_MAX_BYTES) (void)::ftruncate(fd, 0);
    write_fully(fd, file_line(local_time_text()));
  }
  ::close(fd);
}

}  // namespace

std::optional<std::string> log_file_path() {
  if (auto explicit_path = util::env_utf8("KELVO_LOG_FILE")) return explicit_path;
  const auto home = util::home_dir();
  if (!home) return std::nullopt;
  return home->empty() ? std::string(".kelvo/kelvo.log") : *home + "/.kelvo/kelvo.log";
}

std::string escape_log_message(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(message, pos);
    const std::string_view raw = message.substr(start, pos - start);
    if (cp == 0xFFFD && raw != "\xef\xbf\xbd") {
      for (unsigned char b : raw) append_hex_escape(out, "\\x", b, "");
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20 || cp == 0x7f) {
      append_hex_escape(out, "\\x", cp, "");
    } else if (cp >= 0x80 && cp <= 0x9f) {
      append_hex_escape(out, "\\u{", cp, "}");
    } else {
      out += raw;
    }
  }
  return out;
}

void log_line(std::string_view message) {
  const std::string text = escape_log_message(message);
  append_to_log_file([&](const std::string& time) { return "[" + time + "] " + text + "\n"; });
  if (stderr_copy_wanted()) write_fully(STDERR_FILENO, text + "\n");
}

void bootstrap_log_line(std::string_view message) {
  const std::string text = escape_log_message(message);
  append_to_log_file([&](const std::string& time) { return std::string(BOOTSTRAP_PREFIX) + time + " " + text + "\n"; });
  if (stderr_copy_wanted()) write_fully(STDERR_FILENO, std::string(BOOTSTRAP_PREFIX) + text + "\n");
}

}  // namespace kelvo::store
