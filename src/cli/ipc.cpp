#include "cli/ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/env.h"
#include "util/json.h"
#include "util/text.h"

namespace kelvo::cli {

using util::JsonValue;
using Kind = util::JsonValue::Kind;

namespace {

std::string tagged(std::string_view type, const std::string* payload) {
  std::string out = "{\"type\":";
  util::json_append_string(out, type);
  if (payload) {
    out += ",\"payload\":";
    out += *payload;
  }
  out.push_back('}');
  return out;
}

// The type name and payload of a message in object or array form; payload is null when absent.
struct Tagged {
  std::string type;
  const JsonValue* payload = nullptr;
};

util::Result<Tagged> read_tag(const JsonValue& v) {
  Tagged t;
  if (v.kind == Kind::Array) {
    if (v.items.size() != 2) return util::fail("a message array has exactly two elements");
    if (v.items[0].kind != Kind::String) return util::fail("message type is not a string");
    t.type = v.items[0].text;
    t.payload = &v.items[1];
    return t;
  }
  if (v.kind != Kind::Object) return util::fail("a message is an object or an array");
  bool have_type = false;
  for (const auto& [key, value] : v.members) {
    if (key == "type") {
      if (have_type) return util::fail("duplicate field `type`");
      if (value.kind != Kind::String) return util::fail("message type is not a string");
      have_type = true;
      t.type = value.text;
    } else if (key == "payload") {
      if (t.payload) return util::fail("duplicate field `payload`");
      t.payload = &value;
    }
  }
  if (!have_type) return util::fail("missing field `type`");
  return t;
}

util::Status no_payload(const Tagged& t) {
  if (t.payload && t.payload->kind != Kind::Null) return util::fail("unexpected payload for " + t.type);
  return {};
}

// The fields of a struct payload, by the table's names, each present exactly once.
template <std::size_t N>
util::Result<std::array<const JsonValue*, N>> struct_fields(const JsonValue* payload,
                                                            const std::array<const char*, N>& names) {
  std::array<const JsonValue*, N> out{};
  if (!payload) return util::fail("missing payload");
  if (payload->kind == Kind::Array) {
    if (payload->items.size() != N) return util::fail("wrong number of payload fields");
    for (std::size_t i = 0; i < N; ++i) out[i] = &payload->items[i];
    return out;
  }
  if (payload->kind != Kind::Object) return util::fail("payload is not a struct");
  for (const auto& [key, value] : payload->members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != names[i]) continue;
      if (out[i]) return util::fail(std::string("duplicate field `") + names[i] + "`");
      out[i] = &value;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!out[i]) return util::fail(std::string("missing field `") + names[i] + "`");
  return out;
}

// A text member that older peers of the protocol do not send: empty when absent or
// not text, and never in the array form.
std::string optional_text(const JsonValue* payload, std::string_view name) {
  if (!payload || payload->kind != Kind::Object) return {};
  for (const auto& [key, value] : payload->members)
    if (key == name && value.kind == Kind::String) return value.text;
  return {};
}

util::Result<std::string> as_text(const JsonValue* v) {
  if (v->kind != Kind::String) return util::fail("expected a string");
  return v->text;
}
util::Result<bool> as_bool(const JsonValue* v) {
  if (v->kind != Kind::Bool) return util::fail("expected a boolean");
  return v->boolean;
}
util::Result<std::uint64_t> as_u64(const JsonValue* v) {
  if (v->kind != Kind::Uint) return util::fail("expected a non-negative integer");
  return v->uint_value;
}
util::Result<double> as_number(const JsonValue* v) {
  if (!v->is_number()) return util::fail("expected a number");
  return v->as_double();
}

// The JSON library's own error text can quote the peer's bytes: it is never passed on.
util::Result<JsonValue> parse_line(std::string_view line) {
  auto v = util::parse_json(line);
  if (!v) return util::fail("the message is not valid JSON");
  return v;
}

}  // namespace

std::string write_ipc_request(const IpcRequest& request) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, IpcPing>) return tagged("Ping", nullptr);
        else if constexpr (std::is_same_v<T, IpcStatusRequest>) return tagged("Status", nullptr);
        else {
          const std::string payload = util::JsonObjectWriter().text("query", r.query).finish();
          return tagged("Ask", &payload);
        }
      },
      request);
}

std::string write_ipc_response(const IpcResponse& response) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, IpcPong>) {
          return tagged("Pong", nullptr);
        } else if constexpr (std::is_same_v<T, IpcAnswer>) {
          util::JsonObjectWriter w;
          w.text("question", r.question)
              .text("content", r.content)
              .text("source", r.source)
              .f64("similarity", r.similarity)
              .boolean("is_swarm", r.is_swarm);
          if (!r.store_error.empty()) w.text("store_error", r.store_error);
          const std::string payload = w.finish();
          return tagged("Answer", &payload);
        } else if constexpr (std::is_same_v<T, IpcStatus>) {
          util::JsonObjectWriter w;
          w.boolean("running", r.running).u64("peers", r.peers).u64("reserved_gb", r.reserved_gb).u64("records", r.records);
          if (!r.store_error.empty()) w.text("store_error", r.store_error);
          const std::string payload = w.finish();
          return tagged("Status", &payload);
        } else {
          std::string payload;
          util::json_append_string(payload, r.message);
          return tagged("Error", &payload);
        }
      },
      response);
}

util::Result<IpcRequest> parse_ipc_request(std::string_view line) {
  auto v = parse_line(line);
  if (!v) return util::fail(v.error());
  auto t = read_tag(*v);
  if (!t) return util::fail(t.error());
  if (t->type == "Ping" || t->type == "Status") {
    if (auto p = no_payload(*t); !p) return util::fail(p.error());
    if (t->type == "Ping") return IpcRequest{IpcPing{}};
    return IpcRequest{IpcStatusRequest{}};
  }
  if (t->type == "Ask") {
    auto f = struct_fields<1>(t->payload, {"query"});
    if (!f) return util::fail(f.error());
    auto q = as_text((*f)[0]);
    if (!q) return util::fail(q.error());
    return IpcRequest{IpcAsk{*q}};
  }
  return util::fail("unknown variant `" + t->type + "`");
}

util::Result<IpcResponse> parse_ipc_response(std::string_view line) {
  auto v = parse_line(line);
  if (!v) return util::fail(v.error());
  auto t = read_tag(*v);
  if (!t) return util::fail(t.error());
  if (t->type == "Pong") {
    if (auto p = no_payload(*t); !p) return util::fail(p.error());
    return IpcResponse{IpcPong{}};
  }
  if (t->type == "Answer") {
    auto f = struct_fields<5>(t->payload, {"question", "content", "source", "similarity", "is_swarm"});
    if (!f) return util::fail(f.error());
    auto q = as_text((*f)[0]);
    auto c = as_text((*f)[1]);
    auto s = as_text((*f)[2]);
    auto sim = as_number((*f)[3]);
    auto sw = as_bool((*f)[4]);
    if (!q || !c || !s || !sim || !sw) return util::fail("invalid Answer payload");
    if (!std::isfinite(*sim) || *sim < IPC_MIN_SIMILARITY || *sim > IPC_MAX_SIMILARITY)
      return util::fail("invalid Answer payload: similarity out of range");
    return IpcResponse{IpcAnswer{*q, *c, *s, *sim, *sw, optional_text(t->payload, "store_error")}};
  }
  if (t->type == "Status") {
    auto f = struct_fields<4>(t->payload, {"running", "peers", "reserved_gb", "records"});
    if (!f) return util::fail(f.error());
    auto running = as_bool((*f)[0]);
    auto peers = as_u64((*f)[1]);
    auto gb = as_u64((*f)[2]);
    auto records = as_u64((*f)[3]);
    if (!running || !peers || !gb || !records) return util::fail("invalid Status payload");
    return IpcResponse{IpcStatus{*running, *peers, *gb, *records, optional_text(t->payload, "store_error")}};
  }
  if (t->type == "Error") {
    if (!t->payload) return util::fail("missing payload");
    auto m = as_text(t->payload);
    if (!m) return util::fail(m.error());
    return IpcResponse{IpcError{*m}};
  }
  return util::fail("unknown variant `" + t->type + "`");
}

std::string ipc_socket_path() {
  if (auto sock = util::env_utf8("KELVO_SOCK")) return *sock;
  std::string base = util::home_dir().value_or(".");
  if (base.empty()) return ".kelvo/kelvo.sock";
  if (base.back() != '/') base.push_back('/');
  return base + ".kelvo/kelvo.sock";
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The system's text for errno. This program never sets a locale, so strerror's lookup in
// the message catalogues would only find this same English text, at the cost of the
// catalogue code's pages: a cached ask meets this when no daemon listens.
std::string errno_text() {
  const int e = errno;
  if (const char* text = ::strerrordesc_np(e)) return text;
  return "Unknown error " + std::to_string(e);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Whether the daemon answers a Ping within `limit`, on a connection of its own.
bool daemon_answers_ping(std::chrono::milliseconds limit);

// The exchange itself; with `alive`, the wait for the reply also watches the daemon.
std::expected<IpcResponse, IpcFailure> exchange(const IpcRequest& request, std::chrono::milliseconds limit,
                                                const IpcAskWait* alive) {
  auto not_reached = [](std::string why) { return std::unexpected(IpcFailure{false, std::move(why)}); };
  auto after_send = [](std::string why) { return std::unexpected(IpcFailure{true, std::move(why)}); };

  const std::string path = ipc_socket_path();
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return not_reached(errno_text());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string::npos || path.size() >= sizeof(addr.sun_path))
    return not_reached("invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return not_reached(errno_text());

  // Only a daemon of this same user may receive the question.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
    return not_reached("the socket belongs to another user");

  // One deadline for the whole exchange: a daemon that trickles bytes cannot stretch it.
  const auto deadline = Clock::now() + limit;
  // Waits until the socket is ready for `events` or the deadline passes (false).
  const auto ready = [&](short events) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock.get(), events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // the read or write that follows reports it
    }
  };
  // The wait for the reply of a request the daemon may take long over: between Pings
  // that the daemon answers it goes on; silence for alive->silence ends it.
  auto last_alive = Clock::now();
  auto next_ping = last_alive + (alive ? alive->ping_every : limit);
  bool silent = false;
  const auto reply_ready = [&] {
    if (!alive) return ready(POLLIN);
    for (;;) {
      const auto until = std::min(deadline, next_ping);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{sock.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
      if (n > 0 || (n < 0 && errno != EINTR)) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (now < next_ping) continue;
      // A Ping may take what is left of the silence, and no longer than until the next.
      const auto ping_limit = std::min({alive->ping_every, std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                        std::chrono::ceil<std::chrono::milliseconds>(last_alive + alive->silence - now)});
      if (ping_limit.count() > 0 && daemon_answers_ping(ping_limit)) last_alive = Clock::now();
      next_ping = now + alive->ping_every;
      if (Clock::now() - last_alive >= alive->silence) {
        // A reply that came during the last Ping still counts.
        pollfd q{sock.get(), POLLIN, 0};
        if (::poll(&q, 1, 0) != 0) return true;
        silent = true;
        return false;
      }
    }
  };

  const std::string line = write_ipc_request(request) + "\n";
  std::size_t done = 0;
  // A line the daemon did not get whole, it cannot have run: whatever happens after,
  // the caller may run the request itself.
  std::optional<std::string> send_failure;
  while (done < line.size()) {
    if (!ready(POLLOUT)) return not_reached("the daemon did not take the request in time");
    const ssize_t n = ::send(sock.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      send_failure = n == 0 ? "write accepted no byte" : errno_text();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The daemon may still have replied (a line it refused as too long) before it closed.
  const auto failed = [&](std::string why) { return send_failure ? not_reached(*send_failure) : after_send(why); };

  std::string reply;
  char buf[8192];
  for (;;) {
    if (!reply_ready())
      return failed(silent ? "the daemon answered no ping for " + std::to_string(alive->silence.count()) + " ms"
                           : "the daemon did not reply in time");
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // A reset before any reply: the daemon closed the connection with our bytes
      // still unread (a stop, or too many connections), so it never ran the request.
      if (errno == ECONNRESET && reply.empty()) return not_reached("the daemon closed the connection unread");
      return failed(errno_text());
    }
    if (n == 0) break;
    const auto chunk = std::string_view(buf, static_cast<std::size_t>(n));
    const auto nl = chunk.find('\n');
    reply.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (reply.size() > IPC_MAX_REPLY_BYTES) return failed("the daemon's reply is too long");
    if (nl != std::string_view::npos) break;
  }
  if (send_failure && reply.empty()) return not_reached(*send_failure);
  if (!util::is_valid_utf8(reply)) return failed("the daemon's reply is not UTF-8");
  auto parsed = parse_ipc_response(util::trim_white_space(reply));
  if (!parsed) return failed(reply.empty() ? "the daemon closed the connection without a reply" : parsed.error());
  // Read while the daemon stopped, and never started: ours to run.
  if (const auto* e = std::get_if<IpcError>(&*parsed); e && e->message == IPC_NOT_RUN_MESSAGE)
    return not_reached("the daemon was stopping");
  return *parsed;
}

bool daemon_answers_ping(std::chrono::milliseconds limit) {
  const auto r = exchange(IpcPing{}, limit, nullptr);
  return r && std::holds_alternative<IpcPong>(*r);
}

}  // namespace

std::chrono::milliseconds shortened_setting(const char* name, std::chrono::milliseconds normal) {
  const auto text = util::env_utf8(name);
  if (!text) return normal;
  char* end = nullptr;
  const long ms = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || *end != '\0' || ms <= 0 || ms > normal.count()) return normal;
  return std::chrono::milliseconds(ms);
}

IpcAskWait IpcAskWait::from_environment() {
  IpcAskWait w;
  w.limit = shortened_setting("KELVO_IPC_ASK_TIMEOUT_MS", w.limit);
  w.ping_every = shortened_setting("KELVO_IPC_PING_MS", w.ping_every);
  w.silence = shortened_setting("KELVO_IPC_SILENCE_MS", w.silence);
  return w;
}

std::expected<IpcResponse, IpcFailure> ipc_ask(const IpcAsk& ask, const IpcAskWait& wait) {
  return exchange(ask, wait.limit, &wait);
}

std::expected<IpcResponse, IpcFailure> ipc_request(const IpcRequest& request,
                                                   std::optional<std::chrono::milliseconds> limit) {
  if (const auto* ask = std::get_if<IpcAsk>(&request)) {
    IpcAskWait wait = IpcAskWait::from_environment();
    if (limit) wait.limit = *limit;
    return ipc_ask(*ask, wait);
  }
  return exchange(request, limit.value_or(IPC_TIMEOUT), nullptr);
}

}  // namespace kelvo::cli
