#pragma once

#include <cstddef>
#include <cstdint>

// Copying between descriptors inside the kernel, shared by the stream copy and local stores.
namespace quorvane::connections {

inline constexpr std::size_t kCopyBufferSize = 128 * 1024;

// This thread's copy buffer of kCopyBufferSize bytes.
char* CopyBuffer();

struct KernelCopyResult {
  std::int64_t copied = 0;
  // errno of a failure after (or without) copying; 0 on success.
  int err = 0;
  // The kernel cannot copy between these descriptors and nothing was copied: use read/write.
  bool unsupported = false;
};

// copy_file_range from `in` to `out` at their current offsets until the end of `in`.
KernelCopyResult KernelCopy(int in, int out);

}  // namespace quorvane::connections
