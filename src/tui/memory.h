#pragma once
// The MEMORY tab's window over the stored answers, the answer viewer's keys and the
// delete dialog.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/records.h"
#include "term/event.h"

namespace kelvo::tui {

struct App;

void handle_viewer_key(App& app, const term::KeyEvent& key);
void handle_memory_key(App& app, const term::KeyEvent& key);
void handle_delete_key(App& app, const term::KeyEvent& key);

// A copy of the row at this index of the whole listing, or none.
std::optional<store::InferenceRecord> memory_row_at(App& app, std::uint64_t index);
// Keeps the window around `scroll`, reloading it near its edges.
void ensure_memory_window(App& app);
// A newly stored record: counted, and shown at the top when the window is there.
void push_memory_row(App& app, const store::InferenceRecord& record);
// Recounts and reloads from the top.
void reload_memory_list(App& app);

// The viewer of a stored answer ("# question" and its content, with its labels).
void open_answer_viewer(App& app, const store::InferenceRecord& record);
// Deletes for good: a tombstone, every row with that hash or that question and
// fingerprint, with ban the publisher's rows and a ban; an own record is retracted in
// the swarm. Closes the dialog and the viewer and reloads the list.
void delete_record(App& app, const store::InferenceRecord& record, bool ban);
// A store error in the viewer ("# title", what failed and SQLite's text); the UI goes
// on with what it holds.
void show_store_error(App& app, std::string_view title, std::string_view what, const std::string& why);

// Opens the delete dialog for a record.
void open_delete_dialog(App& app, const store::InferenceRecord& record);

}  // namespace kelvo::tui
