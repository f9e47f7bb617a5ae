/*
 * Parses `ss -xanH` one socket a line and sums the queues of the unix sockets whose local address
 * matches. A listening socket adds its Recv-Q to the backlog; any other match is an accepted end
 * and adds its Recv-Q to the unread bytes.
 */
#include "unix_sockets.h"

#include <sstream>

#include "process.h"

namespace kelvo::testing {

UnixSocketQueues unix_socket_queues(const std::string& path, std::string_view bind_dir_prefix) {
  UnixSocketQueues q;
  // Keeps the trailing slash: "/tmp/h/k.sock" gives "/tmp/h/"; with no slash, npos + 1 wraps to 0
  // and the folder is empty.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  const auto names_it = [&](const std::string& local) {
    if (local == path) return true;
    // With folder "/tmp/h/" and prefix "b-", "/tmp/h/b-x7/s" matches, but "/tmp/h/b-x/y/s" does
    // not: its first '/' after the folder is not the one before "s".
    if (bind_dir_prefix.empty() || local.size() < 2 || !local.ends_with("/s")) return false;
    return local.rfind(folder + std::string(bind_dir_prefix), 0) == 0 &&
           local.find('/', folder.size()) == local.size() - 2;
  };
  // Netid State Recv-Q Send-Q Local-Address Port Peer-Address Port, one socket a line.
  const auto listed = run_process("/usr/bin/ss", {"-xanH"});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string netid, state, local;
    std::size_t received = 0, sent = 0;
    // Lines that are short or have non-numeric queues are skipped.
    if (!(words >> netid >> state >> received >> sent >> local) || !names_it(local)) continue;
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
