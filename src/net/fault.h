#pragma once
// Faults that no caller can be told of: a coroutine of the stack ended by an exception.
// Each is written once to the host's log with what the coroutine was doing, and then
// only what it belonged to (a stream, a connection, a listener) is closed.
#include <exception>
#include <functional>
#include <string>

namespace kelvo::net {

// Where those lines go; standard error when the host gave none.
using FaultLog = std::function<void(const std::string& line)>;

// Writes one line to log, or to standard error when log is empty or fails.
void write_fault(const FaultLog& log, const std::string& line) noexcept;

// An exception's what() (or a fixed text for a value of another type).
std::string describe_exception(const std::exception_ptr& e);

// A co_spawn completion handler: when the coroutine ended by an exception it writes
// "<context()>: ended by an exception: <what>" once and then runs on_fault. Nothing it
// does throws: a failing on_fault is told in a second line.
class FaultReporter {
 public:
  FaultReporter(FaultLog log, std::function<std::string()> context, std::function<void()> on_fault = {})
      : log_(std::move(log)), context_(std::move(context)), on_fault_(std::move(on_fault)) {}
  void operator()(std::exception_ptr e) const noexcept;

 private:
  FaultLog log_;
  std::function<std::string()> context_;
  std::function<void()> on_fault_;
};

}  // namespace kelvo::net
