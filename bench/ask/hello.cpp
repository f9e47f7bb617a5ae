// The floor of every whole-process figure: a C++ program linked against nothing but
// the C++ runtime, started and ended the same way as `kelvo`.
#include <cstdio>

int main() {
  std::puts("hello, world");
  return 0;
}
