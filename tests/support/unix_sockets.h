#pragma once
// What the kernel holds for a unix socket path (as `ss` reports it, in the caller's
// network namespace): a test waits on these in place of sleeping while a server reads.
#include <cstddef>
#include <string>

namespace kelvo::testing {

struct UnixSocketQueues {
  std::size_t backlog = 0;       // connections waiting for the listener to accept them
  std::size_t accepted = 0;      // the server's ends of connections it accepted
  std::size_t unread_bytes = 0;  // bytes clients sent that the server has not yet read
};

UnixSocketQueues unix_socket_queues(const std::string& path);

}  // namespace kelvo::testing
