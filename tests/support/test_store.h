#pragma once
// The store a front end would open in this test's environment: the KELVO_DB a test
// set, else the one under its temporary HOME. The library's functions are handed it
// explicitly, as the front ends hand theirs.
#include "store/database.h"
#include "store/store.h"

namespace kelvo::testing {

inline store::StoreHandle home_store() { return store::Store::at(store::resolve_database_path()); }

}  // namespace kelvo::testing
