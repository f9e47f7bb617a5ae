/*
 * Moves length-prefixed frames over a ByteStream. FrameReader reads in chunks of up to 64 KiB into
 * buf_, where off_ marks how much has been consumed. next() parses a length, hands back whole
 * frames, and reads past frames over max_ but within skip_max_. The single-frame readers fetch the
 * length byte by byte so nothing after the frame leaves the stream, and the timed one closes the
 * stream to end a stalled read.
 */
#include "net/gossipsub_framing.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace kelvo::net {

namespace {
constexpr std::size_t READ_CHUNK = 64 * 1024;
}

Task<util::Result<bool>> FrameReader::fill() {
  // Compacts before reading: a fully consumed buffer is cleared and a consumed prefix over one
  // chunk is erased, so the buffer stays bounded without shifting bytes on every read.
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > READ_CHUNK) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  auto old = buf_.size();
  buf_.resize(old + READ_CHUNK);
  auto n = co_await s_.read_some(std::span(buf_).subspan(old));
  if (!n) {
    buf_.resize(old);
    co_return util::fail(n.error());
  }
  buf_.resize(old + *n);
  co_return *n > 0;
}

bool FrameReader::has_frame() const {
  std::span<const std::uint8_t> avail(buf_.data() + off_, buf_.size() - off_);
  std::size_t pos = 0;
  auto len = read_uvarint(avail, pos);
  return len && *len <= max_ && avail.size() - pos >= *len;
}

Task<util::Result<std::optional<Bytes>>> FrameReader::next() {
  for (;;) {
    std::span<const std::uint8_t> avail(buf_.data() + off_, buf_.size() - off_);
    std::size_t pos = 0;
    bool complete_length = false;
    // The length is complete once a byte without the continuation bit appears within the first
    // MAX_UVARINT_BYTES bytes. Otherwise more must be read, unless that many bytes have already
    // arrived with none ending the length.
    for (std::size_t i = 0; i < std::min(avail.size(), MAX_UVARINT_BYTES); ++i)
      if ((avail[i] & 0x80) == 0) {
        complete_length = true;
        break;
      }
    if (complete_length) {
      auto len = read_uvarint(avail, pos);
      if (!len) co_return util::fail("malformed frame length");
      // With the default skip_max of 0, every frame over max_ fails here, since len > max_ already
      // exceeds 0.
      if (*len > max_ && *len > skip_max_)
        co_return util::fail("frame of " + std::to_string(*len) + " bytes over the limit of " + std::to_string(max_));
      if (*len > max_) {
        // Read past it without keeping more than a chunk of it.
        std::size_t discard = pos + static_cast<std::size_t>(*len);
        for (;;) {
          const std::size_t have = buf_.size() - off_;
          if (have >= discard) {
            off_ += discard;
            break;
          }
          discard -= have;
          buf_.clear();
          off_ = 0;
          auto more = co_await fill();
          if (!more) co_return util::fail(more.error());
          if (!*more) co_return util::fail("stream ended inside a frame");
        }
        ++skipped_;
        continue;
      }
      if (avail.size() - pos >= *len) {
        Bytes frame(avail.begin() + static_cast<std::ptrdiff_t>(pos), avail.begin() + static_cast<std::ptrdiff_t>(pos + *len));
        off_ += pos + static_cast<std::size_t>(*len);
        co_return std::optional<Bytes>(std::move(frame));
      }
    } else if (avail.size() >= MAX_UVARINT_BYTES) {
      co_return util::fail("malformed frame length");
    }
    auto more = co_await fill();
    if (!more) co_return util::fail(more.error());
    if (!*more) {
      // Only an end with no leftover bytes counts as a clean end between frames.
      if (off_ == buf_.size()) co_return std::optional<Bytes>();
      co_return util::fail("stream ended inside a frame");
    }
  }
}

void append_frame(Bytes& out, std::span<const std::uint8_t> frame) {
  append_uvarint(out, frame.size());
  out.insert(out.end(), frame.begin(), frame.end());
}

Task<util::Status> write_frame(ByteStream& s, std::span<const std::uint8_t> frame) {
  Bytes out;
  out.reserve(frame.size() + MAX_UVARINT_BYTES);
  append_frame(out, frame);
  co_return co_await s.write(out);
}

Task<util::Result<Bytes>> read_single_frame(ByteStream& s, std::size_t max_frame) {
  Bytes len_bytes;
  for (;;) {
    std::uint8_t b = 0;
    auto n = co_await s.read_some(std::span(&b, 1));
    if (!n) co_return util::fail(n.error());
    if (*n == 0) co_return util::fail("stream ended before a message");
    len_bytes.push_back(b);
    if ((b & 0x80) == 0) break;
    if (len_bytes.size() >= MAX_UVARINT_BYTES) co_return util::fail("malformed frame length");
  }
  std::size_t pos = 0;
  auto len = read_uvarint(len_bytes, pos);
  if (!len) co_return util::fail("malformed frame length");
  if (*len > max_frame)
    co_return util::fail("frame of " + std::to_string(*len) + " bytes over the limit of " + std::to_string(max_frame));
  Bytes frame(static_cast<std::size_t>(*len));
  if (auto r = co_await read_exact(s, frame); !r) co_return util::fail(r.error());
  co_return frame;
}

Task<util::Result<Bytes>> read_single_frame_within(std::shared_ptr<ByteStream> s, std::size_t max_frame,
                                                   std::chrono::milliseconds timeout) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, timeout);
  auto expired = std::make_shared<bool>(false);  // the handler may outlive this frame
  timer->async_wait([s, expired](std::error_code ec) {
    if (ec) return;
    *expired = true;
    s->close();
  });
  auto r = co_await read_single_frame(*s, max_frame);
  timer->cancel();
  // A read that completed before the timer fired keeps its result; only a failure after the timer
  // closed the stream is reported as a timeout.
  if (!r && *expired) co_return util::fail("no answer in time");
  co_return r;
}

}  // namespace kelvo::net
