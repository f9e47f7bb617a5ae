#pragma once
// What the kernel holds for a unix socket path (as `ss` reports it, in the caller's
// network namespace): a test waits on these in place of sleeping while a server reads.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::testing {

struct UnixSocketQueues {
  std::size_t backlog = 0;       // connections waiting for the listener to accept them
  std::size_t accepted = 0;      // the server's ends of connections it accepted
  std::size_t unread_bytes = 0;  // bytes clients sent that the server has not yet read
};

// The sockets named `path`, and, when `bind_dir_prefix` is given, those bound as
// "<folder of path>/<bind_dir_prefix>…/s" before a rename moved them to `path`.
UnixSocketQueues unix_socket_queues(const std::string& path, std::string_view bind_dir_prefix = {});

}  // namespace kelvo::testing
