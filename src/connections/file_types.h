#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/result.h"
#include "util/time.h"

// The file-access vocabulary shared by every connection kind: modes, file information,
// listing entries and byte streams.
namespace quorvane::connections {

// Type flags in the high bits and the Unix permission bits in the low 9 bits. The SFTP and
// FTP kinds give the full mode word; local listings give the type bits.
class FileMode {
 public:
  static constexpr std::uint32_t kDir = 1u << 31;
  static constexpr std::uint32_t kSymlink = 1u << 27;
  static constexpr std::uint32_t kDevice = 1u << 26;
  static constexpr std::uint32_t kNamedPipe = 1u << 25;
  static constexpr std::uint32_t kSocket = 1u << 24;
  static constexpr std::uint32_t kCharDevice = 1u << 21;
  static constexpr std::uint32_t kIrregular = 1u << 19;
  // The union of the type flags.
  static constexpr std::uint32_t kTypeMask = 0x8F280000u;
  static constexpr std::uint32_t kPermMask = 0777u;

  constexpr FileMode() = default;
  constexpr explicit FileMode(std::uint32_t bits) : bits_(bits) {}
  // From a Unix st_mode: type flags plus the 9 permission bits.
  static FileMode FromUnix(std::uint32_t stMode);

  constexpr std::uint32_t Bits() const { return bits_; }
  constexpr FileMode Type() const { return FileMode(bits_ & kTypeMask); }
  constexpr std::uint32_t Perm() const { return bits_ & kPermMask; }
  constexpr bool IsDir() const { return (bits_ & kDir) != 0; }
  // No type flag set.
  constexpr bool IsRegular() const { return (bits_ & kTypeMask) == 0; }
  constexpr bool operator==(const FileMode&) const = default;

 private:
  std::uint32_t bits_ = 0;
};

struct FileInfo {
  // The last path element.
  std::string Name;
  std::int64_t Size = 0;
  FileMode Mode;
  util::Time ModTime;
  bool IsDir = false;
};

// One entry of a folder listing. Its information was read with the listing; when that failed
// the entry still carries its name and type and Info() gives the error.
class DirEntry {
 public:
  DirEntry(FileInfo info, FileMode type)
      : name_(info.Name), isDir_(info.IsDir), type_(type), info_(std::move(info)) {}
  DirEntry(std::string name, bool isDir, FileMode type, util::Error infoError)
      : name_(std::move(name)), isDir_(isDir), type_(type), infoError_(std::move(infoError)) {}

  const std::string& Name() const { return name_; }
  bool IsDir() const { return isDir_; }
  FileMode Type() const { return type_; }
  util::Result<FileInfo> Info() const {
    if (infoError_) return infoError_;
    return info_;
  }

 private:
  std::string name_;
  bool isDir_ = false;
  FileMode type_;
  FileInfo info_;
  util::Error infoError_;
};

// A readable byte stream.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Reads up to `size` bytes into `buf`; 0 means the end of the stream.
  virtual util::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
  // The descriptor of a plain file read directly from its current offset, or -1. Only a
  // stream whose bytes are exactly the descriptor's bytes may expose it: copies then move the
  // data in the kernel, past Read(). A wrapper that transforms bytes must answer -1; one that
  // counts them may pass the descriptor on only if it counts by the descriptor's offset.
  virtual int Fd() const { return -1; }
};

// A readable stream its user must close.
class ReadCloser : public ReadStream {
 public:
  // Releases the stream; a second call does nothing.
  virtual util::Error Close() = 0;
};

// A writable byte sink.
class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // Writes all `size` bytes or fails.
  virtual util::Error Write(const char* data, std::size_t size) = 0;
  // As ReadStream::Fd: a plain file written at its current offset, or -1.
  virtual int Fd() const { return -1; }
};

// Copies `source` into `sink` until the end of the source. Moves the bytes in the kernel when
// both ends expose a descriptor. Errors come as the stream raised them.
util::Result<std::int64_t> Copy(WriteStream& sink, ReadStream& source);

// A stream over a text, for small contents and tests.
class StringReadStream : public ReadCloser {
 public:
  explicit StringReadStream(std::string data) : data_(std::move(data)) {}
  util::Result<std::size_t> Read(char* buf, std::size_t size) override;
  util::Error Close() override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A sink that collects everything written to it.
class StringWriteStream : public WriteStream {
 public:
  util::Error Write(const char* data, std::size_t size) override {
    data_.append(data, size);
    return {};
  }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace quorvane::connections
