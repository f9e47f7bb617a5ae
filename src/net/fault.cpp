/*
 * Reports exceptions that end a coroutine. FaultReporter, used as a completion handler, turns the
 * exception into a line prefixed by its context text and writes it through write_fault. It then
 * runs on_fault and reports a failure of that callback as well.
 */
#include "net/fault.h"

#include <cstdio>

namespace kelvo::net {

std::string describe_exception(const std::exception_ptr& e) {
  try {
    // e must not be null; operator() checks this before calling here.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

void write_fault(const FaultLog& log, const std::string& line) noexcept {
  try {
    if (log) {
      log(line);
      return;
    }
  } catch (...) {
    // the host's log failed: standard error still gets the line
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void FaultReporter::operator()(std::exception_ptr e) const noexcept {
  // A null pointer means the coroutine finished normally, so there is nothing to report.
  if (!e) return;
  std::string context;
  try {
    context = context_ ? context_() : std::string("network task");
  } catch (...) {
    context = "network task";
  }
  write_fault(log_, context + ": ended by an exception: " + describe_exception(e));
  if (!on_fault_) return;
  try {
    on_fault_();
  } catch (...) {
    write_fault(log_, context + ": closing after the exception failed too: " + describe_exception(std::current_exception()));
  }
}

}  // namespace kelvo::net
