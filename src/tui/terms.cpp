#include "tui/terms.h"

#include "store/meta.h"

namespace kelvo::tui {

Viewer build_terms_viewer() {
  return Viewer::legal(std::string(TERMS_DOCUMENT),
                      ViewerHeader{"LEGAL", "Terms of Service (v" + std::string(TERMS_VERSION) + ")", "Operational Agreement"});
}

bool terms_accepted() {
  const auto stored = store::meta_get("terms_accepted_version");
  return stored && *stored == TERMS_VERSION;
}

void record_terms_acceptance() {
  store::meta_set("terms_accepted_version", TERMS_VERSION);
  store::meta_set("terms_accepted", "true");
}

}  // namespace kelvo::tui
