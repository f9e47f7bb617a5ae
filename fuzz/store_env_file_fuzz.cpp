// The env file is edited by hand: any text must parse. An entry the writer accepts must
// read back under its name, as the reader reads that one line (values are written bare,
// so edge blanks and one pair of quotes go), and must leave the other entries alone. The
// input up to its first NUL is the name, the rest the value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "store/env_file.h"

namespace {
// On tmpfs when there is one, so the writer's fsync costs little.
const std::string& env_path() {
  // Never destroyed: the exit handler that removes the file runs after static strings are gone.
  static const std::string& path = *new std::string([] {
    std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string p = dir + "/kelvo-env-fuzz-" + std::to_string(::getpid()) + ".env";
    ::setenv("KELVO_ENV_FILE", p.c_str(), 1);
    std::atexit([] { ::unlink(env_path().c_str()); });
    return p;
  }());
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::store;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_env_text(text);

  const auto nul = text.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view name = text.substr(0, nul), value = text.substr(nul + 1);
  ::unlink(env_path().c_str());
  if (!env_file_set("KEEP", "kept")) __builtin_trap();
  if (env_file_set(name, value)) {
    auto entries = load_env_file();
    auto it = entries.find(std::string(name));
    const std::string line = std::string(name) + "=" + std::string(value);
    if (it == entries.end() || it->second != parse_env_text(line)[std::string(name)]) __builtin_trap();
    if (name != "KEEP" && entries["KEEP"] != "kept") __builtin_trap();
  }
  return 0;
}
