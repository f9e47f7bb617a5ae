#pragma once
// The rendezvous addresses a node dials to join the swarm, from the environment, a
// built-in list, a list downloaded over HTTPS (then cached) or that cache, in turn.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/multiaddr.h"
#include "util/clock.h"

namespace kelvo::p2p {

inline constexpr std::size_t MAX_BOOTSTRAP_ADDRS = 16;

// Rendezvous addresses shipped with the program, in KELVO_BOOTSTRAP_PEERS form.
inline constexpr std::string_view BUILTIN_BOOTSTRAP_PEERS = "";

// Where the remote list lives unless KELVO_BOOTSTRAP_LIST_URL names an allowed address.
inline constexpr std::string_view BOOTSTRAP_LIST_URL = "https://bootstrap.kelvo.dev/bootstrap.json";

// The remote list download: one GET, everything within 3 s, a body of at most 64 KiB.
inline constexpr long BOOTSTRAP_FETCH_TIMEOUT_MS = 3000;
inline constexpr std::size_t MAX_BOOTSTRAP_LIST_BYTES = 65'536;

enum class BootstrapSource { Env, Embedded, Remote, Cache, None };
const char* bootstrap_source_name(BootstrapSource s);  // "Env", "Embedded", …

struct BootstrapAddrs {
  std::vector<net::Multiaddr> addrs;  // in order, no duplicates, at most 16
  BootstrapSource source = BootstrapSource::None;
};

// The list address in effect: KELVO_BOOTSTRAP_LIST_URL when it is http to a loopback host
// (a local test server); anything else falls back to the built-in one.
std::string bootstrap_list_url();

// KELVO_BOOTSTRAP_CACHE (none when empty), else <home>/.kelvo/bootstrap-cache.json, else none.
std::optional<std::string> bootstrap_cache_path();

// Pieces split at commas, line feeds and carriage returns, trimmed; unparsable pieces
// and repeats skipped; at most 16 addresses, the rest of the text ignored.
std::vector<net::Multiaddr> parse_multiaddr_list(std::string_view text);

// Never fails: an empty result has source None.
BootstrapAddrs resolve_bootstrap_addrs();
BootstrapAddrs resolve_bootstrap_addrs(const util::Clock& clock);

// RFC 3339 local time with a +HH:MM offset and a 3, 6 or 9 digit fraction when non-zero.
std::string rfc3339_local(std::int64_t unix_nanos);

}  // namespace kelvo::p2p
