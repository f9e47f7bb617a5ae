#pragma once
// The daemon's socket protocol: one compact JSON request line, one reply line, per
// connection. The client checks that the daemon runs as the same user.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace kelvo::cli {

struct IpcPing {
  bool operator==(const IpcPing&) const = default;
};
struct IpcAsk {
  std::string query;
  bool operator==(const IpcAsk&) const = default;
};
struct IpcStatusRequest {
  bool operator==(const IpcStatusRequest&) const = default;
};
using IpcRequest = std::variant<IpcPing, IpcAsk, IpcStatusRequest>;

struct IpcPong {
  bool operator==(const IpcPong&) const = default;
};
struct IpcAnswer {
  std::string question;
  std::string content;
  std::string source;
  double similarity = 0;
  bool is_swarm = false;
  // The store's diagnostic when the daemon could not store the answer; sent only when
  // not empty, as a member an older client passes over.
  std::string store_error;
  bool operator==(const IpcAnswer&) const = default;
};
struct IpcStatus {
  bool running = true;
  std::uint64_t peers = 0;
  std::uint64_t reserved_gb = 0;
  std::uint64_t records = 0;
  // Why the daemon cannot open its store right now; sent only when not empty.
  std::string store_error;
  bool operator==(const IpcStatus&) const = default;
};
struct IpcError {
  std::string message;
  bool operator==(const IpcError&) const = default;
};
using IpcResponse = std::variant<IpcPong, IpcAnswer, IpcStatus, IpcError>;

// The compact line of a message, without its line feed.
std::string write_ipc_request(const IpcRequest& request);
std::string write_ipc_response(const IpcResponse& response);

// Reads one message from a trimmed line (object or array form).
util::Result<IpcRequest> parse_ipc_request(std::string_view line);
util::Result<IpcResponse> parse_ipc_response(std::string_view line);

// KELVO_SOCK when set; else <HOME or USERPROFILE or .>/.kelvo/kelvo.sock.
std::string ipc_socket_path();

// An answer's similarity is a percentage; anything else makes the reply unreadable.
inline constexpr double IPC_MIN_SIMILARITY = 0.0;
inline constexpr double IPC_MAX_SIMILARITY = 100.0;

inline constexpr std::chrono::seconds IPC_TIMEOUT{30};
// A provider answer can take minutes; an Ask waits this long for its reply from a
// daemon that is alive.
inline constexpr std::chrono::seconds IPC_ASK_TIMEOUT{900};
// While an Ask waits, the daemon is asked for a Pong on a second connection this often;
// one that answers none for IPC_ALIVE_SILENCE is taken for gone.
inline constexpr std::chrono::seconds IPC_ALIVE_PING_EVERY{10};
inline constexpr std::chrono::seconds IPC_ALIVE_SILENCE{30};

// How an Ask waits for its reply. Tests shorten the three through KELVO_IPC_ASK_TIMEOUT_MS,
// KELVO_IPC_PING_MS and KELVO_IPC_SILENCE_MS (milliseconds); nothing lengthens them.
struct IpcAskWait {
  std::chrono::milliseconds limit = IPC_ASK_TIMEOUT;
  std::chrono::milliseconds ping_every = IPC_ALIVE_PING_EVERY;
  std::chrono::milliseconds silence = IPC_ALIVE_SILENCE;
  static IpcAskWait from_environment();
};

// The environment's value of a test seam, in milliseconds, when it is shorter than
// `normal`; otherwise `normal`.
std::chrono::milliseconds shortened_setting(const char* name, std::chrono::milliseconds normal);

// A reply line longer than this is refused.
inline constexpr std::size_t IPC_MAX_REPLY_BYTES = 8 * 1024 * 1024;

// The daemon's refusal of a request it read while stopping and never started: the
// client may run the request itself, as when no daemon runs.
inline constexpr std::string_view IPC_NOT_RUN_MESSAGE = "The Kelvo daemon is stopping and did not run this request.";

struct IpcFailure {
  // True once the request was handed to a daemon (for diagnostics and tests: every
  // caller treats any failure as no daemon and runs the request itself).
  bool request_sent = false;
  std::string reason;  // for diagnostics; never shown as a daemon error
};

// One exchange with the daemon, within one overall deadline (IPC_TIMEOUT, or `limit`
// when given), however slowly the reply comes. An Ask waits as ipc_ask does, with
// IpcAskWait::from_environment() (its limit replaced by `limit` when given).
// Fails without sending when no daemon of this user is reached (no socket, nobody
// listening, another user's socket).
std::expected<IpcResponse, IpcFailure> ipc_request(const IpcRequest& request,
                                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);

// An Ask: while its reply is awaited, a Ping goes to the daemon on a second connection
// every `wait.ping_every`; the wait ends with a failure when no Ping was answered for
// `wait.silence`, when the connection breaks, or after `wait.limit`.
std::expected<IpcResponse, IpcFailure> ipc_ask(const IpcAsk& ask, const IpcAskWait& wait);

}  // namespace kelvo::cli
