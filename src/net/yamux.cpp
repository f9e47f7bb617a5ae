/*
 * Implements yamux multiplexing over one ByteStream: a 12-byte header codec, per-stream flow
 * control, and a Session running one reader and one writer coroutine on its executor. send_frame
 * stages frames on the transport and write_loop sends them. read_loop decodes each header and
 * routes control frames to handle. It copies data payloads into the target Stream, straight into a
 * reader's lent buffer or into the stream's own. Streams keep only a weak pointer to the session,
 * and the session maps ids to weak stream pointers, so either may be destroyed first.
 */
#include "net/yamux.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstring>

namespace kelvo::net::yamux {

namespace {
// The only version accepted; decode_header rejects any other.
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

// Layout: version, type, 16-bit flags, stream id, length, multi-byte fields big-endian, 12 bytes
// in all. For Ping the length slot carries the ping's opaque value, for GoAway the code, and for
// WindowUpdate the window delta.
void encode_header(const Header& h, std::uint8_t out[HEADER_BYTES]) {
  out[0] = VERSION;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  store32(out + 4, h.stream_id);
  store32(out + 8, h.length);
}

// Rejects a wrong version and any type byte above GoAway's value; flags, id and length are left
// for the session to check.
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

// Does nothing when the session is gone or closed. Otherwise it always leaves the session's map,
// sending RST first if it was neither reset nor half-closed by us.
Stream::~Stream() {
  auto s = session_.lock();
  if (!s || s->closed_) return;
  // A stream dropped while we could still write is abandoned: tell the peer.
  if (!reset_ && !local_closed_) s->send_frame({Type::WindowUpdate, RST, id_, 0});
  s->forget(id_);
}

// Chooses where the next payload bytes go. A lent reader buffer with room is used only while the
// stream's own buffer is empty, because bytes there must be read first to keep order. The span is
// capped at that buffer's remaining room, so one frame may take several calls.
Stream::Space Stream::receive_space(std::size_t len) {
  if (reader_got_ < reader_.size() && recv_off_ == recv_end_)
    return {reader_.subspan(reader_got_, std::min(len, reader_.size() - reader_got_)), true};
  return {buffer_space(len), false};
}

// Only the session's reader calls it, never while bytes are being read into the buffer,
// so moving what is unread is safe.
std::span<std::uint8_t> Stream::buffer_space(std::size_t len) {
  // An empty buffer restarts at 0 without copying. Otherwise unread bytes move to the front only
  // when the tail is too short: with size 100, offset 60, end 90 and len 40, 30 bytes move, end
  // becomes 30, and 70 free bytes suffice without resizing.
  if (recv_off_ == recv_end_) {
    recv_off_ = recv_end_ = 0;
  } else if (recv_.size() - recv_end_ < len && recv_off_ > 0) {
    std::memmove(recv_.data(), recv_.data() + recv_off_, recv_end_ - recv_off_);
    recv_end_ -= recv_off_;
    recv_off_ = 0;
  }
  // Grown only: bytes left from earlier frames are overwritten, never zeroed again.
  if (recv_.size() - recv_end_ < len) recv_.resize(recv_end_ + len);
  return std::span<std::uint8_t>(recv_).subspan(recv_end_, len);
}

// Counts n bytes in whichever place receive_space chose and wakes the reader.
void Stream::received(const Space& into, std::size_t n) {
  if (into.reader) reader_got_ += n;
  else recv_end_ += n;
  readable_.notify();
}

// ACK marks an outbound stream accepted for unacked_outbound. FIN ends the peer's data, so
// read_some returns what is buffered and then 0. RST fails the stream.
void Stream::on_flags(std::uint16_t flags) {
  if (flags & ACK) acked_ = true;
  if (flags & FIN) {
    remote_closed_ = true;
    readable_.notify();
  }
  if (flags & RST) fail("stream reset by peer");
}

// Adds credit saturating at UINT32_MAX: 4,000,000,000 plus 500,000,000 clamps to 4,294,967,295. A
// zero delta, as on SYN, ACK, FIN and RST frames, wakes nobody.
void Stream::on_window(std::uint32_t delta) {
  if (delta == 0) return;
  send_window_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{send_window_} + delta, UINT32_MAX));
  writable_.notify();
}

// The first reason is kept and later failures are ignored; both signals fire so blocked reads and
// writes see reset_.
void Stream::fail(std::string reason) {
  if (reset_) return;
  reset_ = true;
  error_ = std::move(reason);
  readable_.notify();
  writable_.notify();
}

Task<util::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  auto self = shared_from_this();
  bool lent = false;  // out is the buffer the session fills
  // Waits until a reset, buffered bytes, bytes landing in the lent buffer, or the peer's FIN.
  while (!reset_ && recv_off_ == recv_end_ && !(lent && reader_got_ > 0) && !remote_closed_) {
    // While we wait, the session copies what arrives straight into out (unless another
    // reader of this stream lent its buffer first).
    if (reader_.empty() && !out.empty()) {
      reader_ = out;
      lent = true;
    }
    co_await readable_.wait();
  }
  std::size_t n = 0;
  // The buffer is given back before any further suspension, so the session never writes into out
  // after this call returns.
  if (lent) {
    reader_ = {};
    n = std::exchange(reader_got_, 0);
  }
  if (reset_) co_return util::fail(error_);
  // Nothing came through the lent buffer, so copy from the stream's own buffer, or report end of
  // data when it is empty.
  if (n == 0) {
    if (recv_off_ == recv_end_) co_return std::size_t{0};  // the peer finished writing
    n = std::min(out.size(), recv_end_ - recv_off_);
    std::memcpy(out.data(), recv_.data() + recv_off_, n);
    recv_off_ += n;
  }
  // consumed_ counts bytes handed out since the last update, and at half the window the peer gets
  // credit back. With a 1000-byte window, 600 consumed and the buffer drained, the window doubles
  // to 2000 if MAX_STREAM_WINDOW allows. The delta is then 600 + 1000 = 1600, also added to
  // recv_credit_ so read_loop accepts that much more. No update is sent once the peer has finished
  // writing.
  consumed_ += static_cast<std::uint32_t>(n);
  auto s = session_.lock();
  if (s && !s->closed_ && !remote_closed_ && consumed_ >= recv_window_max_ / 2) {
    std::uint32_t grown = recv_window_max_;
    // The reader drained everything: the window, not the reader, is the bottleneck.
    if (recv_off_ == recv_end_ && recv_window_max_ < MAX_STREAM_WINDOW)
      grown = std::min(recv_window_max_ * 2, MAX_STREAM_WINDOW);
    std::uint32_t delta = consumed_ + (grown - recv_window_max_);
    recv_window_max_ = grown;
    recv_credit_ += delta;
    consumed_ = 0;
    s->send_frame({Type::WindowUpdate, 0, id_, delta});
  }
  co_return n;
}

// Sends data as frames no larger than the send window or MAX_DATA_FRAME, waiting on writable_
// whenever the window is used up. After each frame it waits while the session queues more than
// MAX_QUEUED_BYTES, bounding what a fast writer stages. A failure partway returns an error after
// earlier frames were already staged; empty data succeeds at once.
Task<util::Status> Stream::write(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  auto s = session_.lock();
  util::Status status;
  std::size_t off = 0;
  while (off < data.size()) {
    if (reset_) {
      status = util::fail(error_);
      break;
    }
    if (!s || s->closed_) {
      status = util::fail("connection closed");
      break;
    }
    if (local_closed_) {
      status = util::fail("stream closed for writing");
      break;
    }
    if (send_window_ == 0) {
      co_await writable_.wait();
      continue;
    }
    std::size_t n = std::min({data.size() - off, std::size_t{send_window_}, MAX_DATA_FRAME});
    const Header h{Type::Data, 0, id_, static_cast<std::uint32_t>(n)};
    s->send_frame(h, data.subspan(off, n));
    send_window_ -= static_cast<std::uint32_t>(n);
    off += n;
    while (s->queued_bytes() > MAX_QUEUED_BYTES && !s->closed_) co_await s->drained_.wait();
  }
  co_return status;
}

// Half-closes by sending FIN on a zero-delta WindowUpdate once; later calls succeed without
// sending. The stream leaves the session's map if finished() then holds.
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

// Aborts unless finished(): a live session gets RST and drops the stream, then the stream fails
// locally so waiting reads and writes end.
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

// Closes the transport unless close_transport already has.
Session::~Session() {
  if (!transport_closed_) transport_->close();
}

// Starts the reader and writer, each keeping the session alive until it ends. writer_running_ is
// set before spawning so any close() knows the writer will drain the queue. The fault handlers
// hold only a weak pointer. On an exception the session closes and the transport shuts; the
// reader's handler also marks it done so the writer's final wait ends, and the writer's clears
// writer_running_ and wakes blocked writers.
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
                     s->drained_.notify();
                     s->close("internal error in the yamux writer");
                     s->close_transport();
                   }
                 }));
}

// Counts outbound streams the peer has neither acknowledged nor reset; open_stream caps this at
// MAX_ACK_BACKLOG.
std::size_t Session::unacked_outbound() const {
  std::size_t n = 0;
  for (const auto& [id, weak] : streams_) {
    auto s = weak.lock();
    if (s && s->outbound_ && !s->acked_ && !s->reset_) ++n;
  }
  return n;
}

// Opens a stream without waiting for its ACK. Ids keep their parity: a client uses 1, 3, 5 and a
// server 2, 4, 6. The stream is registered before its SYN, sent on a zero-delta WindowUpdate, is
// staged.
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

// Waits for a peer-opened stream, skipping any already reset, then marks it acknowledged and sends
// ACK; fails with the close reason once the session closes.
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

// Each ping carries a fresh counter value in the length field. handle erases its pings_ entry when
// the ACK with that value arrives and wakes pong_; an entry still present after waking means the
// session closed first.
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

// Sent at most once and never after close; afterwards stream_for answers incoming SYNs with RST.
void Session::go_away(GoAwayCode code) {
  if (closed_ || go_away_sent_) return;
  go_away_sent_ = true;
  send_frame({Type::GoAway, 0, 0, static_cast<std::uint32_t>(code)});
}

// Stages header then payload on the transport and wakes the writer; after close() the frame is
// dropped, but frames staged earlier are still flushed by write_loop.
void Session::send_frame(const Header& h, std::span<const std::uint8_t> payload) {
  if (closed_) return;
  std::uint8_t header[HEADER_BYTES];
  encode_header(h, header);
  transport_->stage(header);
  transport_->stage(payload);
  queued_ready_.notify();
}

void Session::forget(std::uint32_t id) { streams_.erase(id); }

// Tells the peer the reason with GoAway before closing.
void Session::protocol_error(const std::string& reason) {
  go_away(GoAwayCode::ProtocolError);
  close("yamux protocol error: " + reason);
}

// Idempotent. With the writer running, the transport closes when the writer has drained or after
// CLOSE_TIMEOUT, whichever comes first; otherwise it closes at once. Every waiter is woken to see
// closed_. on_closed_ is moved out and posted, so it runs once and never inside the caller's
// stack.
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

// Idempotent; cancelling close_timer_ makes its pending wait complete with an error, so the
// handler in close() does nothing.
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
  Bytes scratch;  // payloads that no stream takes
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
    // Control frames, and empty data frames that may still carry SYN, FIN or RST, go to handle;
    // after close() they are read and ignored.
    if (h->type != Type::Data || h->length == 0) {
      if (closed_) continue;
      if (auto r = handle(*h); !r) {
        protocol_error(r.error());
        break;
      }
      continue;
    }
    if (h->length > MAX_STREAM_WINDOW) {  // more than any window we ever grant
      protocol_error("data frame larger than the receive window");
      break;
    }
    std::shared_ptr<Stream> s;
    // A null stream means the frame was refused or its stream is gone; the payload is still read
    // so the next header lines up. Credit is charged before reading, and a frame above
    // recv_credit_ is a protocol error.
    if (!closed_) {
      auto target = stream_for(*h);
      if (!target) {
        protocol_error(target.error());
        break;
      }
      s = std::move(*target);
      if (s && h->length > s->recv_credit_) {
        protocol_error("peer overran the receive window");
        break;
      }
      if (s) s->recv_credit_ -= h->length;
    }
    if (auto r = co_await read_payload(s, h->length, scratch); !r) {
      close(r.error());
      break;
    }
    if (closed_ || !s) continue;
    // Flags are applied after the payload, so with FIN on a data frame its bytes are readable
    // before the end is seen.
    s->on_flags(h->flags);
    if (s->finished()) forget(s->id_);
  }
  // Ends the writer's final wait for the peer's side.
  reader_done_ = true;
  reader_done_signal_.notify();
}

// Moves len payload bytes from the transport into s, or into scratch when no stream takes them.
Task<util::Status> Session::read_payload(std::shared_ptr<Stream> s, std::size_t len, Bytes& scratch) {
  bool waited = false;
  while (len > 0) {
    if (!s || s->reset_) {  // nobody reads it: dropped
      // scratch grows to at most MAX_DATA_FRAME bytes and is reused across frames.
      if (scratch.size() < std::min(len, MAX_DATA_FRAME)) scratch.resize(std::min(len, MAX_DATA_FRAME));
      auto n = co_await transport_->read_some(std::span<std::uint8_t>(scratch).first(std::min(len, scratch.size())));
      if (!n) co_return util::fail(n.error());
      if (*n == 0) co_return util::fail("connection closed by peer");
      len -= *n;
      continue;
    }
    // What the transport holds already is copied without a wait, so the reader's buffer is
    // never written after the reader may have gone.
    auto into = s->receive_space(len);
    auto n = transport_->read_buffered(into.bytes);
    if (!n) co_return util::fail(n.error());
    // Nothing buffered: wait once for the transport, then try its buffer again; still empty after
    // that means the transport keeps no buffer of its own.
    if (*n == 0 && !waited) {
      auto ready = co_await transport_->wait_readable();
      if (!ready) co_return util::fail(ready.error());
      if (!*ready) co_return util::fail("connection closed by peer");
      waited = true;
      continue;
    }
    if (*n == 0) {  // a transport that keeps no buffer: read into the stream's own
      into = {s->buffer_space(len), false};
      n = co_await transport_->read_some(into.bytes);
      if (!n) co_return util::fail(n.error());
      if (*n == 0) co_return util::fail("connection closed by peer");
    }
    // Progress was made, so the next empty buffer gets a fresh wait.
    waited = false;
    s->received(into, *n);
    len -= *n;
  }
  co_return util::Status{};
}

// Returns the target stream, a null pointer for a frame to drop, or an error that the caller turns
// into a protocol error.
util::Result<std::shared_ptr<Stream>> Session::stream_for(const Header& h) {
  if (h.stream_id == 0) return util::fail("stream frame on stream 0");
  if (h.flags & SYN) {
    // The peer's ids have the other parity. For a client, id 4 gives (false != true), accepted,
    // while id 3 gives (true != true), rejected.
    bool remote_parity = (h.stream_id % 2 == 1) != client_;
    if (!remote_parity) return util::fail("peer opened a stream with our id parity");
    if (streams_.count(h.stream_id)) return util::fail("peer reopened stream " + std::to_string(h.stream_id));
    // Past the limits or after our GoAway, the stream is refused with RST and its frame dropped
    // without an error.
    if (go_away_sent_ || incoming_.size() >= MAX_ACK_BACKLOG || streams_.size() >= MAX_STREAMS) {
      send_frame({Type::WindowUpdate, RST, h.stream_id, 0});
      return std::shared_ptr<Stream>();
    }
    auto s = std::make_shared<Stream>(shared_from_this(), h.stream_id, false);
    streams_[h.stream_id] = s;
    incoming_.push_back(s);
    incoming_ready_.notify();
    return s;
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) return std::shared_ptr<Stream>();  // a stream we already closed: late frames are dropped
  return it->second.lock();
}

// Ping SYN is answered by an ACK echoing the opaque value, and Ping ACK resolves a pending ping.
// GoAway stops our new streams, and any code other than Normal closes the session. Other frames go
// to their stream, a WindowUpdate adding its delta before the flags are applied.
util::Status Session::handle(const Header& h) {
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
  auto target = stream_for(h);
  if (!target) return util::fail(target.error());
  auto& s = *target;
  if (!s) return {};
  if (h.type == Type::WindowUpdate) s->on_window(h.length);
  s->on_flags(h.flags);
  if (s->finished()) forget(s->id_);
  return {};
}

Task<void> Session::write_loop() {
  // After close() the loop still sends what was staged before it.
  for (;;) {
    // With nothing staged, exit after close(), else sleep until send_frame wakes the loop.
    if (transport_->staged_bytes() == 0) {
      if (closed_) break;
      co_await queued_ready_.wait();
      continue;
    }
    // The flush takes what is staged before it first waits, so the writers it wakes stage
    // the next batch while this one is sent.
    drained_.notify();
    auto r = co_await transport_->flush();
    // Waking again after the flush lets writers held by the queue limit go on.
    drained_.notify();
    // A failed flush ends both directions at once, since nothing more can be sent.
    if (!r) {
      close(r.error());
      close_transport();
      break;
    }
  }
  drained_.notify();
  if (!transport_closed_) {
    // Our last frames are out: end our direction and let the peer end its own, so the
    // close never discards what it had yet to read from us.
    (void)co_await transport_->close_write();
    while (!reader_done_ && !transport_closed_) co_await reader_done_signal_.wait();
    close_transport();
  }
  // Cleared last, so a later close() closes the transport directly.
  writer_running_ = false;
}

}  // namespace kelvo::net::yamux
