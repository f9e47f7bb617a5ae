// Lines read from the daemon's socket, in both directions: the daemon reads requests
// from any local client, the client reads the daemon's replies. Accepted messages must
// write back to a line that reads as the same message.
#include <cstdint>
#include <string_view>

#include "cli/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::cli;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto request = parse_ipc_request(line)) {
    auto again = parse_ipc_request(write_ipc_request(*request));
    if (!again || *again != *request) __builtin_trap();
  }
  if (auto response = parse_ipc_response(line)) {
    auto again = parse_ipc_response(write_ipc_response(*response));
    if (!again || *again != *response) __builtin_trap();
  }
  return 0;
}
