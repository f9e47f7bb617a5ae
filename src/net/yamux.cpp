#include "net/yamux.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace kelvo::net::yamux {

namespace {
constexpr std::uint8_t VERSION = 0;

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

void encode_header(const Header& h, std::uint8_t out[HEADER_BYTES]) {
  out[0] = VERSION;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  store32(out + 4, h.stream_id);
  store32(out + 8, h.length);
}

util::Result<Header> decode_header(std::span<const std::uint8_t, HEADER_BYTES> in) {
  if (in[0] != VERSION) return util::fail("yamux: unsupported version " + std::to_string(in[0]));
  if (in[1] > static_cast<std::uint8_t>(Type::GoAway)) return util::fail("yamux: unknown frame type");
  Header h;
  h.type = static_cast<Type>(in[1]);
  h.flags = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
  h.stream_id = load32(in.data() + 4);
  h.length = load32(in.data() + 8);
  return h;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> session, std::uint32_t id, bool outbound)
    : session_(session), id_(id), outbound_(outbound), readable_(session->ex_), writable_(session->ex_) {}

Stream::~Stream() {
  auto s = session_.lock();
  if (!s || s->closed_) return;
  // A stream dropped while we could still write is abandoned: tell the peer.
  if (!reset_ && !local_closed_) s->send_frame({Type::WindowUpdate, RST, id_, 0});
  s->forget(id_);
}

void Stream::on_data(Bytes& data) {
  if (reset_ || data.empty()) return;
  if (recv_off_ == recv_.size()) {
    // Everything read: the frame's buffer becomes ours and ours is the next frame's.
    recv_.swap(data);
    recv_off_ = 0;
    readable_.notify();
    return;
  } else if (recv_off_ > recv_.size() / 2) {
    recv_.erase(recv_.begin(), recv_.begin() + static_cast<std::ptrdiff_t>(recv_off_));
    recv_off_ = 0;
  }
  recv_.insert(recv_.end(), data.begin(), data.end());
  readable_.notify();
}

void Stream::on_flags(std::uint16_t flags) {
  if (flags & ACK) acked_ = true;
  if (flags & FIN) {
    remote_closed_ = true;
    readable_.notify();
  }
  if (flags & RST) fail("stream reset by peer");
}

void Stream::on_window(std::uint32_t delta) {
  if (delta == 0) return;
  send_window_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{send_window_} + delta, UINT32_MAX));
  writable_.notify();
}

void Stream::fail(std::string reason) {
  if (reset_) return;
  reset_ = true;
  error_ = std::move(reason);
  readable_.notify();
  writable_.notify();
}

Task<util::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  auto self = shared_from_this();
  while (!reset_ && recv_off_ == recv_.size() && !remote_closed_) co_await readable_.wait();
  if (reset_) co_return util::fail(error_);
  if (recv_off_ == recv_.size()) co_return std::size_t{0};  // the peer finished writing
  std::size_t n = std::min(out.size(), recv_.size() - recv_off_);
  std::memcpy(out.data(), recv_.data() + recv_off_, n);
  recv_off_ += n;
  consumed_ += static_cast<std::uint32_t>(n);
  auto s = session_.lock();
  if (s && !s->closed_ && !remote_closed_ && consumed_ >= recv_window_max_ / 2) {
    std::uint32_t grown = recv_window_max_;
    // The reader drained everything: the window, not the reader, is the bottleneck.
    if (recv_off_ == recv_.size() && recv_window_max_ < MAX_STREAM_WINDOW)
      grown = std::min(recv_window_max_ * 2, MAX_STREAM_WINDOW);
    std::uint32_t delta = consumed_ + (grown - recv_window_max_);
    recv_window_max_ = grown;
    recv_credit_ += delta;
    consumed_ = 0;
    s->send_frame({Type::WindowUpdate, 0, id_, delta});
  }
  co_return n;
}

Task<util::Status> Stream::write(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  std::size_t off = 0;
  while (off < data.size()) {
    auto s = session_.lock();
    if (reset_) co_return util::fail(error_);
    if (!s || s->closed_) co_return util::fail("connection closed");
    if (local_closed_) co_return util::fail("stream closed for writing");
    if (send_window_ == 0) {
      co_await writable_.wait();
      continue;
    }
    std::size_t n = std::min({data.size() - off, std::size_t{send_window_}, MAX_DATA_FRAME});
    s->send_frame({Type::Data, 0, id_, static_cast<std::uint32_t>(n)}, data.subspan(off, n));
    send_window_ -= static_cast<std::uint32_t>(n);
    off += n;
    while (s->queued_.size() > MAX_QUEUED_BYTES && !s->closed_) co_await s->drained_.wait();
  }
  co_return util::Status{};
}

Task<util::Status> Stream::close_write() {
  auto self = shared_from_this();
  if (reset_) co_return util::fail(error_);
  if (local_closed_) co_return util::Status{};
  auto s = session_.lock();
  if (!s || s->closed_) co_return util::fail("connection closed");
  s->send_frame({Type::WindowUpdate, FIN, id_, 0});
  local_closed_ = true;
  if (finished()) s->forget(id_);
  co_return util::Status{};
}

void Stream::close() {
  if (finished()) return;
  auto s = session_.lock();
  if (s && !s->closed_) {
    s->send_frame({Type::WindowUpdate, RST, id_, 0});
    s->forget(id_);
  }
  fail("stream reset locally");
}

// ---- Session ----

Session::Session(std::shared_ptr<ByteStream> transport, bool client, const asio::any_io_executor& ex)
    : transport_(std::move(transport)),
      client_(client),
      ex_(ex),
      next_id_(client ? 1 : 2),
      incoming_ready_(ex),
      queued_ready_(ex),
      drained_(ex),
      reader_done_signal_(ex),
      transport_closed_signal_(ex),
      close_timer_(ex),
      pong_(ex) {}

Session::~Session() {
  if (!transport_closed_) transport_->close();
}

void Session::start(std::function<void(const std::string&)> on_closed, FaultLog fault_log) {
  on_closed_ = std::move(on_closed);
  auto self = shared_from_this();
  writer_running_ = true;
  // A loop ended by an exception takes the session down with it, and nothing else.
  std::weak_ptr<Session> weak = self;
  asio::co_spawn(ex_, [self]() -> Task<void> { co_await self->read_loop(); },
                 FaultReporter(fault_log, [] { return std::string("yamux reader"); }, [weak] {
                   if (auto s = weak.lock()) {
                     s->close("internal error in the yamux reader");
                     s->close_transport();
                     s->reader_done_ = true;
                     s->reader_done_signal_.notify();
                   }
                 }));
  asio::co_spawn(ex_, [self]() -> Task<void> { co_await self->write_loop(); },
                 FaultReporter(fault_log, [] { return std::string("yamux writer"); }, [weak] {
                   if (auto s = weak.lock()) {
                     s->writer_running_ = false;
                     s->close("internal error in the yamux writer");
                     s->close_transport();
                   }
                 }));
}

std::size_t Session::unacked_outbound() const {
  std::size_t n = 0;
  for (const auto& [id, weak] : streams_) {
    auto s = weak.lock();
    if (s && s->outbound_ && !s->acked_ && !s->reset_) ++n;
  }
  return n;
}

util::Result<std::shared_ptr<Stream>> Session::open_stream() {
  if (closed_) return util::fail("connection closed");
  if (go_away_received_) return util::fail("peer refuses new streams (go away)");
  if (streams_.size() >= MAX_STREAMS) return util::fail("too many streams on the connection");
  if (unacked_outbound() >= MAX_ACK_BACKLOG) return util::fail("too many streams awaiting acknowledgement");
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto s = std::make_shared<Stream>(shared_from_this(), id, true);
  streams_[id] = s;
  send_frame({Type::WindowUpdate, SYN, id, 0});
  return s;
}

Task<util::Result<std::shared_ptr<Stream>>> Session::accept() {
  auto self = shared_from_this();
  std::shared_ptr<Stream> s;
  while (!s) {
    while (incoming_.empty() && !closed_) co_await incoming_ready_.wait();
    if (closed_) co_return util::fail(close_reason_);
    s = std::move(incoming_.front());
    incoming_.pop_front();
    if (s->reset_) s.reset();  // opened and reset before we got to it
  }
  s->acked_ = true;
  if (!s->reset_) send_frame({Type::WindowUpdate, ACK, s->id_, 0});
  co_return s;
}

Task<util::Result<std::chrono::microseconds>> Session::ping() {
  auto self = shared_from_this();
  if (closed_) co_return util::fail("connection closed");
  std::uint32_t id = next_ping_++;
  auto start = std::chrono::steady_clock::now();
  pings_[id] = start;
  send_frame({Type::Ping, SYN, 0, id});
  while (pings_.count(id) && !closed_) co_await pong_.wait();
  if (pings_.count(id)) {
    pings_.erase(id);
    co_return util::fail("connection closed");
  }
  co_return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

void Session::go_away(GoAwayCode code) {
  if (closed_ || go_away_sent_) return;
  go_away_sent_ = true;
  send_frame({Type::GoAway, 0, 0, static_cast<std::uint32_t>(code)});
}

void Session::send_frame(const Header& h, std::span<const std::uint8_t> payload) {
  if (closed_) return;
  std::size_t at = queued_.size();
  queued_.resize(at + HEADER_BYTES);
  encode_header(h, queued_.data() + at);
  queued_.insert(queued_.end(), payload.begin(), payload.end());
  queued_ready_.notify();
}

void Session::forget(std::uint32_t id) { streams_.erase(id); }

void Session::protocol_error(const std::string& reason) {
  go_away(GoAwayCode::ProtocolError);
  close("yamux protocol error: " + reason);
}

void Session::close(const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = reason;
  if (writer_running_) {
    // The writer sends what is queued and then closes the transport; this bounds it.
    close_timer_.expires_after(CLOSE_TIMEOUT);
    close_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->close_transport();
    });
  } else {
    close_transport();
  }
  // A stream the peer had finished keeps what it sent readable up to its end; the others
  // are cut off.
  for (auto& [id, weak] : streams_)
    if (auto s = weak.lock(); s && !s->remote_closed_) s->fail(reason);
  streams_.clear();
  for (auto& s : incoming_) s->fail(reason);
  incoming_.clear();
  incoming_ready_.notify();
  queued_ready_.notify();
  drained_.notify();
  pong_.notify();
  if (on_closed_) {
    auto cb = std::move(on_closed_);
    asio::post(ex_, [cb = std::move(cb), reason] { cb(reason); });
  }
}

void Session::close_transport() {
  if (transport_closed_) return;
  transport_closed_ = true;
  transport_->close();
  close_timer_.cancel();
  transport_closed_signal_.notify();
}

Task<void> Session::wait_closed() {
  auto self = shared_from_this();
  while (!transport_closed_) co_await transport_closed_signal_.wait();
}

Task<void> Session::read_loop() {
  Bytes payload;
  Bytes none;  // the payload of frames that carry none
  // Runs on after close() until the peer ends its side, dropping what it reads, so that
  // the transport is not closed on data the peer is still sending.
  for (;;) {
    std::uint8_t raw[HEADER_BYTES];
    if (auto r = co_await read_exact(*transport_, raw); !r) {
      close(r.error());
      break;
    }
    auto h = decode_header(std::span<const std::uint8_t, HEADER_BYTES>(raw, HEADER_BYTES));
    if (!h) {
      protocol_error(h.error());
      break;
    }
    if (h->type == Type::Data && h->length > 0) {
      if (h->length > MAX_STREAM_WINDOW) {  // more than any window we ever grant
        protocol_error("data frame larger than the receive window");
        break;
      }
      // Not cleared first: bytes kept from the last frame are overwritten, not zeroed.
      payload.resize(h->length);
      if (auto r = co_await read_exact(*transport_, payload); !r) {
        close(r.error());
        break;
      }
    }
    if (closed_) continue;
    const bool data = h->type == Type::Data && h->length > 0;
    if (auto r = handle(*h, data ? payload : none); !r) {
      protocol_error(r.error());
      break;
    }
  }
  reader_done_ = true;
  reader_done_signal_.notify();
}

util::Status Session::handle(const Header& h, Bytes& payload) {
  if (h.type == Type::Ping) {
    if (h.flags & SYN) send_frame({Type::Ping, ACK, 0, h.length});
    else if (h.flags & ACK) {
      if (pings_.erase(h.length)) pong_.notify();
    }
    return {};
  }
  if (h.type == Type::GoAway) {
    go_away_received_ = true;
    if (h.length != static_cast<std::uint32_t>(GoAwayCode::Normal))
      close("peer ended the connection with error " + std::to_string(h.length));
    return {};
  }
  if (h.stream_id == 0) return util::fail("stream frame on stream 0");
  std::shared_ptr<Stream> s;
  if (h.flags & SYN) {
    bool remote_parity = (h.stream_id % 2 == 1) != client_;
    if (!remote_parity) return util::fail("peer opened a stream with our id parity");
    if (streams_.count(h.stream_id)) return util::fail("peer reopened stream " + std::to_string(h.stream_id));
    if (go_away_sent_ || incoming_.size() >= MAX_ACK_BACKLOG || streams_.size() >= MAX_STREAMS) {
      send_frame({Type::WindowUpdate, RST, h.stream_id, 0});
      return {};
    }
    s = std::make_shared<Stream>(shared_from_this(), h.stream_id, false);
    streams_[h.stream_id] = s;
    incoming_.push_back(s);
    incoming_ready_.notify();
  } else {
    auto it = streams_.find(h.stream_id);
    if (it != streams_.end()) s = it->second.lock();
    if (!s) return {};  // a stream we already closed: late frames are dropped
  }
  if (h.type == Type::Data) {
    if (payload.size() > s->recv_credit_) return util::fail("peer overran the receive window");
    s->recv_credit_ -= static_cast<std::uint32_t>(payload.size());
    s->on_data(payload);
  } else {
    s->on_window(h.length);
  }
  s->on_flags(h.flags);
  if (s->finished()) forget(s->id_);
  return {};
}

Task<void> Session::write_loop() {
  Bytes sending;
  // After close() the loop still sends what was queued before it.
  for (;;) {
    if (queued_.empty()) {
      if (closed_) break;
      co_await queued_ready_.wait();
      continue;
    }
    std::swap(sending, queued_);
    queued_.clear();
    drained_.notify();
    auto r = co_await transport_->write(sending);
    if (!r) {
      close(r.error());
      close_transport();
      break;
    }
  }
  if (!transport_closed_) {
    // Our last frames are out: end our direction and let the peer end its own, so the
    // close never discards what it had yet to read from us.
    (void)co_await transport_->close_write();
    while (!reader_done_ && !transport_closed_) co_await reader_done_signal_.wait();
    close_transport();
  }
  writer_running_ = false;
}

}  // namespace kelvo::net::yamux
