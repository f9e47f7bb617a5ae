// Kelvo: answers technical questions from a local cache, a peer-to-peer swarm and
// the user's own AI provider. main only dispatches to the subsystems.
#include <cstdio>
#include <cstring>

#include "util/result.h"

int main(int argc, char** argv) {
  try {
    std::printf("kelvo 1.0.1: usage: kelvo [ask <question> | status | help]\n");
    return 0;
  } catch (const kelvo::util::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
