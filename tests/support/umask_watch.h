#pragma once
// Whether code changes the process's umask, a setting that every thread shares: the
// body runs in a forked child in which the umask call ends the process at once.
#include <functional>

namespace kelvo::testing {

// True when body called umask(2) (the child died of SIGSYS); false when it ran to its
// end without. The child has only the calling thread; body's own threads are watched too.
bool calls_umask(const std::function<void()>& body);

}  // namespace kelvo::testing
