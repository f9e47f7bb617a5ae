#pragma once
// The terms gate's document: the terminal UI joins the swarm only after the user
// accepted the current version of the built-in terms.
#include "store/database.h"
#include "tui/terms_document.h"
#include "tui/viewer.h"

namespace kelvo::tui {

// The terms in a viewer: "LEGAL", "Terms of Service (v2.0.0)", "Operational Agreement".
Viewer build_terms_viewer();

// True when meta holds exactly the current version.
bool terms_accepted(store::StoreRef at);

}  // namespace kelvo::tui
