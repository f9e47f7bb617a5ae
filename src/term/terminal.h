#pragma once
// Backends that put cells on a screen, and the terminal that keeps two buffers and
// sends a backend only the cells that changed since the last frame.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "term/buffer.h"
#include "util/result.h"

namespace kelvo::term {

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const Size&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual util::Result<Size> size() = 0;
  virtual util::Status draw(std::span<const CellUpdate> cells) = 0;
  virtual util::Status hide_cursor() = 0;
  virtual util::Status show_cursor() = 0;
  virtual util::Status clear() = 0;
  virtual util::Status flush() = 0;
};

// A screen in memory of a fixed size (it can be resized by hand); what the snapshot
// prints and the tests read.
class TestBackend : public Backend {
 public:
  TestBackend(std::uint16_t width, std::uint16_t height);
  util::Result<Size> size() override { return Size{screen_.area().width, screen_.area().height}; }
  util::Status draw(std::span<const CellUpdate> cells) override;
  util::Status hide_cursor() override { cursor_hidden_ = true; return {}; }
  util::Status show_cursor() override { cursor_hidden_ = false; return {}; }
  util::Status clear() override { screen_.reset(); return {}; }
  util::Status flush() override { return {}; }

  void resize(std::uint16_t width, std::uint16_t height) { screen_.resize(Rect{0, 0, width, height}); }
  const Buffer& screen() const { return screen_; }
  // Row y's symbols with trailing blanks removed.
  std::string row(std::uint16_t y) const;
  // Every row, each ended by a line feed.
  std::string text() const;
  bool cursor_hidden() const { return cursor_hidden_; }
  std::size_t cells_drawn() const { return cells_drawn_; }

 private:
  Buffer screen_;
  bool cursor_hidden_ = false;
  std::size_t cells_drawn_ = 0;
};

// ANSI sequences on a file descriptor (standard output in the program). Cursor moves
// are written only where the next changed cell does not follow the last one written,
// and colours and modifiers only where they change.
class AnsiBackend : public Backend {
 public:
  explicit AnsiBackend(int fd);
  util::Result<Size> size() override;
  util::Status draw(std::span<const CellUpdate> cells) override;
  util::Status hide_cursor() override;
  util::Status show_cursor() override;
  util::Status clear() override;
  util::Status flush() override;

  // Bytes handed to the descriptor so far (the benchmark's measure of a frame's cost).
  std::uint64_t bytes_written() const { return bytes_written_; }
  // Encodes the cells as draw() would, without writing them (for the benchmark).
  static std::string encode(std::span<const CellUpdate> cells);

 private:
  int fd_;
  std::string out_;
  std::uint64_t bytes_written_ = 0;
};

// The two-buffer terminal: draw into current_buffer(), then flush() sends the diff
// against the previous frame and swap_buffers() makes this frame the previous one.
class Terminal {
 public:
  explicit Terminal(Backend& backend);
  // Builds the buffers for the backend's size; a failure to read the size is the error.
  util::Status init();
  // When the backend's size changed: resize both buffers and clear the screen.
  util::Status autoresize();
  Buffer& current_buffer() { return buffers_[current_]; }
  Rect area() const { return buffers_[current_].area(); }
  util::Status flush();
  void swap_buffers();
  // One frame as the loop draws it: autoresize, render, flush the diff, hide the
  // cursor, swap, flush the backend.
  util::Status draw(const std::function<void(Buffer&, Rect)>& render);
  // The next flush repaints every cell.
  util::Status clear();
  Backend& backend() { return backend_; }

 private:
  Backend& backend_;
  Buffer buffers_[2];
  int current_ = 0;
};

}  // namespace kelvo::term
