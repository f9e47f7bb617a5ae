#pragma once
// Length-prefixed frames (a uvarint length, then the bytes) on a byte stream: how
// gossipsub RPCs, identify and DHT messages travel. The reader buffers, so a stream of
// many small frames costs one read per batch rather than per byte.
#include <chrono>
#include <cstdint>
#include <memory>

#include "net/io.h"

namespace kelvo::net {

class FrameReader {
 public:
  // A frame over max_frame but within skip_max is read past and dropped; one longer than
  // that ends the stream with an error (the bound keeps a peer from feeding us forever).
  FrameReader(ByteStream& s, std::size_t max_frame, std::size_t skip_max = 0)
      : s_(s), max_(max_frame), skip_max_(skip_max) {}
  // The next frame; an error on a frame over the limit, a malformed length or an end of
  // stream inside a frame; an empty optional at a clean end of stream between frames.
  Task<util::Result<std::optional<Bytes>>> next();
  // Whether next() can return a frame without reading: a whole frame is buffered.
  bool has_frame() const;
  std::size_t skipped() const { return skipped_; }  // oversize frames dropped so far

 private:
  Task<util::Result<bool>> fill();  // false at end of stream
  ByteStream& s_;
  std::size_t max_;
  std::size_t skip_max_;
  std::size_t skipped_ = 0;
  Bytes buf_;
  std::size_t off_ = 0;
};

// One frame with its length prefix, ready to write.
void append_frame(Bytes& out, std::span<const std::uint8_t> frame);
Task<util::Status> write_frame(ByteStream& s, std::span<const std::uint8_t> frame);

// Reads exactly one frame and nothing after it (the length byte by byte), for streams
// that carry other data once the message is read (a relay circuit, for one).
Task<util::Result<Bytes>> read_single_frame(ByteStream& s, std::size_t max_frame);
// The same, closing the stream when no frame has arrived within timeout.
Task<util::Result<Bytes>> read_single_frame_within(std::shared_ptr<ByteStream> s, std::size_t max_frame,
                                                   std::chrono::milliseconds timeout);

}  // namespace kelvo::net
