#pragma once
// yamux: many ordered byte streams over one secured connection. Each stream has its
// own credit-based flow control (window updates); the receive window starts at
// 256 KiB and doubles, up to 16 MiB, whenever the reader keeps up, so one stream is not
// limited to 256 KiB per round trip. The dialer's streams have odd ids, the listener's even.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/fault.h"
#include "net/io.h"

namespace kelvo::net::yamux {

inline constexpr std::string_view PROTOCOL_ID = "/yamux/1.0.0";
inline constexpr std::size_t HEADER_BYTES = 12;
inline constexpr std::uint32_t INITIAL_WINDOW = 256 * 1024;
inline constexpr std::uint32_t MAX_STREAM_WINDOW = 16 * 1024 * 1024;
// Streams opened but not yet acknowledged by the other side, in either direction.
inline constexpr std::size_t MAX_ACK_BACKLOG = 256;
inline constexpr std::size_t MAX_STREAMS = 512;
// Larger writes are cut into data frames of at most this size.
inline constexpr std::size_t MAX_DATA_FRAME = 64 * 1024;
// A stream writer waits while this much is queued for the connection.
inline constexpr std::size_t MAX_QUEUED_BYTES = 1024 * 1024;
// A closing session sends what it has queued and lets the peer end its side before the
// transport is closed; a peer that never does is cut off after this long.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{3};

enum class Type : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
enum Flag : std::uint16_t { SYN = 1, ACK = 2, FIN = 4, RST = 8 };
enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Header {
  Type type = Type::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  bool operator==(const Header&) const = default;
};
void encode_header(const Header& h, std::uint8_t out[HEADER_BYTES]);
util::Result<Header> decode_header(std::span<const std::uint8_t, HEADER_BYTES> in);

class Session;

class Stream : public ByteStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t id, bool outbound);
  ~Stream() override;
  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  Task<util::Status> write(std::span<const std::uint8_t> data) override;
  Task<util::Status> close_write() override;  // FIN: half-close
  void close() override;                       // RST
  std::uint32_t id() const { return id_; }
  bool outbound() const { return outbound_; }
  std::uint32_t send_window() const { return send_window_; }
  std::uint32_t receive_window() const { return recv_window_max_; }
  bool finished() const { return (local_closed_ && remote_closed_) || reset_; }

 private:
  friend class Session;
  // Where the next bytes of a data frame go: the waiting reader's own buffer when nothing
  // is queued before them, else the tail of the stream's buffer.
  struct Space {
    std::span<std::uint8_t> bytes;
    bool reader;
  };
  Space receive_space(std::size_t len);
  std::span<std::uint8_t> buffer_space(std::size_t len);
  void received(const Space& into, std::size_t n);
  void on_flags(std::uint16_t flags);
  void on_window(std::uint32_t delta);
  void fail(std::string reason);
  std::weak_ptr<Session> session_;
  std::uint32_t id_;
  bool outbound_;
  bool acked_ = false;        // the other side has acknowledged (or we have, for inbound)
  bool local_closed_ = false;
  bool remote_closed_ = false;
  bool reset_ = false;
  std::string error_;
  Bytes recv_;  // recv_[recv_off_, recv_end_) is received and not yet read
  std::size_t recv_off_ = 0;
  std::size_t recv_end_ = 0;
  std::span<std::uint8_t> reader_;  // a waiting reader's buffer, filled straight from the connection
  std::size_t reader_got_ = 0;
  std::uint32_t recv_window_max_ = INITIAL_WINDOW;
  std::uint32_t recv_credit_ = INITIAL_WINDOW;  // bytes the peer may still send
  std::uint32_t consumed_ = 0;                  // read since the last window update
  std::uint32_t send_window_ = INITIAL_WINDOW;
  Signal readable_;
  Signal writable_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // client: the dialer's side (odd stream ids).
  Session(std::shared_ptr<ByteStream> transport, bool client, const asio::any_io_executor& ex);
  ~Session();
  // Starts the reader and writer; on_closed runs once when the session ends. A reader or
  // writer ended by an exception is reported to fault_log and closes the session.
  void start(std::function<void(const std::string& reason)> on_closed, FaultLog fault_log = {});
  util::Result<std::shared_ptr<Stream>> open_stream();
  // The next stream the peer opened (acknowledged on return); an error once closed.
  Task<util::Result<std::shared_ptr<Stream>>> accept();
  Task<util::Result<std::chrono::microseconds>> ping();
  void go_away(GoAwayCode code = GoAwayCode::Normal);
  // Ends the session at once for its streams and the application (on_closed runs now);
  // the frames already queued still go out before the transport closes.
  void close(const std::string& reason = "connection closed");
  bool closed() const { return closed_; }
  // Completes once the transport is closed: after close(), when what was queued has
  // been sent (or CLOSE_TIMEOUT has passed).
  Task<void> wait_closed();
  std::size_t stream_count() const { return streams_.size(); }
  std::size_t unacked_outbound() const;

 private:
  friend class Stream;
  Task<void> read_loop();
  Task<void> write_loop();
  // The stream a frame is for: null when the frame is to be dropped (a stream already
  // closed, or one we refuse), an error when the frame breaks the protocol.
  util::Result<std::shared_ptr<Stream>> stream_for(const Header& h);
  util::Status handle(const Header& h);  // a frame without payload
  // Reads a data frame's payload into its stream (or drops it when s is null).
  Task<util::Status> read_payload(std::shared_ptr<Stream> s, std::size_t len, Bytes& scratch);
  // Stages the frame on the transport (Noise seals it there at once); the writer flushes.
  void send_frame(const Header& h, std::span<const std::uint8_t> payload = {});
  std::size_t queued_bytes() const { return transport_->staged_bytes(); }
  void protocol_error(const std::string& reason);
  void forget(std::uint32_t id);
  void close_transport();

  std::shared_ptr<ByteStream> transport_;
  bool client_;
  asio::any_io_executor ex_;
  std::uint32_t next_id_;
  std::map<std::uint32_t, std::weak_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> incoming_;
  Signal incoming_ready_;
  Signal queued_ready_;
  Signal drained_;
  bool closed_ = false;
  bool writer_running_ = false;
  bool reader_done_ = false;
  Signal reader_done_signal_;
  bool transport_closed_ = false;
  Signal transport_closed_signal_;
  asio::steady_timer close_timer_;
  bool go_away_received_ = false;
  bool go_away_sent_ = false;
  std::string close_reason_;
  std::function<void(const std::string&)> on_closed_;
  std::uint32_t next_ping_ = 1;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> pings_;
  Signal pong_;
};

}  // namespace kelvo::net::yamux
