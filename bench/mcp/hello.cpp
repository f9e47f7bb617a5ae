// A bare C++ process: one line on standard output, then exit.
#include <cstdio>

int main() {
  std::puts("hello");
  return 0;
}
