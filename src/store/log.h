#pragma once
// The two log writers: one line per call appended to the log file (KELVO_LOG_FILE,
// else <home>/.kelvo/kelvo.log), optionally copied to standard error when
// KELVO_LOG_STDERR is exactly "1". Nothing is kept open between calls and no failure
// reaches the caller. Messages may carry peer-supplied text, so every control
// character is written as a visible escape: a message is always exactly one line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::store {

// A file larger than this is emptied before the next line is appended.
inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 1'000'000;

// "[<local time>] <message>"; the full swarm node's writer.
void log_line(std::string_view message);

// "[Kelvo Bootstrap] <local time> <message>"; the rendezvous node's writer.
void bootstrap_log_line(std::string_view message);

// The log file, resolved afresh: KELVO_LOG_FILE unchanged (even empty), else HOME,
// else USERPROFILE joined with ".kelvo/kelvo.log"; nothing without any of them.
std::optional<std::string> log_file_path();

// The message with control characters (C0, DEL, C1), backslashes and bytes that are
// not UTF-8 written as escapes: \n \r \t \\ \xNN and \u{NN}.
std::string escape_log_message(std::string_view message);

}  // namespace kelvo::store
