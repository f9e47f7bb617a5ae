/*
 * Turns raw terminal input bytes into events, keeping them in a buffer across reads. feed appends
 * bytes and loops. While a bracketed paste is open, it gathers text up to the end mark. Otherwise
 * decode_one takes one key or character from the buffer front and hands Esc-led bytes to
 * decode_escape. Decoded events queue up for next() to return in order. A routine that meets an
 * unfinished sequence returns false and leaves the bytes in place for the next feed. flush reruns
 * them with final set, so the held bytes resolve into keys.
 */
#include "term/input.h"

#include <charconv>
#include <vector>

#include "util/text.h"

namespace kelvo::term {

namespace {

constexpr std::string_view PASTE_START_PARAM = "200";  // ESC [ 200 ~ opens a paste
constexpr std::string_view PASTE_END = "\x1b[201~";

// Expected length of a UTF-8 sequence from its lead byte; 0 for a byte that cannot lead.
std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

// Splits on ';' into integers; an empty or non-numeric field stays 0, because from_chars leaves v
// untouched when it fails. Because the loop runs while start <= size, "" gives {0}, "1;5" gives
// {1, 5} and "1;" gives {1, 0}.
std::vector<int> csi_params(std::string_view p) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find(';', start), p.size());
    int v = 0;
    std::from_chars(p.data() + start, p.data() + end, v);
    out.push_back(v);
    start = end + 1;
  }
  return out;
}

// xterm's modifier parameter: 1 + (shift 1, alt 2, control 4).
std::uint8_t modifiers_of(const std::vector<int>& params, std::size_t at) {
  // A value of 5 gives bits 4, which is Control; 2 gives Shift; a missing value or one below 2
  // means no modifiers.
  if (params.size() <= at || params[at] < 2) return KeyModifiers::NONE;
  const int bits = params[at] - 1;
  std::uint8_t m = KeyModifiers::NONE;
  if (bits & 1) m |= KeyModifiers::SHIFT;
  if (bits & 2) m |= KeyModifiers::ALT;
  if (bits & 4) m |= KeyModifiers::CONTROL;
  return m;
}

// Serves both the final byte of an ESC [ sequence and the byte after ESC O.
std::optional<KeyEvent> letter_key(char c, std::uint8_t mods) {
  switch (c) {
    case 'A': return KeyEvent::key(KeyCode::Up, mods);
    case 'B': return KeyEvent::key(KeyCode::Down, mods);
    case 'C': return KeyEvent::key(KeyCode::Right, mods);
    case 'D': return KeyEvent::key(KeyCode::Left, mods);
    case 'H': return KeyEvent::key(KeyCode::Home, mods);
    case 'F': return KeyEvent::key(KeyCode::End, mods);
    case 'P': return KeyEvent::function(1, mods);
    case 'Q': return KeyEvent::function(2, mods);
    case 'R': return KeyEvent::function(3, mods);
    case 'S': return KeyEvent::function(4, mods);
    default: return std::nullopt;
  }
}

std::optional<KeyEvent> tilde_key(int n, std::uint8_t mods) {
  switch (n) {
    case 1: case 7: return KeyEvent::key(KeyCode::Home, mods);
    case 2: return KeyEvent::key(KeyCode::Insert, mods);
    case 3: return KeyEvent::key(KeyCode::Delete, mods);
    case 4: case 8: return KeyEvent::key(KeyCode::End, mods);
    case 5: return KeyEvent::key(KeyCode::PageUp, mods);
    case 6: return KeyEvent::key(KeyCode::PageDown, mods);
    default: break;
  }
  // F1-F12 as xterm numbers them: 11-15, 17-21, 23-24.
  static constexpr int F_CODES[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  // The index plus one is the F number, so 15 at index 4 is F5 and 24 at index 11 is F12.
  for (int i = 0; i < 12; ++i)
    if (F_CODES[i] == n) return KeyEvent::function(static_cast<std::uint8_t>(i + 1), mods);
  return std::nullopt;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  while (!buf_.empty()) {
    if (in_paste_) {
      const std::size_t end = buf_.find(PASTE_END);
      // Everything before the end mark (or before a possible start of it) is paste text.
      const std::size_t take = end != std::string::npos ? end : (buf_.size() > PASTE_END.size() - 1 ? buf_.size() - (PASTE_END.size() - 1) : 0);
      // Free space under the cap; the min keeps this at 0 instead of wrapping once paste_ is full.
      // Bytes past the room are still erased from buf_, so they are dropped.
      const std::size_t room = MAX_PASTE_BYTES - std::min(MAX_PASTE_BYTES, paste_.size());
      paste_.append(buf_, 0, std::min(take, room));
      if (take > room) paste_truncated_ = true;
      if (end == std::string::npos) {
        buf_.erase(0, take);
        return;
      }
      buf_.erase(0, end + PASTE_END.size());
      // A cut paste must not end inside a character.
      if (paste_truncated_) paste_ = std::string(util::utf8_prefix(paste_, paste_.size()));
      emit(PasteEvent{util::lossy_utf8(paste_)});
      paste_.clear();
      paste_truncated_ = false;
      in_paste_ = false;
      continue;
    }
    // False means the front bytes are unfinished: stop and keep them for the next feed.
    if (!decode_one(false)) return;
  }
}

// Events leave in the order they were emitted.
std::optional<Event> InputDecoder::next() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void InputDecoder::flush() {
  // With final set, decoding gives up waiting, so each step consumes bytes. The loop stops as soon
  // as a sequence opens a paste, because the rest must be read as paste text.
  while (!buf_.empty() && !in_paste_)
    if (!decode_one(true)) break;
  // Bytes left after an opened paste are its text, handled by the next feed.
  if (in_paste_ && !buf_.empty()) feed("");
}

bool InputDecoder::decode_one(bool final) {
  const auto b = static_cast<unsigned char>(buf_[0]);
  auto take = [&](std::size_t n, Event e) {
    buf_.erase(0, n);
    emit(std::move(e));
    return true;
  };
  if (b == 0x1b) return decode_escape(final);
  // These checks come before the generic Ctrl range because \r, \n, \t and 0x08 all fall inside
  // 0x01-0x1a.
  if (b == '\r' || b == '\n') return take(1, KeyEvent::key(KeyCode::Enter));
  if (b == '\t') return take(1, KeyEvent::key(KeyCode::Tab));
  if (b == 0x7f || b == 0x08) return take(1, KeyEvent::key(KeyCode::Backspace));
  if (b == 0x00) return take(1, KeyEvent::character(U' ', KeyModifiers::CONTROL));
  // 0x03 gives Ctrl+c; 0x1c-0x1f give Ctrl+4 to Ctrl+7.
  if (b <= 0x1a) return take(1, KeyEvent::character(U'a' + (b - 1), KeyModifiers::CONTROL));
  if (b <= 0x1f) return take(1, KeyEvent::character(U'4' + (b - 0x1c), KeyModifiers::CONTROL));
  const std::size_t len = utf8_length(b);
  if (len == 0) {
    buf_.erase(0, 1);  // a byte that starts no character
    return true;
  }
  // A short sequence waits, unless this is final, in which case only its lead byte is dropped.
  // With "\xc3" then "(z", the decoder waits; then "\xc3(" fails validation at the next step, and
  // '(' and 'z' follow as keys.
  if (buf_.size() < len) {
    if (!final) return false;
    buf_.erase(0, 1);
    return true;
  }
  const std::string_view seq(buf_.data(), len);
  // Only the first byte is dropped, so the bytes after it get their own attempt.
  if (!util::is_valid_utf8(seq)) {
    buf_.erase(0, 1);
    return true;
  }
  std::size_t pos = 0;
  const char32_t cp = util::next_code_point(seq, pos);
  // C1 controls never arrive as keys.
  if (cp >= 0x80 && cp <= 0x9f) {
    buf_.erase(0, len);
    return true;
  }
  return take(len, KeyEvent::character(cp));
}

bool InputDecoder::decode_escape(bool final) {
  // A lone Esc may be the start of a split sequence: it waits unless final.
  if (buf_.size() == 1) {
    if (!final) return false;
    buf_.erase(0, 1);
    emit(KeyEvent::key(KeyCode::Esc));
    return true;
  }
  const char second = buf_[1];
  auto unfinished = [&]() {
    if (!final) return false;
    // What came is all that will come: a lone Esc, then the bytes after it as keys.
    buf_.erase(0, 1);
    emit(KeyEvent::key(KeyCode::Esc));
    return true;
  };
  if (second == '[') {
    std::size_t i = 2;
    while (i < buf_.size() && static_cast<unsigned char>(buf_[i]) >= 0x20 && static_cast<unsigned char>(buf_[i]) <= 0x3f) ++i;
    if (i >= buf_.size()) {
      // No final byte yet and more than 64 bytes held: the whole buffer belongs to this sequence
      // and is discarded.
      if (buf_.size() > MAX_SEQUENCE_BYTES) {
        buf_.clear();
        return true;
      }
      return unfinished();
    }
    const auto fin = static_cast<unsigned char>(buf_[i]);
    const std::string params_text = buf_.substr(2, i - 2);
    // The sequence is removed before its final byte is judged. A final below 0x40, such as a
    // control byte that stopped the scan, is dropped along with it.
    buf_.erase(0, i + 1);
    if (fin < 0x40 || fin > 0x7e) return true;  // not a sequence we know: dropped
    // Only the exact text "200" opens a paste; "200;1~" does not.
    if (params_text == PASTE_START_PARAM && fin == '~') {
      in_paste_ = true;
      return true;
    }
    const auto params = csi_params(params_text);
    std::optional<KeyEvent> key;
    if (fin == '~') {
      // The first parameter picks the key and the second the modifiers: "3;3~" is Delete with Alt.
      key = tilde_key(params.empty() ? 0 : params[0], modifiers_of(params, 1));
    } else if (fin == 'Z') {
      key = KeyEvent::key(KeyCode::BackTab, KeyModifiers::SHIFT);
    } else if (fin == 'I' && params_text.empty()) {
      emit(FocusEvent{true});
      return true;
    } else if (fin == 'O' && params_text.empty()) {
      emit(FocusEvent{false});
      return true;
    } else {
      // "1;5P" is F1 with Ctrl; a final that letter_key does not know, as in "99x", was already
      // consumed, so it vanishes.
      key = letter_key(static_cast<char>(fin), modifiers_of(params, 1));
    }
    if (key) emit(*key);
    return true;
  }
  if (second == 'O') {
    // ESC O takes exactly one more byte, with no modifiers; an unknown third byte is consumed
    // silently.
    if (buf_.size() < 3) return unfinished();
    const char third = buf_[2];
    buf_.erase(0, 3);
    if (auto key = letter_key(third, KeyModifiers::NONE)) emit(*key);
    return true;
  }
  // The first Esc becomes a key; the second starts a new decode on the next pass.
  if (second == '\x1b') {
    buf_.erase(0, 1);
    emit(KeyEvent::key(KeyCode::Esc));
    return true;
  }
  // Esc before a key: that key with Alt.
  const std::string saved = buf_;
  const std::size_t before = events_.size();
  buf_.erase(0, 1);
  if (!decode_one(final)) {
    buf_ = saved;
    return false;
  }
  // Alt is added only if the inner step emitted a key; dropped bytes or a paste start get nothing.
  if (events_.size() > before)
    if (auto* k = std::get_if<KeyEvent>(&events_.back())) k->modifiers |= KeyModifiers::ALT;
  return true;
}

}  // namespace kelvo::term
