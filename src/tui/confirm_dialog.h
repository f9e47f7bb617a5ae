#pragma once
// The modal that asks before the cache is purged: for a switch of the sharding mode
// or for a purge alone. The App carries out the answer.
#include <cstdint>
#include <string>

#include "term/buffer.h"
#include "term/event.h"

namespace kelvo::tui {

enum class ConfirmChoice : std::uint8_t { None, Yes, No };

class ConfirmDialog {
 public:
  // Kinds 0 and 1: switch the sharding mode to that value and purge; 2: purge only.
  ConfirmDialog(std::string title, std::string message, std::uint8_t kind)
      : title_(std::move(title)), message_(std::move(message)), kind_(kind) {}

  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  std::uint8_t kind() const { return kind_; }

  // Enter or y confirms, Esc or n cancels.
  ConfirmChoice handle_key(const term::KeyEvent& key) const;
  // The red box centred in the area.
  void draw(term::Buffer& buf, term::Rect area) const;

 private:
  std::string title_;
  std::string message_;
  std::uint8_t kind_ = 0;
};

}  // namespace kelvo::tui
