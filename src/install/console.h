#pragma once
// Where the installer's messages go: the process's standard output and error, or a
// test's buffers. Child processes always inherit the real ones.
#include <cstdio>
#include <string_view>

namespace kelvo::install {

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;

  // Writes the text as it is and flushes; failures (a closed pipe) are ignored.
  void print(std::string_view text) const { write(out, text); }
  void error(std::string_view text) const { write(err, text); }

 private:
  static void write(std::FILE* f, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    std::clearerr(f);
  }
};

}  // namespace kelvo::install
