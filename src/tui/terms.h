#pragma once
// The terms gate: the terminal UI joins the swarm only after the user accepted the
// current version of the built-in terms document.
#include <string_view>

#include "term/event.h"
#include "tui/viewer.h"

namespace kelvo::tui {

struct App;

inline constexpr std::string_view TERMS_VERSION = "2.0.0";
extern const std::string_view TERMS_DOCUMENT;

// The terms in a viewer: "LEGAL", "Terms of Service (v2.0.0)", "Operational Agreement".
Viewer build_terms_viewer();

// True when meta holds exactly the current version.
bool terms_accepted();

// A key while the gate is up: accept, decline or scroll.
void handle_terms_key(App& app, const term::KeyEvent& key);
// Records the acceptance, closes the gate and the viewer, starts the swarm node.
void accept_terms(App& app);

}  // namespace kelvo::tui
