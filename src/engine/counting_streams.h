#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "connections/file_types.h"
#include "connections/sync_connection.h"
#include "util/error.h"
#include "util/result.h"

namespace quorvane::engine {

// Counts the bytes read from a stream it owns.
//
// When the wrapped stream exposes a plain file descriptor, the counter exposes it too, so a
// store can still move the bytes in the kernel: the count is then taken from how far the
// descriptor's offset moved, which covers bytes read through Read() and bytes copied by the
// kernel alike. A descriptor that cannot tell its offset is hidden and the counter falls
// back to counting Read() calls.
//
// Count() may be called from any thread; Read() and Close() from the one using the stream.
//
// With an interruption check set, Read() fails with the check's error once it reports one, and
// stores that copy in the kernel ask it between blocks (connections::InterruptibleSource).
class ReaderCounter : public connections::ReadCloser, public connections::InterruptibleSource {
 public:
  explicit ReaderCounter(std::unique_ptr<connections::ReadCloser> source);
  ReaderCounter(const ReaderCounter&) = delete;
  ReaderCounter& operator=(const ReaderCounter&) = delete;
  ~ReaderCounter() override;

  util::Result<std::size_t> Read(char* buf, std::size_t size) override;
  int Fd() const override;
  // Closes the wrapped stream; the count stays readable. A second call does nothing.
  util::Error Close() override;
  // Bytes read so far.
  std::int64_t Count() const;
  // Set before the stream is used.
  void SetInterruption(std::function<util::Error()> check) { interruption_ = std::move(check); }
  util::Error Interrupted() const override {
    return interruption_ ? interruption_() : util::Error();
  }

 private:
  std::int64_t offsetCountLocked() const;

  std::unique_ptr<connections::ReadCloser> source_;
  std::function<util::Error()> interruption_;
  std::atomic<std::int64_t> count_{0};
  // Guards the descriptor against Count() racing with Close().
  mutable std::mutex muFd;
  int fd_ = -1;
  std::int64_t startOffset_ = 0;
  bool closed_ = false;
};

// A writable stream its user must close.
class WriteCloser : public connections::WriteStream {
 public:
  // Releases the stream; a second call does nothing.
  virtual util::Error Close() = 0;
};

// Reports every byte count written to a stream it owns.
//
// The callback (optional) gets the running total with done false after each write, and the
// total with done true when the stream is closed. It runs on the writing thread.
class ProgressWriter : public WriteCloser {
 public:
  using Callback = std::function<void(std::int64_t total, bool done)>;

  ProgressWriter(std::unique_ptr<WriteCloser> sink, Callback callback);
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;
  ~ProgressWriter() override;

  util::Error Write(const char* data, std::size_t size) override;
  // Calls the callback with done true, then closes the wrapped stream. A second call does
  // nothing.
  util::Error Close() override;
  std::int64_t Count() const { return count_.load(); }

 private:
  std::unique_ptr<WriteCloser> sink_;
  Callback callback_;
  std::atomic<std::int64_t> count_{0};
  bool closed_ = false;
};

}  // namespace quorvane::engine
