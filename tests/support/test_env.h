#pragma once
// Hermetic test environment: a temporary HOME with every Kelvo path variable unset
// or pointed inside it, restored when the fixture ends.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace kelvo::testing {

// Sets or unsets environment variables for a scope and restores the old values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh temporary directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fixture: HOME is a new temporary folder; KELVO_* path and switch variables and the
// provider key and model variables are unset, so nothing reaches the real home.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest();
  std::string home() const { return dir_.path(); }
  std::string data_dir() const { return dir_.path() + "/.kelvo"; }
  TempDir dir_;
  ScopedEnv env_;
};

void write_text_file(const std::string& path, const std::string& text);
std::string read_text_file(const std::string& path);
unsigned file_mode(const std::string& path);  // permission bits, or 0 when missing

}  // namespace kelvo::testing
