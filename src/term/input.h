#pragma once
// Turns the bytes a terminal sends into events. Reads may split a sequence anywhere:
// an unfinished sequence waits for the next bytes, and only flush() (the caller's
// "nothing more came" after a short wait) turns a lone Esc into the Esc key.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "term/event.h"

namespace kelvo::term {

// A paste longer than this keeps only its first bytes; the rest up to the end mark
// is dropped, so a runaway paste cannot eat the memory.
inline constexpr std::size_t MAX_PASTE_BYTES = 1 << 20;
// A sequence that has not ended after this many bytes is dropped as garbage.
inline constexpr std::size_t MAX_SEQUENCE_BYTES = 64;

class InputDecoder {
 public:
  void feed(std::string_view bytes);
  // The next complete event, if any.
  std::optional<Event> next();
  // No more bytes came: an unfinished Esc sequence becomes the keys it holds (a lone
  // Esc, Alt+[ ...). An unfinished paste keeps waiting for its end mark.
  void flush();
  // Bytes are held that need more input (or a flush) to become an event.
  bool pending() const { return !buf_.empty() || in_paste_; }
  bool in_paste() const { return in_paste_; }

 private:
  // Decodes from the front of buf_; false when the bytes there are unfinished.
  bool decode_one(bool final);
  bool decode_escape(bool final);
  void emit(Event e) { events_.push_back(std::move(e)); }

  std::string buf_;
  std::deque<Event> events_;
  bool in_paste_ = false;
  std::string paste_;
  bool paste_truncated_ = false;
};

}  // namespace kelvo::term
