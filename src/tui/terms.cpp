/*
 * Builds the terms viewer with a title naming TERMS_VERSION, and treats the terms as accepted only
 * when meta stores that same version.
 */
#include "tui/terms.h"

#include "store/meta.h"

namespace kelvo::tui {

Viewer build_terms_viewer() {
  return Viewer::legal(std::string(TERMS_DOCUMENT),
                      ViewerHeader{"LEGAL", "Terms of Service (v" + std::string(TERMS_VERSION) + ")", "Operational Agreement"});
}

bool terms_accepted(store::StoreRef at) {
  const auto stored = store::meta_get(at, "terms_accepted_version");
  return stored && *stored == TERMS_VERSION;
}

}  // namespace kelvo::tui
