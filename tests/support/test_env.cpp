/*
 * Test environment helpers. ScopedEnv restores changed variables, and TempDir makes and deletes a
 * temporary folder. TempHomeTest combines the two, so each test starts with HOME at its own empty
 * folder and the Kelvo and provider variables removed.
 */
#include "test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kelvo::testing {

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change records the old value, so after set and then unset of one name the
  // destructor restores the value from before both.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Folders get owner access back so remove_all can enter and empty them; errors only end the
    // walk, since ec is checked each step.
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

TempHomeTest::TempHomeTest() {
  std::vector<std::string> drop;
  // Names are collected first and unset afterwards, because unsetenv changes the environ array
  // being walked.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // KELVO_TEST_ variables such as KELVO_TEST_BUILD_DIR are kept, so tests still find the built
    // binary.
    if ((name.rfind("KELVO_", 0) == 0 && name.rfind("KELVO_TEST_", 0) != 0) || name.ends_with("_API_KEY") || name.ends_with("_MODEL") ||
        name == "ACTIVE_PROVIDER")
      drop.push_back(name);
  }
  for (const auto& name : drop) env_.unset(name);
  env_.unset("USERPROFILE");
  env_.set("HOME", dir_.path());
}

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, e.g. a regular
  // file with mode 0600 gives 0600.
  return st.st_mode & 07777;
}

}  // namespace kelvo::testing
