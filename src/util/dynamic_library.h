#pragma once
// Libraries loaded on first use (libcurl, libcrypto, libarchive), so that a start that
// needs none of them pays none of their relocations.
#include <dlfcn.h>

#include <string>
#include <string_view>

namespace kelvo::util {

// Opens a library (RTLD_NOW, local symbols); null when it cannot be loaded, with
// `error` saying so: "the <what> library could not be loaded: " and the loader's reason.
inline void* open_library(const char* name, std::string_view what, std::string& error) {
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    error = "the " + std::string(what) + " library could not be loaded: " + (why ? why : name);
  }
  return lib;
}

// Looks a function up in a library from dlopen; false when the library lacks it.
template <class F>
bool resolve_symbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

}  // namespace kelvo::util
