#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;
typedef struct _LIBSSH2_CHANNEL LIBSSH2_CHANNEL;

namespace quorvane::connections {

// An SFTP (version 3) session of its own on an SSH connection, spoken directly so that any
// requests can be sent back to back and their answers collected later. libssh2's SFTP client
// waits for each answer before the next request (bar the writes of one file), which costs a
// round trip per request; an upload of a small file needs several requests.
//
// Requests are queued and go out at the next Flush() or Await(). The server answers requests
// on the same handle in order; requests naming paths may be carried out in any order, so a
// caller sends one only once the answers it depends on are in.
//
// A transport failure breaks the pipe for good: every later Await() fails with it (a
// NetOpError). Used by one thread at a time, like its connection; the session must outlive it.
class SftpPipe {
 public:
  // SSH_FXP_* answers.
  static constexpr std::uint8_t kStatus = 101;
  static constexpr std::uint8_t kHandle = 102;
  static constexpr std::uint8_t kName = 104;
  static constexpr std::uint8_t kAttrs = 105;
  // SSH_FX_EOF: the end of a listing.
  static constexpr std::uint32_t kEof = 1;
  // SSH_FXF_* open flags.
  static constexpr std::uint32_t kWrite = 0x02;
  static constexpr std::uint32_t kCreate = 0x08;
  static constexpr std::uint32_t kTruncate = 0x10;
  static constexpr std::uint32_t kExclusive = 0x20;

  // One entry of a listing, with the attributes version 3 carries (flags: SSH_FILEXFER_ATTR_*).
  struct NameEntry {
    std::string name;
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint32_t permissions = 0;
    std::uint32_t mtime = 0;
  };

  struct Reply {
    std::uint8_t type = 0;
    // kName: the entries; kAttrs: one entry without a name.
    std::vector<NameEntry> names;
    // kStatus: the status code and the server's text.
    std::uint32_t status = 0;
    std::string message;
    // kHandle: the handle.
    std::string handle;
  };

  // The attributes uploads set; unset ones are left alone.
  struct Attrs {
    std::optional<std::uint32_t> permissions;
    // Access and modification time (seconds since 1970, as version 3 carries them).
    std::optional<std::uint32_t> time;
    bool Empty() const { return !permissions && !time; }
  };

  // Opens a session channel, starts the "sftp" subsystem on it and agrees on version 3.
  static util::Result<std::unique_ptr<SftpPipe>> Start(LIBSSH2_SESSION* session);
  SftpPipe(const SftpPipe&) = delete;
  SftpPipe& operator=(const SftpPipe&) = delete;
  // Frees the channel.
  ~SftpPipe();

  // Whether the server announced the extension (e.g. "posix-rename@openssh.com").
  bool HasExtension(std::string_view name) const { return extensions_.count(std::string(name)); }

  // Each queues one request and gives its id.
  std::uint32_t Open(const std::string& path, std::uint32_t flags, const Attrs& attrs);
  std::uint32_t Write(const std::string& handle, std::uint64_t offset, const char* data,
                      std::size_t size);
  std::uint32_t Fsetstat(const std::string& handle, const Attrs& attrs);
  std::uint32_t Setstat(const std::string& path, const Attrs& attrs);
  std::uint32_t Close(const std::string& handle);
  // Version 3 rename: servers need not replace an existing target (OpenSSH does not).
  std::uint32_t Rename(const std::string& from, const std::string& to);
  // "posix-rename@openssh.com": replaces the target in one step.
  std::uint32_t PosixRename(const std::string& from, const std::string& to);
  std::uint32_t Remove(const std::string& path);
  std::uint32_t Opendir(const std::string& path);
  // Makes one folder with these attributes.
  std::uint32_t Mkdir(const std::string& path, const Attrs& attrs);
  // Attributes of what the path names, following links.
  std::uint32_t Stat(const std::string& path);
  std::uint32_t Readdir(const std::string& handle);
  // The answer to `id` is dropped when it comes: for requests whose outcome does not matter
  // (closing a listing), so that no one waits a round trip for it.
  void Forget(std::uint32_t id) { forgotten_.insert(id); }

  // Sends every queued request.
  util::Error Flush();
  // The answer to request `id`, sending what is queued first.
  util::Result<Reply> Await(std::uint32_t id);
  bool Broken() const { return static_cast<bool>(broken_); }
  // How often Await() had to wait for the server after sending: the round trips so far.
  int Turns() const { return turns_; }

 private:
  SftpPipe(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel);
  // Starts a packet of `type` in the queue; its id, or 0 for INIT.
  std::uint32_t begin(std::uint8_t type);
  void finish();
  void putU32(std::uint32_t v);
  void putU64(std::uint64_t v);
  void putString(std::string_view s);
  void putAttrs(const Attrs& attrs);
  // Reads one packet from the server into `packet`.
  util::Error readPacket(std::string& packet);
  util::Error fail(int code, const std::string& what);

  LIBSSH2_SESSION* session_;
  LIBSSH2_CHANNEL* channel_;
  std::uint32_t nextId_ = 1;
  std::string out_;
  std::size_t packetStart_ = 0;
  std::string in_;
  std::map<std::uint32_t, Reply> replies_;
  std::set<std::uint32_t> forgotten_;
  std::set<std::string> extensions_;
  util::Error broken_;
  bool sentSinceWait_ = false;
  int turns_ = 0;
};

}  // namespace quorvane::connections
