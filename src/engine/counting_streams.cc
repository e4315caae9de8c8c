/*
 * Wraps streams to count the bytes that pass through. The reader prefers the descriptor's file
 * offset to its own tally, so bytes moved through Fd() without Read are counted too; the writer
 * adds up successful writes and reports each new total. In both, a repeated Close does nothing and
 * returns success.
 */
#include "engine/counting_streams.h"

#include <unistd.h>

namespace quorvane::engine {

ReaderCounter::ReaderCounter(std::unique_ptr<connections::ReadCloser> source)
    : source_(std::move(source)) {
  const int fd = source_ ? source_->Fd() : -1;
  if (fd >= 0) {
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    // Pipes and sockets cannot seek, so lseek fails; fd_ then stays -1 and Count uses the tally
    // kept by Read.
    if (start >= 0) {
      fd_ = fd;
      startOffset_ = start;
    }
  }
}

ReaderCounter::~ReaderCounter() { (void)Close(); }

util::Result<std::size_t> ReaderCounter::Read(char* buf, std::size_t size) {
  if (!source_ || closed_) return util::Error::New("read from a closed stream");
  if (util::Error err = Interrupted()) return err;
  auto n = source_->Read(buf, size);
  if (n.ok()) count_.fetch_add(static_cast<std::int64_t>(*n));
  return n;
}

int ReaderCounter::Fd() const {
  std::lock_guard<std::mutex> lock(muFd);
  return fd_;
}

std::int64_t ReaderCounter::offsetCountLocked() const {
  const off_t now = ::lseek(fd_, 0, SEEK_CUR);
  // Started at 100 and now at 350, the count is 250. An offset before the start, or a failed
  // lseek, falls back to the tally.
  return now >= startOffset_ ? static_cast<std::int64_t>(now - startOffset_) : count_.load();
}

util::Error ReaderCounter::Close() {
  {
    std::lock_guard<std::mutex> lock(muFd);
    if (closed_) return {};
    closed_ = true;
    if (fd_ >= 0) {
      // The descriptor goes away with the stream: keep what it moved.
      count_.store(offsetCountLocked());
      // Cleared before the source closes, so a later Count does not seek on a closed or reused
      // descriptor.
      fd_ = -1;
    }
  }
  return source_ ? source_->Close() : util::Error();
}

std::int64_t ReaderCounter::Count() const {
  std::lock_guard<std::mutex> lock(muFd);
  if (fd_ >= 0) return offsetCountLocked();
  return count_.load();
}

ProgressWriter::ProgressWriter(std::unique_ptr<WriteCloser> sink, Callback callback)
    : sink_(std::move(sink)), callback_(std::move(callback)) {}

ProgressWriter::~ProgressWriter() {
  // An owner that never closed gets no final report, but the stream is still released.
  if (!closed_ && sink_) (void)sink_->Close();
}

util::Error ProgressWriter::Write(const char* data, std::size_t size) {
  if (!sink_ || closed_) return util::Error::New("write to a closed stream");
  if (util::Error err = sink_->Write(data, size)) return err;
  // fetch_add returns the old count, so the size is added again: 100 plus 50 reports 150. A failed
  // write is neither counted nor reported.
  const std::int64_t total =
      count_.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  if (callback_) callback_(total, false);
  return {};
}

util::Error ProgressWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  // The final report precedes the sink's Close, so whether closing worked shows only in the
  // returned error.
  if (callback_) callback_(count_.load(), true);
  return sink_ ? sink_->Close() : util::Error();
}

}  // namespace quorvane::engine
