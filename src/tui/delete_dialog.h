#pragma once
// The modal that asks how to delete a stored answer: its content only, or with a
// known publisher everything from them; Esc cancels.
#include <cstdint>

#include "store/records.h"
#include "term/buffer.h"
#include "term/event.h"

namespace kelvo::tui {

// What a key chose; the App carries it out.
enum class DeleteChoice : std::uint8_t { None, Cancel, Content, Publisher };

class DeleteDialog {
 public:
  DeleteDialog(store::InferenceRecord record, bool publisher_known)
      : record_(std::move(record)), publisher_known_(publisher_known), looking_up_(false) {}
  // Opened before the store told whether the record's publisher is known.
  explicit DeleteDialog(store::InferenceRecord record) : record_(std::move(record)) {}

  const store::InferenceRecord& record() const { return record_; }
  bool publisher_known() const { return publisher_known_; }
  bool looking_up() const { return looking_up_; }
  void set_publisher_known(bool known) {
    publisher_known_ = known;
    looking_up_ = false;
  }

  // 1 the content, 2 the publisher as well (only when known: else the content; while
  // the publisher is looked up, nothing), Esc cancels.
  DeleteChoice handle_key(const term::KeyEvent& key) const;
  // The box centred in the body, over whatever is drawn there.
  void draw(term::Buffer& buf, term::Rect body) const;

 private:
  store::InferenceRecord record_;
  bool publisher_known_ = false;
  bool looking_up_ = true;
};

}  // namespace kelvo::tui
