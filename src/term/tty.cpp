/*
 * Switches the controlling terminal into and out of raw mode, the alternate screen and bracketed
 * paste, recording each in process-wide atomic flags so the restore path undoes only what was
 * turned on. The fatal-signal handler restores the terminal and then re-raises with the default
 * action, while the SIGWINCH handler writes one byte to a pipe. EventReader::poll waits on
 * standard input and that pipe together, so a resize wakes it as a ResizeEvent. It feeds the bytes
 * it reads into the decoder and returns already decoded events before waiting again.
 */
#include "term/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace kelvo::term {

namespace {

// Filled by enter_raw_mode and read back by leave_raw_mode; it holds a valid mode only while
// raw_on is true.
termios saved_mode;
std::atomic<bool> raw_on{false};
std::atomic<bool> paste_on{false};
std::atomic<bool> screen_on{false};
// Written by the resize signal handler, read by the event wait.
int resize_pipe[2] = {-1, -1};

// Loops over short writes and EINTR. Any other failure, or a write of zero bytes, returns false.
bool write_all(int fd, const char* s) {
  std::size_t left = std::strlen(s);
  while (left > 0) {
    const ssize_t n = ::write(fd, s, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

constexpr const char* RESET_STYLE = "\x1b[0m";

void on_fatal_signal(int sig) {
  restore_terminal_signal_safe();
  // The handler is reset to the default before re-raising, so the signal takes its normal course
  // instead of re-entering this handler.
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_resize(int) {
  // errno is saved and restored because the handler may interrupt code that is about to read it.
  const int saved = errno;
  if (resize_pipe[1] >= 0) {
    const char b = 1;
    // The pipe is non-blocking, so when it is already full the write fails instead of blocking the
    // handler. One pending byte is enough to wake poll.
    [[maybe_unused]] auto n = ::write(resize_pipe[1], &b, 1);
  }
  errno = saved;
}

}  // namespace

util::Status enter_raw_mode() {
  // A second call returns early so saved_mode is not overwritten with the raw settings.
  if (raw_on.load()) return {};
  if (!::isatty(STDIN_FILENO)) return std::unexpected(std::string("standard input is not a terminal"));
  if (::tcgetattr(STDIN_FILENO, &saved_mode) != 0)
    return std::unexpected(std::string("cannot read the terminal mode: ") + std::strerror(errno));
  termios raw = saved_mode;
  ::cfmakeraw(&raw);
  // TCSAFLUSH also discards any input typed before the switch.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0)
    return std::unexpected(std::string("cannot switch the terminal to raw mode: ") + std::strerror(errno));
  raw_on.store(true);
  return {};
}

bool leave_raw_mode() {
  // exchange makes the restore happen only once, even if both the normal path and a signal handler
  // call it.
  if (!raw_on.exchange(false)) return true;
  return ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode) == 0;
}

bool raw_mode_on() { return raw_on.load(); }

util::Status enable_bracketed_paste() {
  const std::size_t len = std::strlen(ENABLE_BRACKETED_PASTE);
  if (::write(STDOUT_FILENO, ENABLE_BRACKETED_PASTE, len) != static_cast<ssize_t>(len))
    return std::unexpected(std::string("cannot write to the terminal: ") + std::strerror(errno));
  paste_on.store(true);
  return {};
}

void disable_bracketed_paste() {
  if (paste_on.exchange(false)) write_all(STDOUT_FILENO, DISABLE_BRACKETED_PASTE);
}

util::Status enter_alternate_screen() {
  if (!write_all(STDOUT_FILENO, ENTER_ALTERNATE_SCREEN))
    return std::unexpected(std::string("cannot write to the terminal: ") + std::strerror(errno));
  screen_on.store(true);
  return {};
}

util::Status leave_alternate_screen() {
  if (!screen_on.exchange(false)) return {};
  if (!write_all(STDOUT_FILENO, RESET_STYLE) || !write_all(STDOUT_FILENO, LEAVE_ALTERNATE_SCREEN) ||
      !write_all(STDOUT_FILENO, SHOW_CURSOR))
    return std::unexpected(std::string("cannot write to the terminal: ") + std::strerror(errno));
  return {};
}

void restore_terminal_signal_safe() {
  // Raw mode alone also counts: a session that wrote its own screen sequences.
  const bool session = raw_on.load() || screen_on.load();
  disable_bracketed_paste();
  // leave_raw_mode clears raw_on, which is why session is read before this call.
  leave_raw_mode();
  if (!session) return;
  screen_on.store(false);
  write_all(STDOUT_FILENO, RESET_STYLE);
  write_all(STDOUT_FILENO, LEAVE_ALTERNATE_SCREEN);
  write_all(STDOUT_FILENO, SHOW_CURSOR);
}

void install_terminal_signal_handlers() {
  // The pipe is created only once. If pipe2 fails, both ends stay -1; poll then waits on standard
  // input alone and resizes are not reported.
  if (resize_pipe[0] < 0 && ::pipe2(resize_pipe, O_CLOEXEC | O_NONBLOCK) != 0) resize_pipe[0] = resize_pipe[1] = -1;
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  struct sigaction wr{};
  wr.sa_handler = on_resize;
  sigemptyset(&wr.sa_mask);
  // SA_RESTART lets most interrupted blocking calls continue, but poll still returns EINTR on a
  // resize, which poll() below reports as no event.
  wr.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &wr, nullptr);
}

util::Result<std::optional<Event>> EventReader::poll(std::chrono::milliseconds timeout) {
  // Events decoded from an earlier read are returned first, without any system call.
  if (auto e = decoder_.next()) return e;
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {resize_pipe[0], POLLIN, 0}};
  const nfds_t count = resize_pipe[0] >= 0 ? 2 : 1;
  int wait_ms = static_cast<int>(timeout.count());
  for (;;) {
    const int r = ::poll(fds, count, wait_ms);
    if (r < 0) {
      // An interrupting signal, such as a resize, ends this call with no event, and the caller
      // polls again.
      if (errno == EINTR) return std::optional<Event>{};
      return std::unexpected(std::string("waiting for terminal input failed: ") + std::strerror(errno));
    }
    if (r == 0) {
      // Nothing more came: a held Esc is the Esc key.
      if (decoder_.pending() && !decoder_.in_paste()) decoder_.flush();
      return decoder_.next();
    }
    if (count == 2 && (fds[1].revents & POLLIN)) {
      char drain[64];
      // The pipe is drained fully, so several resize signals become one event carrying the size at
      // that moment.
      while (::read(resize_pipe[0], drain, sizeof drain) > 0) {
      }
      winsize ws{};
      // The size is read from standard output; a failed ioctl gives no event.
      if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return std::optional<Event>{ResizeEvent{ws.ws_col, ws.ws_row}};
      return std::optional<Event>{};
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char bytes[4096];
      const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
      // EINTR or EAGAIN yields no event. Zero bytes or any other error means the input has ended.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::optional<Event>{};
      if (n <= 0) return std::unexpected(std::string("the terminal closed its input"));
      decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
      if (auto e = decoder_.next()) return e;
      // Part of a sequence: wait briefly for the rest before reading it as keys.
      wait_ms = static_cast<int>(ESC_WAIT.count());
      continue;
    }
    return std::optional<Event>{};
  }
}

}  // namespace kelvo::term
