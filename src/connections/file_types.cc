/*
 * Translates Unix modes and copies byte streams. Copy lets the kernel move the data when both
 * streams expose a descriptor, and otherwise, or when the kernel cannot do it, loops over Read and
 * Write with one buffer per thread.
 */
#include "connections/file_types.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "connections/errors.h"
#include "connections/kernel_copy.h"

namespace quorvane::connections {

FileMode FileMode::FromUnix(std::uint32_t stMode) {
  // Setuid, setgid and sticky bits are dropped: 0104755 becomes plain 0755, and 0040755 becomes
  // kDir | 0755.
  std::uint32_t bits = stMode & kPermMask;
  switch (stMode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      bits |= kDir;
      break;
    case S_IFLNK:
      bits |= kSymlink;
      break;
    case S_IFBLK:
      bits |= kDevice;
      break;
    case S_IFCHR:
      bits |= kDevice | kCharDevice;
      break;
    case S_IFIFO:
      bits |= kNamedPipe;
      break;
    case S_IFSOCK:
      bits |= kSocket;
      break;
    default:
      bits |= kIrregular;
      break;
  }
  return FileMode(bits);
}

util::Result<std::size_t> StringReadStream::Read(char* buf, std::size_t size) {
  const std::size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

char* CopyBuffer() {
  // One buffer per thread: small files are the common case and a fresh large allocation per
  // copy would cost more than the copy.
  thread_local std::vector<char> buffer(kCopyBufferSize);
  // A stream that ran Copy inside its own Read or Write would overwrite the bytes of the outer
  // copy on this thread.
  return buffer.data();
}

KernelCopyResult KernelCopy(int in, int out) {
  KernelCopyResult r;
  for (;;) {
    // Null offsets make the call use and advance the descriptors' own positions, so each round
    // goes on where the last one ended.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      r.copied += n;
      continue;
    }
    if (n == 0) {
      // Some file systems report 0 for files they cannot copy this way; an ordinary read
      // settles whether the end was reached.
      r.unsupported = r.copied == 0;
      return r;
    }
    if (errno == EINTR) continue;
    // These codes mean "not this way" only before the first byte; later they are real errors.
    if (r.copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
      r.unsupported = true;
      return r;
    }
    r.err = errno;
    return r;
  }
}

util::Result<std::int64_t> Copy(WriteStream& sink, ReadStream& source) {
  std::int64_t total = 0;
  if (sink.Fd() >= 0 && source.Fd() >= 0) {
    KernelCopyResult k = KernelCopy(source.Fd(), sink.Fd());
    if (k.err != 0) return NewSystemError(k.err);
    total = k.copied;
    // When unsupported, nothing was copied, so the loop below starts with total at 0 and both
    // positions unmoved.
    if (!k.unsupported) return total;
  }
  char* buf = CopyBuffer();
  for (;;) {
    auto n = source.Read(buf, kCopyBufferSize);
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    if (util::Error err = sink.Write(buf, *n)) return err;
    total += static_cast<std::int64_t>(*n);
  }
}

}  // namespace quorvane::connections
