// A cloud provider on loopback for daemons inside the NAT suite's namespaces: it answers
// every chat request with the one answer given, prints its origin, and runs until stopped.
//   kelvo_fake_provider ANSWER
#include <csignal>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_provider.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvo_fake_provider ANSWER\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start
  kelvo::testing::FakeProvider provider;
  const nlohmann::json delta = {{"choices", {{{"delta", {{"content", std::string(argv[1])}}}}}}};
  provider.stream({kelvo::testing::sse_data(delta.dump())});
  std::printf("ORIGIN %s\n", provider.origin().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::printf("REQUESTS %zu\n", provider.requests().size());
  return 0;
}
