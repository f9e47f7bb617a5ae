#pragma once
// `kelvo mcp`: a Model Context Protocol server on standard input and output, one
// JSON-RPC 2.0 message per line, with the tools kelvo_ask and kelvo_status. Standard
// output carries replies only; every diagnostic goes to standard error.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/daemon_server.h"
#include "util/result.h"

namespace kelvo::cli {

inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2024-11-05";
// A longer message line is refused with a JSON-RPC error; the daemon's own cap.
inline constexpr std::size_t MCP_MAX_LINE_BYTES = MAX_REQUEST_LINE_BYTES;
// A longer answer is cut at a character boundary so a client's context is not flooded.
inline constexpr std::size_t MCP_MAX_ANSWER_BYTES = 16'384;
// kelvo_ask questions answered at once; a further one waits for a free slot before the
// next line is read.
inline constexpr unsigned MCP_MAX_CALLS = 8;

// Runs the server until standard input ends or cannot be read (success) or a reply
// cannot be written (the failure). Other requests are answered while kelvo_ask
// questions run; those under way at the end of input still reply before it returns.
util::Status mcp_main(bool accept_terms);

// The loop itself, on the given descriptors: what mcp_main runs after it has moved
// standard output out of everyone else's reach. terms_settled, when given, runs
// before kelvo_ask looks at the terms (the acceptance may still be being written).
util::Status run_mcp_loop(const store::StoreHandle& store, int in_fd, int out_fd,
                          const std::function<void()>& terms_settled = nullptr);

// One trimmed, non-empty line, answered from store: its reply, or nothing for a notification.
std::optional<std::string> handle_mcp_message(const store::StoreHandle& store, std::string_view line);

struct McpToolText {
  std::string text;
  bool is_error = false;
};

// kelvo_ask: through the daemon, or in this process when no daemon is reached.
McpToolText mcp_ask(const store::StoreHandle& store, std::string_view question);

// The Markdown an AI client receives; a swarm answer is fenced as untrusted data.
std::string format_mcp_answer(std::string_view question, std::string_view content, std::string_view source,
                              double similarity, bool is_swarm);

// kelvo_status: the daemon's report, or the standalone one.
std::string mcp_status_text(const store::Store& store);

}  // namespace kelvo::cli
