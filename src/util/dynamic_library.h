#pragma once
// Libraries loaded on first use (libcurl, libcrypto, libarchive), so that a start that
// needs none of them pays none of their relocations.
#include <dlfcn.h>

namespace kelvo::util {

// Looks a function up in a library from dlopen; false when the library lacks it.
template <class F>
bool resolve_symbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

}  // namespace kelvo::util
