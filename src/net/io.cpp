/*
 * Implements the shared parts of ByteStream (exact reads and staged flushing), the Signal wake-up,
 * and an in-memory pipe. A pipe is two PipeSide buffers, each written by one end and read by the
 * other. A writer appends to a side and notifies its Signal, and a reader loops on that Signal
 * until bytes arrive, the writer ends, or either end breaks the pipe. Everything runs on one
 * strand, so the sides need no locking.
 */
#include "net/io.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

namespace kelvo::net {

// Loops because one read_some may return fewer bytes than asked; with 10 bytes wanted, reads of 4
// then 6 end at done == 10. A 0 before the span is full means the peer ended early, which is an
// error here.
Task<util::Status> read_exact(ByteStream& s, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await s.read_some(out.subspan(done));
    if (!n) co_return util::fail(n.error());
    if (*n == 0) co_return util::fail("connection closed by peer");
    done += *n;
  }
  co_return util::Status{};
}

// Swaps staged_ into flushing_ before awaiting, so stage() calls made while the write is suspended
// gather in a fresh staged_ and go out with the next flush instead of changing the buffer being
// written.
Task<util::Status> ByteStream::flush() {
  if (staged_.empty()) co_return util::Status{};
  flushing_.swap(staged_);
  staged_.clear();
  auto r = co_await write(flushing_);
  flushing_.clear();
  co_return r;
}

// With expiry at time_point::max() the timer never fires by itself; only the cancel() in notify()
// ends a wait.
Signal::Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

Task<void> Signal::wait() {
  // Cancellation arrives as an error code, and redirect_error keeps it from being thrown, so a
  // notified waiter simply returns.
  std::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

namespace {

// One direction of the pipe: unread bytes are data from offset onward; eof is set by the writer's
// close_write, broken by close on either end.
struct PipeSide {
  explicit PipeSide(const asio::any_io_executor& ex) : readable(ex) {}
  Bytes data;
  std::size_t offset = 0;
  bool eof = false;
  bool broken = false;
  Signal readable;
};

class PipeEnd : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<PipeSide> in, std::shared_ptr<PipeSide> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { close(); }

  Task<util::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto ready = co_await wait_readable();
    if (!ready) co_return util::fail(ready.error());
    co_return read_buffered(buf);
  }
  util::Result<std::size_t> read_buffered(std::span<std::uint8_t> buf) override {
    if (in_->broken) return util::fail("pipe broken");
    // Copies at most what remains and resets the buffer once it is drained, so it does not grow
    // over a long stream. With 8 bytes held, offset 5 and a 10-byte buf, n is 3 and data is
    // cleared.
    std::size_t n = std::min(buf.size(), in_->data.size() - in_->offset);
    std::copy_n(in_->data.begin() + static_cast<std::ptrdiff_t>(in_->offset), n, buf.begin());
    in_->offset += n;
    if (in_->offset == in_->data.size()) {
      in_->data.clear();
      in_->offset = 0;
    }
    return n;
  }
  // Checks the condition before every wait, so bytes written before the reader arrived are seen
  // even though their notify found no waiter. Returns true when bytes remain and false at a clean
  // end.
  Task<util::Result<bool>> wait_readable() override {
    while (in_->offset == in_->data.size() && !in_->eof && !in_->broken) co_await in_->readable.wait();
    if (in_->broken) co_return util::fail("pipe broken");
    co_return in_->offset < in_->data.size();
  }
  Task<util::Status> write(std::span<const std::uint8_t> d) override {
    // Fails after our own close_write or after either end's close; otherwise the whole span is
    // appended, so a write never waits.
    if (out_->broken || out_->eof) co_return util::fail("pipe closed");
    out_->data.insert(out_->data.end(), d.begin(), d.end());
    out_->readable.notify();
    co_return util::Status{};
  }
  Task<util::Status> close_write() override {
    out_->eof = true;
    out_->readable.notify();
    co_return util::Status{};
  }
  // Breaks both directions, so the partner's pending read and later writes fail as well. The
  // destructor calls this, so dropping one end tears down the pipe for the other.
  void close() override {
    in_->broken = out_->broken = true;
    in_->readable.notify();
    out_->readable.notify();
  }

 private:
  std::shared_ptr<PipeSide> in_, out_;
};

}  // namespace

// The sides are crossed: the first end reads a and writes b, the second reads b and writes a, so
// what one end writes the other reads.
std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> memory_pipe(const asio::any_io_executor& ex) {
  auto a = std::make_shared<PipeSide>(ex);
  auto b = std::make_shared<PipeSide>(ex);
  return {std::make_shared<PipeEnd>(a, b), std::make_shared<PipeEnd>(b, a)};
}

}  // namespace kelvo::net
