#include "util/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "util/result.h"

namespace kelvo::util {

bool run_guarded(const std::string& thread_name, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo: thread '%s' stopped: %s\n", thread_name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "kelvo: thread '%s' stopped by an unknown fault\n", thread_name.c_str());
  }
  return false;
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    run_guarded(name, body);
  });
}

}  // namespace kelvo::util
