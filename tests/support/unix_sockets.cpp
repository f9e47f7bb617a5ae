#include "unix_sockets.h"

#include <sstream>

#include "process.h"

namespace kelvo::testing {

UnixSocketQueues unix_socket_queues(const std::string& path) {
  UnixSocketQueues q;
  // Netid State Recv-Q Send-Q Local-Address Port Peer-Address Port, one socket a line.
  const auto listed = run_process("/usr/bin/ss", {"-xanH"});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string netid, state, local;
    std::size_t received = 0, sent = 0;
    if (!(words >> netid >> state >> received >> sent >> local) || local != path) continue;
    if (state == "LISTEN") {
      q.backlog += received;
    } else {
      ++q.accepted;
      q.unread_bytes += received;
    }
  }
  return q;
}

}  // namespace kelvo::testing
