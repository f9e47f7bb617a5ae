#pragma once
// Thread bodies never let an exception escape: one escaping a std::thread ends the
// whole process, while a fatal error must end only the thread it happens on.
#include <functional>
#include <string>
#include <thread>

namespace kelvo::util {

// Runs body; a FatalError or any other exception is printed to standard error
// (prefixed by the thread's name for unexpected faults) and swallowed.
// Returns false when the body ended by an exception.
bool run_guarded(const std::string& thread_name, const std::function<void()>& body) noexcept;

// Starts a named thread (the name shows in ps/top, at most 15 bytes) whose body runs guarded.
std::thread spawn_thread(std::string name, std::function<void()> body);

}  // namespace kelvo::util
